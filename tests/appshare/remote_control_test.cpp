// Remote control on the sharing machine: only granted members steer, the
// point must lie in the window and not under another program's window,
// drags may end outside, keys follow the key table or type their text,
// Alt handling, the wheel, and held input let go at withdrawal; on the
// viewer, the sharer's cursor placed over the picture.
#include "share_support.h"

#include "CaptureEngine.h"
#include "ParticipantTable.h"
#include "RemoteControl.h"
#include "ShareTile.h"
#include "inputinjector_fake.h"
#include "windowsystem_fake.h"

#include <Qt>
#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

// Replays events against one shared window, Target, with its top left corner at (100, 100) and a
// size of 400 by 300. Alice holds the grant and bob does not; the fake injector records what would
// be typed and clicked as text lines, which the tests compare.
class SharerReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < kCaptureEntries; ++i)
            if (!capturedWindow(i).isNull())
                removeSharedWindow(capturedWindow(i), false);
        fakeWsReset();
        resetParticipants("me");
        alice = addParticipant("alice");
        bob = addParticipant("bob");
        clearRemoteControlGrants();
        target.xid = fakeWsAddWindow("Target", {100, 100, 500, 400}, 4242);
        ASSERT_EQ(addSharedWindow(target), 0);
        fakeWsSetActive(target.xid);
        // Grants go by participantId, while messages name their sender by the index from
        // addParticipant.
        setRemoteControlGrant(participantId(alice), true);
        releaseRemoteInput();
        fakeInputClear();
    }
    void TearDown() override
    {
        releaseRemoteInput();
        removeSharedWindow(target, false);
        clearRemoteControlGrants();
    }
    // Returns only what these events caused, as the record is emptied first. Held buttons and keys
    // are not reset, so a press in one call carries over into the next.
    Lines from(int sender, const std::vector<std::vector<uint8_t>> &events)
    {
        fakeInputClear();
        for (const auto &e : events)
            handleRemoteControlMessage(sender, e.data(), int(e.size()));
        return fakeInputEvents();
    }
    int alice = 0, bob = 0;
    WsWindow target;
};

TEST_F(SharerReplay, OnlyGrantedMembersSteer)
{
    // Offsets are added to the window's corner, 100 + 10 and 100 + 20, and each button event moves
    // the pointer there first.
    EXPECT_EQ(from(alice, {rcMessage(RC_LEFT_DOWN, 10, 20), rcMessage(RC_LEFT_UP, 10, 20)}),
              (Lines{"move 110 120", "button 1 down", "move 110 120", "button 1 up"}));
    EXPECT_TRUE(from(bob, {rcMessage(RC_LEFT_DOWN, 10, 20)}).empty());
    // Over the relay the single standing grant is the sender.
    EXPECT_EQ(from(-1, {rcMessage(RC_RIGHT_DOWN, 1, 2), rcMessage(RC_RIGHT_UP, 1, 2)}).size(), 4u);
    // With two grants standing, sender -1 could be either member, so the event is dropped.
    setRemoteControlGrant(participantId(bob), true);
    EXPECT_TRUE(from(-1, {rcMessage(RC_MIDDLE_DOWN, 1, 2)}).empty());
    setRemoteControlGrant(participantId(bob), false);
    setRemoteControlGrant(participantId(alice), false);
    EXPECT_TRUE(from(alice, {rcMessage(RC_LEFT_DOWN, 10, 20)}).empty());
    // A member who left loses the grant with its slot.
    setRemoteControlGrant(participantId(alice), true);
    removeParticipant("alice");
    EXPECT_TRUE(from(-1, {rcMessage(RC_LEFT_DOWN, 10, 20)}).empty());
}

TEST_F(SharerReplay, DragsMayEndOutsidePressesMayNot)
{
    struct Step {
        std::vector<uint8_t> event;
        Lines expected;
    };
    // The steps share one drag state and depend on their order. The window spans x 100 to 500, so
    // offset 400 is still on its edge and 401 is outside. While the button is held, 450 passes as
    // 550; 5000 would be 5100 and is limited to 1279.
    const std::vector<Step> steps = {
        {rcMessage(RC_MOVE, 450, 20), {}}, // right of the window, no button
        {rcMessage(RC_LEFT_DOWN, 401, 20), {}}, // press outside
        {rcMessage(RC_LEFT_DOWN, -1, 20), {}}, // left of the window
        {rcMessage(RC_LEFT_DOWN, 390, 20), {"move 490 120", "button 1 down"}},
        {rcMessage(RC_MOVE, 450, 20), {"move 550 120"}}, // dragged out
        {rcMessage(RC_MOVE, 5000, 20), {"move 1279 120"}}, // but not off the screen
        {rcMessage(RC_LEFT_UP, 450, 20), {"move 550 120", "button 1 up"}},
        {rcMessage(RC_MOVE, 450, 20), {}},
        {rcMessage(RC_MOVE, 400, 300), {"move 500 400"}}, // the right and bottom edges count
    };
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(from(alice, {steps[i].event}), steps[i].expected) << "step " << i;
}

TEST_F(SharerReplay, CoveredPointsAndEnclosingSharesBlock)
{
    const uint64_t cover = fakeWsAddWindow("Other program", {150, 150, 600, 400}, 777);
    EXPECT_TRUE(from(alice, {rcMessage(RC_LEFT_DOWN, 250, 100)}).empty());
    // A key's code and text are no point: a window over the place they
    // would name does not block it, the focus decides.
    EXPECT_EQ(from(alice, {rcMessage(RC_KEY_DOWN, Qt::Key_A, 'a')}), (Lines{"char 97 down"}));
    releaseRemoteInput();
    // This point is (150, 150) on the screen, the very corner of the cover, which does not count
    // as covered.
    EXPECT_EQ(from(alice, {rcMessage(RC_LEFT_DOWN, 50, 50), rcMessage(RC_LEFT_UP, 50, 50)}).size(), 4u);
    fakeWsRemove(cover);
    // A window of the shared program itself never blocks.
    fakeWsAddWindow("Target's dialog", {150, 150, 300, 300}, 4242);
    EXPECT_EQ(from(alice, {rcMessage(RC_LEFT_DOWN, 100, 100), rcMessage(RC_LEFT_UP, 100, 100)}).size(), 4u);
    // Another shared window enclosing this one on all four sides blocks all.
    WsWindow outer;
    outer.xid = fakeWsAddWindow("Outer", {50, 50, 600, 500}, 888);
    ASSERT_EQ(addSharedWindow(outer), 1);
    // Not just the press is dropped but the wheel step and the key too, although neither carries a
    // point.
    EXPECT_TRUE(from(alice, {rcMessage(RC_LEFT_DOWN, 1, 1), rcMessage(RC_WHEEL, 0, -1),
                             rcMessage(RC_KEY_DOWN, Qt::Key_Left, 0)})
                    .empty());
    removeSharedWindow(outer, false);
}

TEST_F(SharerReplay, DesktopShareIsNeverCovered)
{
    // Target gives up entry 0 to the desktop and is put back at the end, because TearDown removes
    // it.
    removeSharedWindow(target, false);
    WsWindow desktop{WS_DESKTOP, 0x100, 0};
    ASSERT_EQ(addSharedWindow(desktop), 0);
    fakeWsAddWindow("Other program", {0, 0, 600, 400}, 777);
    // The desktop's corner is (0, 0), so offsets are screen points; (250, 50) lies inside the
    // other program's window and still goes through.
    EXPECT_EQ(from(alice, {rcMessage(RC_LEFT_DOWN, 250, 50), rcMessage(RC_LEFT_UP, 250, 50)}),
              (Lines{"move 250 50", "button 1 down", "move 250 50", "button 1 up"}));
    // Keys go to the desktop whatever has the focus.
    EXPECT_EQ(from(alice, {rcMessage(RC_KEY_DOWN, Qt::Key_Left, 0)}), (Lines{"key 37 down"}));
    removeSharedWindow(desktop, false);
    addSharedWindow(target);
}

TEST_F(SharerReplay, KeysByTableOrByText)
{
    struct Row {
        const char *name;
        std::vector<std::vector<uint8_t>> events;
        Lines expected;
    };
    // Printable text is typed as its character code, so 'a' gives char 97. A control code, such as
    // 9 for Tab or 3 for Ctrl+C, goes by the key instead: key 9 and key 67. Half of a surrogate
    // pair is no character and gives nothing. With Alt alone held, '!' comes out once under Alt,
    // then Alt is let go and the character is typed again without it; with Control down before
    // Alt, the release of '!' yields nothing.
    const std::vector<Row> rows = {
        {"letter types its text",
         {rcMessage(RC_KEY_DOWN, Qt::Key_A, 'a'), rcMessage(RC_KEY_UP, Qt::Key_A, 'a')},
         {"char 97 down", "char 97 up"}},
        {"accented letter", {rcMessage(RC_KEY_DOWN, 0, 0xE9)}, {"char 233 down"}},
        {"tab by its key", {rcMessage(RC_KEY_DOWN, Qt::Key_Tab, 9)}, {"key 9 down"}},
        {"backtab is tab", {rcMessage(RC_KEY_DOWN, Qt::Key_Backtab, 0)}, {"key 9 down"}},
        {"left", {rcMessage(RC_KEY_DOWN, Qt::Key_Left, 0)}, {"key 37 down"}},
        {"F24", {rcMessage(RC_KEY_DOWN, Qt::Key_F24, 0)}, {"key 135 down"}},
        {"shift", {rcMessage(RC_KEY_DOWN, Qt::Key_Shift, 0)}, {"key 16 down"}},
        {"unknown key", {rcMessage(RC_KEY_DOWN, 0x01234567, 0)}, {}},
        {"lone surrogate", {rcMessage(RC_KEY_DOWN, 0, 0xD83D)}, {}},
        {"shifted text types its text",
         {rcMessage(RC_KEY_DOWN, Qt::Key_Shift, 0), rcMessage(RC_KEY_DOWN, Qt::Key_Less, '<')},
         {"key 16 down", "char 60 down"}},
        {"control code by its key",
         {rcMessage(RC_KEY_DOWN, Qt::Key_Control, 0), rcMessage(RC_KEY_DOWN, Qt::Key_C, 3),
          rcMessage(RC_KEY_UP, Qt::Key_C, 3)},
         {"key 17 down", "key 67 down", "key 67 up"}},
        {"alt alone then !",
         {rcMessage(RC_KEY_DOWN, Qt::Key_Alt, 0), rcMessage(RC_KEY_DOWN, Qt::Key_Exclam, '!'),
          rcMessage(RC_KEY_UP, Qt::Key_Exclam, '!')},
         {"key 18 down", "char 33 down", "key 18 up", "char 33 down", "char 33 up"}},
        {"control then alt",
         {rcMessage(RC_KEY_DOWN, Qt::Key_Control, 0), rcMessage(RC_KEY_DOWN, Qt::Key_Alt, 0),
          rcMessage(RC_KEY_UP, Qt::Key_Exclam, '!')},
         {"key 17 down", "key 18 down"}},
    };
    for (const Row &r : rows) {
        // Several rows leave keys down; without this a held Shift, Control or Alt would change
        // what the next row types.
        releaseRemoteInput();
        EXPECT_EQ(from(alice, r.events), r.expected) << r.name;
    }
    // Keys go only into the focused shared program.
    releaseRemoteInput();
    fakeWsSetActive(fakeWsAddWindow("Elsewhere", {900, 600, 1000, 700}, 999));
    EXPECT_TRUE(from(alice, {rcMessage(RC_KEY_DOWN, Qt::Key_Left, 0)}).empty());
}

TEST(KeyTable, FirstEntryHoldingTheQtKey)
{
    // The numbers are Windows virtual keys; Key_Slash gives 111, which is the keypad's divide key.
    // 0 means no entry was found, which differs from asking for Qt key 0: that finds 146.
    const std::vector<std::pair<int, int>> rows = {
        {Qt::Key_Left, 37},  {Qt::Key_F24, 135},   {Qt::Key_Shift, 16},  {Qt::Key_Control, 17},
        {Qt::Key_Alt, 18},   {Qt::Key_5, 53},      {Qt::Key_Z, 90},      {Qt::Key_Meta, 91},
        {Qt::Key_Clear, 12}, {Qt::Key_Slash, 111}, {Qt::Key_unknown, 0}, {0, 146},
    };
    for (const auto &[key, vk] : rows)
        EXPECT_EQ(virtualKeyForQtKey(key), vk) << std::hex << key;
}

TEST_F(SharerReplay, WheelOneClickPerStep)
{
    EXPECT_EQ(from(alice, {rcMessage(RC_WHEEL, 0, -1)}), (Lines{"button 5 down", "button 5 up"}));
    EXPECT_EQ(from(alice, {rcMessage(RC_WHEEL, 0, 1)}), (Lines{"button 4 down", "button 4 up"}));
    // The first value is the horizontal step and takes precedence: with 2 and 7 there are two
    // clicks of button 7 and none for the vertical 7.
    EXPECT_EQ(from(alice, {rcMessage(RC_WHEEL, 2, 7)}),
              (Lines{"button 7 down", "button 7 up", "button 7 down", "button 7 up"}));
    EXPECT_EQ(from(alice, {rcMessage(RC_WHEEL, -1, 0)}), (Lines{"button 6 down", "button 6 up"}));
}

TEST_F(SharerReplay, WithdrawalMidDragLetsEverythingGo)
{
    from(alice, {rcMessage(RC_LEFT_DOWN, 10, 10), rcMessage(RC_KEY_DOWN, Qt::Key_Shift, 0),
                 rcMessage(RC_KEY_DOWN, Qt::Key_A, 'A')});
    fakeInputClear();
    // The withdrawal itself must let go, without a call to releaseRemoteInput: the button first,
    // then the keys in the order they were pressed.
    setRemoteControlGrant(participantId(alice), false);
    const Lines released = fakeInputEvents();
    EXPECT_EQ(released, (Lines{"button 1 up", "key 16 up", "char 65 up"}));
    // The next grant starts with no button held: a move outside is dropped.
    setRemoteControlGrant(participantId(alice), true);
    EXPECT_TRUE(from(alice, {rcMessage(RC_MOVE, 450, 20)}).empty());
}

TEST_F(SharerReplay, RestoreAndToFront)
{
    fakeWsSetMinimised(target.xid, true);
    from(bob, {rcMessage(RC_RESTORE, 0, 0)});
    EXPECT_TRUE(fakeWsRequests().empty()); // from an ungranted member: nothing
    from(alice, {rcMessage(RC_RESTORE, 0, 0)});
    ASSERT_FALSE(fakeWsRequests().empty());
    EXPECT_EQ(fakeWsRequests().back(), "restore " + std::to_string(target.xid));
}

TEST(ViewerCursor, PlacedOverThePictureByItsOrigin)
{
    for (int i = 0; i < kCaptureEntries; ++i)
        if (!capturedWindow(i).isNull())
            removeSharedWindow(capturedWindow(i), false);
    resetParticipants("me");
    addParticipant("sharer");
    prepareShareReceiver();
    RecordingTile tile;
    {
        // The transport collects what the encoder sends, and the messages are then fed to the
        // receiver in their order, as if from the sharer. The picture has to come before the
        // cursor, for its origin (100, 50) is what the cursor position is measured against.
        CapturedTransport transport;
        TrovHandle encoder = createShareEncoder(64, 64);
        std::vector<uint8_t> picture(64 * 64 * 3 / 2, 100);
        sendAppShareFrame(encoder, 64, 64, picture.data(), SHARE_MODE_NEW_SIZE, 100, 50, 0);
        trovEncoderDestroy(encoder);
        for (const SentMessage &m : transport.take())
            receiveShareMessage(1, m.bytes.data(), int(m.bytes.size()));
    }
    const std::vector<uint8_t> pos = rcMessage(RC_CURSOR_POS, 500, 300);
    handleRemoteControlMessage(1, pos.data(), int(pos.size()));
    // 500 - 100 and 300 - 50: the sharer sends screen points, the tile keeps points in the
    // picture.
    EXPECT_EQ(shareTileView().cursorX, 400.0);
    EXPECT_EQ(shareTileView().cursorY, 250.0);
}

} // namespace

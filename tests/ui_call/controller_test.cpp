// The controller of a call in one process, without a relay: the engine's
// sends fail quietly, so what is checked is what the controller decides and
// shows (rows, tiles, own states, the log, received files). The chat markup
// is read back with Python's html.parser, as a browser-like reader sees it.
#include "CMyOstrel.h"
#include "CAudioIO.h"
#include "MessageLogModel.h"
#include "MyVideoItem.h"
#include "ParticipantListModel.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "UiRegistration.h"
#include "desktop.h"
#include "globals.h"
#include "xml.h"
#include "test_folders.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The own participant, as display name and address with a slash between. start() puts it into the
// participant table first, so it holds slot 0 and row 0, which the tests below use for the own
// states and the own quality.
const char kOwn[] = "Ann/ann@example.org";
// Points at the folder that main() owns on its stack. It is set before the tests run and must not
// be deleted here.
QTemporaryDir *home = nullptr;

// Runs the event loop by hand, since no exec() is active in these tests. Model rows and tiles are
// read after this call, so that queued updates have arrived.
void drain()
{
    // One round is not enough where a handled event posts another one. Five rounds follow such a
    // chain five steps deep; a longer one would leave work for the next drain().
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Gives a test a fresh controller over the process-wide state it works with: the moderator level,
// the myOstrel pointer, the participant table, the video windows and the desktop services. The
// message log is not reset, so tests count its rows from a starting value.
class Controller : public ::testing::Test {
protected:
    // Level 3 acts as an ordinary user in these tests. A test that needs a moderator calls stop()
    // and then start(10).
    void SetUp() override { start(3); }
    void TearDown() override { stop(); }

    void start(int level)
    {
        // Set before the constructor runs, so that a controller cannot come up with the level of
        // the one before it.
        moderatorLevel = level;
        c = new CMyOstrel(kOwn, nullptr);
        myOstrel = c;
        resetParticipants(kOwn);
        clearVideoWindows();
        // From here on sounds and opened folders are recorded as text in desktop.calls. The
        // recorder belongs to the fixture, so its list goes on growing over a stop() and start()
        // within one test.
        setDesktopServices(&desktop);
    }
    // Takes down what start() built and may run twice, because deleting a null controller does
    // nothing. Tests that change the level rely on this, since TearDown() calls it once more.
    void stop()
    {
        // Calls still queued for the controller are delivered while it exists and while the tiles
        // they may touch are there.
        drain();
        delete c;
        c = nullptr;
        myOstrel = nullptr;
        tiles.clear();
        drain();
        // Comes after the last drain, so that late events still meet the recorder, and before the
        // fixture destroys it, so that no pointer to it remains.
        setDesktopServices(nullptr);
        moderatorLevel = 3;
    }
    // Plays the engine's part of a join: the name enters the participant table first, then the
    // controller is told its slot. The slot is returned because later events name a member by that
    // number.
    int join(const QString &name, bool neu = true, int reason = 0)
    {
        const int slot = addParticipant(name.toStdString());
        // Called by name through the meta-object system. The controller lives in this thread, so
        // the default connection type runs the method directly, before invokeMethod returns. The
        // Q_ARG types must match the method's signature, because a mismatch shows up only at run
        // time.
        QMetaObject::invokeMethod(c, "p_event_new_participant", Q_ARG(QString, name), Q_ARG(int, reason),
                                  Q_ARG(int, slot), Q_ARG(bool, neu));
        drain();
        return slot;
    }
    void leave(const QString &name)
    {
        // The table entry goes first, as in the engine's order, so the controller hears of the
        // leave when the name can no longer be looked up. That is why the freed slot is passed
        // along.
        const int slot = removeParticipant(name.toStdString());
        QMetaObject::invokeMethod(c, "p_event_leave_conference", Q_ARG(QString, name), Q_ARG(int, slot));
        drain();
    }
    // Creates tiles whose video id equals their index in the vector. Call it once per start(),
    // because ids begin at 0 again while the vector would grow. Tile 0 is the own picture, members
    // get tiles from 1 on.
    void makeTiles(int count)
    {
        for (int i = 0; i < count; ++i) {
            tiles.push_back(std::make_unique<MyVideoItem>());
            tiles.back()->setVidID(i);
        }
    }
    ParticipantListModel *rows() { return c->participants(); }
    // A remote switch for the own media: 3 and 2 turn audio on and off, 1 and 0 do the same for
    // video. There is no drain here, so a test that reads the own row afterwards must call it.
    void av(int status) { QMetaObject::invokeMethod(c, "p_event_AV", Q_ARG(int, status)); }
    // A member's reported media state. In the tests below 5 asks for audio, 4 shows audio sending
    // and 3 audio muted, while 2 and 0 do the same for video as sending and muted.
    void hand(const QString &name, int status)
    {
        QMetaObject::invokeMethod(c, "p_event_handraise", Q_ARG(QString, name), Q_ARG(int, status));
        drain();
    }

    CMyOstrel *c = nullptr;
    RecordingDesktop desktop;
    std::vector<std::unique_ptr<MyVideoItem>> tiles;
};

// ---- participants and tiles -------------------------------------------------

TEST_F(Controller, JoinsLogByReasonOnceAndLeavesClearSipFromTheRemainingRows)
{
    MessageLogModel *log = messageLogModel();
    // The log outlives the controller of a single test, so the checks compare with this count and
    // not with zero.
    const int before = log->rowCount();
    join(QStringLiteral("Bob/bob@example.org"), true, 1);
    ASSERT_EQ(log->rowCount(), before + 1);
    const QModelIndex last = log->index(log->rowCount() - 1);
    // The row stores the text with its %1 still open; the name is not filled in at this level.
    EXPECT_EQ(log->data(last, MessageLogModel::TextRole).toString(), QStringLiteral("Call to %1"));
    // Reason 1 stands for a call placed from this side, so the entry counts as an own one.
    EXPECT_TRUE(log->data(last, MessageLogModel::IsOwnRole).toBool());
    EXPECT_TRUE(c->getInCall());
    // The same member again without "new": the row is refreshed, nothing logged.
    join(QStringLiteral("Bob/bob@example.org"), false, 1);
    EXPECT_EQ(log->rowCount(), before + 1);
    // The own row and Bob's: the second join of the same name added none.
    EXPECT_EQ(rows()->rowCount(), 2);

    join(QStringLiteral("Pbx/sip:100@pbx.example.org"));
    join(QStringLiteral("Desk/sip:200@pbx.example.org"));
    // A "sip:" address behind the slash marks the member. The flag must be worked out again from
    // the rows that remain, since clearing it on the first SIP leave would be wrong while Desk is
    // still in the call.
    EXPECT_TRUE(c->getIsSip());
    leave(QStringLiteral("Pbx/sip:100@pbx.example.org"));
    EXPECT_TRUE(c->getIsSip()) << "another SIP member is still there";
    leave(QStringLiteral("Desk/sip:200@pbx.example.org"));
    EXPECT_FALSE(c->getIsSip());
    EXPECT_EQ(rows()->getParticipantList(), QStringList({QString::fromUtf8(kOwn), "Bob/bob@example.org"}));
}

TEST_F(Controller, ACallerWhoGaveUpIsAMissedCall)
{
    MessageLogModel *log = messageLogModel();
    const int before = log->rowCount();
    // Slot -1 says that Eve never had a place in the table. The controller tells a caller who gave
    // up from a member who leaves by this value.
    QMetaObject::invokeMethod(c, "p_event_leave_conference", Q_ARG(QString, QStringLiteral("Eve/eve@example.org")),
                              Q_ARG(int, -1));
    ASSERT_EQ(log->rowCount(), before + 1);
    EXPECT_EQ(log->data(log->index(before), MessageLogModel::TextRole).toString(),
              QStringLiteral("Missed call from %1"));
    // A member that leaves normally is not logged.
    join(QStringLiteral("Bob/bob@example.org"));
    // Counted after the join, so that a line logged for the join is not mistaken for one logged by
    // the leave.
    const int afterJoin = log->rowCount();
    leave(QStringLiteral("Bob/bob@example.org"));
    EXPECT_EQ(log->rowCount(), afterJoin);
}

TEST_F(Controller, StreamsTakeTilesInOrderKeepThemAndLeaveReleasesBoth)
{
    makeTiles(kVideoItemCount);
    const int bob = join(QStringLiteral("Bob/bob@example.org"));
    const int eve = join(QStringLiteral("Eve/eve@example.org"));
    // The rows build on each other, so their order matters. Stream 0 is the camera and stream 1 a
    // video file. A result of 0 means that no tile was given, which cannot be confused with a
    // member's tile because tile 0 is the own one. Eve already holds tile 3 when the bad sizes are
    // tried, and she still gets 0 for them.
    struct Case {
        const char *name;
        int width, height, stream, tile;
    } cases[] = {
        {"Bob/bob@example.org", 320, 240, 0, 1},
        {"Bob/bob@example.org", 640, 480, 0, 1}, // a new size keeps the tile
        {"Bob/bob@example.org", 320, 240, 1, 2}, // the video-file stream takes another
        {"Eve/eve@example.org", 176, 144, 0, 3},
        {"Nobody/nobody@example.org", 320, 240, 0, 0},
        {"Eve/eve@example.org", 0, 144, 0, 0},
        {"Eve/eve@example.org", 176, 0, 0, 0},
        {"Eve/eve@example.org", 100000, 144, 0, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(c->get_video_window(k.name, k.width, k.height, k.stream), k.tile)
            << k.name << " " << k.width << "x" << k.height << " stream " << k.stream;
    drain();
    EXPECT_EQ(tiles[1]->num(), bob);
    EXPECT_EQ(tiles[1]->name(), QStringLiteral("Bob/bob@example.org"));
    EXPECT_TRUE(tiles[1]->hasVideo());
    EXPECT_EQ(tiles[2]->num(), bob);
    EXPECT_EQ(tiles[3]->num(), eve);
    // Bob's camera, Bob's video file and Eve's camera. The refused requests took no window.
    EXPECT_EQ(usedVideoWindows(), 3);

    // Quality and voice events carry only the slot. Bob has two tiles with that number, so the
    // controller has to choose the one that shows the camera.
    QMetaObject::invokeMethod(c, "p_event_conn_quality", Q_ARG(int, bob), Q_ARG(int, 2));
    QMetaObject::invokeMethod(c, "p_event_voice_activity", Q_ARG(int, bob), Q_ARG(bool, true));
    drain();
    EXPECT_EQ(tiles[1]->quality(), 2);
    EXPECT_TRUE(tiles[1]->voiceActivity());
    EXPECT_EQ(tiles[2]->quality(), -1) << "quality belongs on the camera tile";

    leave(QStringLiteral("Bob/bob@example.org"));
    // One leave gives back both of Bob's streams, and the marks on the camera tile go with the
    // picture. Eve's tile must not move or go dark.
    EXPECT_FALSE(tiles[1]->hasVideo());
    EXPECT_FALSE(tiles[2]->hasVideo());
    EXPECT_EQ(tiles[1]->quality(), -1);
    EXPECT_FALSE(tiles[1]->voiceActivity());
    EXPECT_EQ(tiles[1]->num(), bob) << "a released tile keeps its last member";
    EXPECT_TRUE(tiles[3]->hasVideo());
    EXPECT_EQ(usedVideoWindows(), 1);
}

TEST_F(Controller, SixteenStreamsFillTheTilesAndASeventeenthIsNotShown)
{
    makeTiles(kVideoItemCount);
    for (int i = 0; i < 17; ++i) {
        const QString name = QStringLiteral("P%1/p%1@example.org").arg(i);
        // The table entry alone is enough for get_video_window, so no join event is sent here.
        addParticipant(name.toStdString());
        // The number 15 takes tile 16, the last one for members; the number 16 finds none free and
        // gets 0.
        EXPECT_EQ(c->get_video_window(name.toUtf8().constData(), 64, 48, 0), i < 16 ? i + 1 : 0) << i;
    }
}

TEST_F(Controller, AnEmptyConferenceShowsFivePlaceholdersAndTheLastCloseBringsThemBack)
{
    makeTiles(kVideoItemCount);
    // With no stream open this lays out the placeholders that the loop below looks for.
    c->applyWideCameraLayout();
    drain();
    for (int i = 1; i <= 5; ++i) {
        // Number -1 belongs to no slot, so an event for a member cannot hit a placeholder. It
        // counts as having video because it shows a picture, though it uses no video window.
        EXPECT_EQ(tiles[i]->num(), -1);
        EXPECT_EQ(tiles[i]->name(), QStringLiteral(" /"));
        EXPECT_TRUE(tiles[i]->hasVideo()) << i;
    }
    EXPECT_FALSE(tiles[6]->hasVideo());
    join(QStringLiteral("Bob/bob@example.org"));
    // The first stream clears the placeholders, then takes tile 1.
    ASSERT_EQ(c->get_video_window("Bob/bob@example.org", 320, 240, 0), 1);
    drain();
    EXPECT_TRUE(tiles[1]->hasVideo());
    EXPECT_FALSE(tiles[2]->hasVideo());
    // Closes the only open stream while Bob stays in the call: the placeholders depend on the open
    // windows and not on the number of members.
    QMetaObject::invokeMethod(c, "p_event_close_video_window", Q_ARG(QString, QStringLiteral("Bob/bob@example.org")),
                              Q_ARG(int, 0));
    drain();
    EXPECT_EQ(usedVideoWindows(), 0);
    EXPECT_TRUE(tiles[2]->hasVideo());
    EXPECT_EQ(tiles[1]->name(), QStringLiteral(" /"));
}

// The engine frees every video window when a call ends, before the
// controller hears of the hang-up or of the last member's leave: the tiles
// those streams had still lose their pictures, quality and voice marks.
TEST_F(Controller, TheEndOfACallClearsEveryMemberTileAlsoWhereTheEngineFreedTheWindowsFirst)
{
    makeTiles(kVideoItemCount);
    const QString bob = QStringLiteral("Bob/bob@example.org");
    // Both endings run on the same controller and tiles, so the second pass also shows that the
    // first left nothing behind.
    for (const char *ending : {"hang-up", "last member leaves"}) {
        SCOPED_TRACE(ending);
        const int bobSlot = join(bob);
        ASSERT_EQ(c->get_video_window("Bob/bob@example.org", 320, 240, 0), 1);
        ASSERT_EQ(c->get_video_window("Bob/bob@example.org", 320, 240, 1), 2);
        // Five streams more reach tiles beyond the five placeholders.
        std::vector<QString> others;
        for (int i = 0; i < 5; ++i) {
            others.push_back(QStringLiteral("P%1/p%1@example.org").arg(i));
            join(others.back());
            // Bob holds tiles 1 and 2, so these five get 3 to 7. Tiles 6 and 7 matter most: no
            // placeholder will cover them later, so an old picture there would stay visible.
            ASSERT_EQ(c->get_video_window(others.back().toUtf8().constData(), 64, 48, 0), 3 + i);
            QMetaObject::invokeMethod(c, "p_event_conn_quality",
                                      Q_ARG(int, findParticipant(others.back().toUtf8().constData())), Q_ARG(int, 3));
        }
        QMetaObject::invokeMethod(c, "p_event_conn_quality", Q_ARG(int, bobSlot), Q_ARG(int, 2));
        QMetaObject::invokeMethod(c, "p_event_voice_activity", Q_ARG(int, bobSlot), Q_ARG(bool, true));
        drain();
        ASSERT_EQ(tiles[1]->quality(), 2);
        ASSERT_TRUE(tiles[7]->hasVideo());

        if (std::string(ending) == "hang-up") {
            // The table and the windows are emptied before the event, so the controller cannot
            // learn from them which tiles were in use and has to clear them from what it knows
            // itself.
            resetParticipants(kOwn);
            clearVideoWindows();
            QMetaObject::invokeMethod(c, "p_event_hangup");
        } else {
            for (const QString &o : others)
                leave(o);
            // Written out instead of calling leave(), because the windows must be cleared between
            // the removal from the table and the event.
            const int slot = removeParticipant(bob.toStdString());
            clearVideoWindows();
            QMetaObject::invokeMethod(c, "p_event_leave_conference", Q_ARG(QString, bob), Q_ARG(int, slot));
        }
        drain();
        // Tiles 1 to 5 turn from member tiles into placeholders. The marks are checked as well,
        // since Bob's quality of 2 and his voice mark were on tile 1.
        for (int i = 1; i <= 5; ++i) {
            EXPECT_EQ(tiles[i]->name(), QStringLiteral(" /")) << i;
            EXPECT_EQ(tiles[i]->num(), -1) << i;
            EXPECT_TRUE(tiles[i]->hasVideo()) << i;
            EXPECT_EQ(tiles[i]->quality(), -1) << "a placeholder has no link quality: " << i;
            EXPECT_FALSE(tiles[i]->voiceActivity()) << i;
        }
        for (int i = 6; i <= 7; ++i) {
            EXPECT_FALSE(tiles[i]->hasVideo()) << "the departed stream's picture is gone: " << i;
            EXPECT_EQ(tiles[i]->quality(), -1) << i;
        }
        // Leaves the second pass with an empty call, so that Bob gets tiles 1 and 2 again. After
        // the hang-up this only repeats what was done above.
        resetParticipants(kOwn);
        clearVideoWindows();
    }
}

TEST(BlankFrame, PlanesHaveTheirValuesAndTheSizeOfI420)
{
    // The last size has an odd pixel count and checks the rounding: 15 x 9 gives 135 pixels and
    // 202 bytes, and the third plane begins at byte 168, so the second plane has 33 bytes and the
    // third 34.
    for (QSize s : {QSize(320, 192), QSize(322, 180), QSize(15, 9)}) {
        const QByteArray f = CMyOstrel::blankFrame(s.width(), s.height());
        const int pixels = s.width() * s.height();
        ASSERT_EQ(f.size(), pixels * 3 / 2);
        // I420 holds the full-size brightness plane first, then two colour planes of a quarter of
        // its size. An exact count also proves that the value 222 does not run on into the colour
        // planes.
        EXPECT_EQ(f.count(char(222)), pixels);
        EXPECT_EQ(uint8_t(f[pixels]), 126);
        // At 320 x 192 there are 61440 pixels, so the third plane starts at byte 76800. This byte
        // and the one before it fix the border between the two colour planes.
        EXPECT_EQ(uint8_t(f[pixels * 5 / 4]), 129);
        EXPECT_EQ(uint8_t(f[pixels * 5 / 4 - 1]), 126);
    }
    EXPECT_TRUE(CMyOstrel::blankFrame(0, 10).isEmpty());
}

// ---- media state and the permission rule ---------------------------------------

TEST_F(Controller, ARemoteOnGrantsButOnlyAHandStartsSendingAndOffAlwaysTakes)
{
    join(QStringLiteral("Mod/mod@example.org"));
    // An ordinary user enters the call with the hand raised, that is, asking to send but not yet
    // permitted.
    ASSERT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_HAND);
    av(3);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_SEND) << "the raised hand is granted";
    av(2);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_MUTE);
    // Off took the permission: asking again raises the hand.
    c->slot_sendAudio(true);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_HAND);
    // A user who muted stays muted when the moderator switches on ...
    c->slot_sendAudio(false);
    av(3);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_MUTE);
    // ... and may then send without a hand.
    c->slot_sendAudio(true);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_SEND);
    drain();
    // Row 0 is the own one and has to follow the own state.
    EXPECT_EQ(rows()->getAudioState(0), int(CMyOstrel::AV_STATE_SEND));

    // The same machine for video.
    EXPECT_EQ(c->getOwnVideoState(), CMyOstrel::AV_STATE_HAND);
    // The audio steps above left video in its first state, with the hand raised, so the two media
    // are kept apart.
    av(1);
    EXPECT_EQ(c->getOwnVideoState(), CMyOstrel::AV_STATE_SEND);
    av(0);
    EXPECT_EQ(c->getOwnVideoState(), CMyOstrel::AV_STATE_MUTE);
    c->slot_sendVideo(true);
    EXPECT_EQ(c->getOwnVideoState(), CMyOstrel::AV_STATE_HAND);
    av(7);
    EXPECT_EQ(c->getOwnVideoState(), CMyOstrel::AV_STATE_HAND) << "unknown values do nothing";
}

TEST_F(Controller, AModeratorKeepsItsPermissionWhenSwitchedOff)
{
    // SetUp() has already started an ordinary user, who is replaced here by a moderator.
    stop();
    start(10);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_SEND);
    // For an ordinary user this would also take the permission. Here only the state changes, so
    // the next request sends at once without a hand.
    av(2);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_MUTE);
    c->slot_sendAudio(true);
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_SEND);
    // A moderator switches members; an ordinary user cannot.
    const int bob = join(QStringLiteral("Bob/bob@example.org"));
    c->slot_remoteAudio(bob, false);
    c->slot_remoteVideo(bob, false);
    drain();
    EXPECT_EQ(rows()->getAudioState(bob), int(CMyOstrel::AV_STATE_MUTE));
    EXPECT_EQ(rows()->getVideoState(bob), int(CMyOstrel::AV_STATE_MUTE));
    stop();
    start(3);
    const int eve = join(QStringLiteral("Eve/eve@example.org"));
    c->slot_remoteAudio(eve, false);
    drain();
    // The row keeps the state it had from the join, so the request of an ordinary user changes
    // nothing, not even the local display.
    EXPECT_EQ(rows()->getAudioState(eve), int(CMyOstrel::AV_STATE_SEND));
}

TEST_F(Controller, HandsAreGrantedAtOnceUpToThreePeopleAndWaitBeyond)
{
    join(QStringLiteral("Bob/bob@example.org"));
    const int eve = join(QStringLiteral("Eve/eve@example.org"));
    // The table has 100 places, the own one included: three people leave 97 free. The same count
    // shows below that the fourth person brings it to 96 and ends the automatic grant.
    ASSERT_EQ(freeParticipantSlots(), 97);
    // With three people the request turns into sending at once, so the row never rests on the
    // raised hand.
    hand(QStringLiteral("Eve/eve@example.org"), 5);
    EXPECT_EQ(rows()->getAudioState(eve), int(CMyOstrel::AV_STATE_SEND));
    hand(QStringLiteral("Eve/eve@example.org"), 2);
    EXPECT_EQ(rows()->getVideoState(eve), int(CMyOstrel::AV_STATE_SEND));
    hand(QStringLiteral("Eve/eve@example.org"), 3);
    EXPECT_EQ(rows()->getAudioState(eve), int(CMyOstrel::AV_STATE_MUTE));

    const int joe = join(QStringLiteral("Joe/joe@example.org"));
    ASSERT_EQ(freeParticipantSlots(), 96);
    hand(QStringLiteral("Joe/joe@example.org"), 5);
    // With four people the same request stays a raised hand until a later event reports that the
    // member sends.
    EXPECT_EQ(rows()->getAudioState(joe), int(CMyOstrel::AV_STATE_HAND));
    EXPECT_FALSE(desktop.calls.contains(QStringLiteral("sound :/sounds/hand.wav"))) << "only moderators hear hands";
    hand(QStringLiteral("Joe/joe@example.org"), 4);
    EXPECT_EQ(rows()->getAudioState(joe), int(CMyOstrel::AV_STATE_SEND));
    hand(QStringLiteral("Joe/joe@example.org"), 0);
    EXPECT_EQ(rows()->getVideoState(joe), int(CMyOstrel::AV_STATE_MUTE));
    // A name that is not in the table has to be passed over; the test only needs the call to
    // return.
    hand(QStringLiteral("Nobody/x@example.org"), 4);
}

TEST_F(Controller, AnAudioDeviceThatIsGoneFallsBackToTheDefaultWithoutNamingIt)
{
    QSignalSpy popups(c, SIGNAL(messagePopup(QString, QString)));
    c->applyAudioDevices(QStringLiteral("Korvalin test: no such input"),
                         QStringLiteral("Korvalin test: no such output"));
    drain();
    // What the default device is called depends on the machine, so the test can only demand that
    // the missing names were not kept.
    EXPECT_NE(c->audioIO()->currentInDevice(), QStringLiteral("Korvalin test: no such input"));
    EXPECT_NE(c->audioIO()->currentOutDevice(), QStringLiteral("Korvalin test: no such output"));
    // Without a sound server the default cannot run either: that is reported,
    // for the default device.
    for (const QList<QVariant> &popup : popups) {
        EXPECT_FALSE(popup.at(0).toString().contains(QLatin1String("no such"))) << popup.at(0).toString().toStdString();
        EXPECT_EQ(popup.at(1).toString(), QStringLiteral("Korvalin"));
    }
    // Ends whatever the fallback may have opened before the controller is deleted.
    c->stopAudio();
}

TEST(Quality, ThresholdsAtTheirBoundaries)
{
    // The expected values fit two deductions from 4 that add up and stop at 0. A queue of 12 costs
    // one point and a jitter of 120 costs two, which leaves 1; a queue of 15 and a jitter of 100
    // cost one each, which leaves 2. The other rows stand on both sides of a limit, such as 10 and
    // 11 for the queue.
    struct Case {
        int queue, jitter, quality;
    } cases[] = {
        {0, 0, 4},   {10, 50, 4}, {11, 50, 3}, {10, 51, 3},  {16, 0, 2},   {21, 0, 1},   {26, 0, 0},   {0, 101, 2},
        {0, 151, 1}, {0, 201, 0}, {0, 251, 0}, {12, 120, 1}, {30, 300, 0}, {50, 500, 0}, {25, 250, 0}, {15, 100, 2},
    };
    for (const Case &k : cases)
        EXPECT_EQ(CMyOstrel::qualityFromFigures(k.queue, k.jitter), k.quality) << k.queue << " " << k.jitter;
}

TEST(Quality, TextMatchesTheCFormatAndWarnsOverTheTcpFallback)
{
    // A loss of 3 percent becomes 3.49 with the added 0.49, which leaves 96.51 and prints as 97%.
    // The loss of 2.0 further down is over the whole and is cut to 100 percent, so the text does
    // not go below 0%.
    EXPECT_EQ(CMyOstrel::qualityTextFor(0.03f, 45, false), QStringLiteral("97% 45ms"));
    EXPECT_EQ(CMyOstrel::qualityTextFor(0.0f, 12, false), QStringLiteral("100% 12ms"));
    EXPECT_EQ(CMyOstrel::qualityTextFor(2.0f, 7, false), QStringLiteral("0% 7ms"));
    for (float loss : {0.0f, 0.004f, 0.005f, 0.0051f, 0.015f, 0.125f, 0.5f, 0.999f, 1.0f}) {
        char expected[80];
        // The added 0.49 makes small losses visible: 0.4 percent gives 0.89, so 99.11 prints as
        // 99%, where plain rounding would print 100%. Without loss 99.51 still prints as 100%.
        float p = loss * 100.0f + 0.49f;
        std::snprintf(expected, sizeof expected, "%.0f%% %ims", double(100.0f - (p > 100.0f ? 100.0f : p)), 321);
        EXPECT_EQ(CMyOstrel::qualityTextFor(loss, 321, false), QString::fromLatin1(expected)) << loss;
    }
    // Over the fallback the warning takes the place of both figures.
    EXPECT_EQ(CMyOstrel::qualityTextFor(0.03f, 45, true),
              QStringLiteral("HTTPS connection to server only.\nQuality could suffer!"));
}

TEST_F(Controller, OwnAndMemberQualityGoToRowsAndTheOwnTile)
{
    // Only the own tile exists, so Bob's quality has nowhere to go but his row.
    makeTiles(1);
    const int bob = join(QStringLiteral("Bob/bob@example.org"));
    QMetaObject::invokeMethod(c, "p_event_conn_quality", Q_ARG(int, 0), Q_ARG(int, 3));
    QMetaObject::invokeMethod(c, "p_event_conn_quality", Q_ARG(int, bob), Q_ARG(int, 1));
    // A slot below zero must be dropped before it is used as an index.
    QMetaObject::invokeMethod(c, "p_event_conn_quality", Q_ARG(int, -4), Q_ARG(int, 1));
    drain();
    EXPECT_EQ(tiles[0]->quality(), 3);
    const QModelIndex own = rows()->index(0);
    // index() takes the position in the list, not the slot: Bob is the second row whatever number
    // the table gave him.
    const QModelIndex member = rows()->index(1);
    EXPECT_EQ(rows()->data(own, ParticipantListModel::QualityRole).toInt(), 3);
    EXPECT_EQ(rows()->data(member, ParticipantListModel::QualityRole).toInt(), 1);
}

// ---- chat ---------------------------------------------------------------------

struct Parsed {
    QStringList hrefs;
    QString text;
    // Start tags only, the surrounding span included, so plain text counts 1 and text with a link
    // counts 2. A higher number would mean that typed markup got through as real markup.
    int tags = 0;
};

// What Python's HTML parser finds in each markup text: the links, the
// shown text and every start tag. One interpreter for all of them.
QList<Parsed> parseHtml(const QStringList &htmls)
{
    QProcess p;
    // The character references are converted back while parsing, so the collected text can be
    // compared directly with what was typed. Texts go in and results come out as JSON, which keeps
    // quotes, tabs and line breaks intact.
    p.start(QStringLiteral("python3"),
            {"-c", "import sys,json\n"
                   "from html.parser import HTMLParser\n"
                   "class P(HTMLParser):\n"
                   "  def __init__(s):\n"
                   "    super().__init__(convert_charrefs=True); s.h=[]; s.t=''; s.n=0\n"
                   "  def handle_starttag(s,tag,a):\n"
                   "    s.n+=1\n"
                   "    if tag=='a': s.h.append(dict(a).get('href'))\n"
                   "  def handle_data(s,d): s.t+=d\n"
                   "out=[]\n"
                   "for h in json.load(sys.stdin):\n"
                   "  p=P(); p.feed(h); p.close(); out.append({'hrefs':p.h,'text':p.t,'tags':p.n})\n"
                   "print(json.dumps(out))\n"});
    p.write(QJsonDocument(QJsonArray::fromStringList(htmls)).toJson());
    // json.load reads to the end of its input, so without this the interpreter would wait until
    // the timeout.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    QList<Parsed> all;
    // If python3 is missing or fails, the output does not parse and the list stays empty; the
    // caller notices that by comparing the sizes.
    for (const QJsonValue &v : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) {
        const QJsonObject o = v.toObject();
        Parsed r;
        for (const QJsonValue &h : o.value(QStringLiteral("hrefs")).toArray())
            r.hrefs << h.toString();
        r.text = o.value(QStringLiteral("text")).toString();
        // A missing count becomes -1, which equals none of the expected numbers.
        r.tags = o.value(QStringLiteral("tags")).toInt(-1);
        all << r;
    }
    return all;
}

TEST(ChatMarkup, OneLinkAtMostAndTheTypedTextExactly)
{
    struct Case {
        const char *typed;
        const char *href; // null: no link
        // What the markup shows after the typed text. A link that reaches the end of the text is
        // followed by one space, so the cases ending in a link expect it and the others do not.
        const char *shownTail;
    } cases[] = {
        {"see www.example.org/x now", "http://www.example.org/x", ""},
        {"at the end http://example.org/a", "http://example.org/a", " "},
        {"HTTPS://Example.org/Up case", "HTTPS://Example.org/Up", ""},
        {"two http://a.example/1 and http://b.example/2", "http://a.example/1", ""},
        {"plain <b>bold</b> & \"quoted\" 'single'", nullptr, ""},
        {"quote in http://x.example/a'onmouseover='alert(1) link", "http://x.example/a'onmouseover='alert(1)", ""},
        {"<img src=\"http://127.0.0.1:9/pixel.png\">", "http://127.0.0.1:9/pixel.png\">", " "},
        {"javascript:alert(1) is no link", nullptr, ""},
        {"tabs\tand\nlines stay https://t.example\tx", "https://t.example", ""},
    };
    QStringList htmls;
    for (const Case &k : cases)
        htmls << CMyOstrel::chatRichText(QString::fromUtf8(k.typed), true);
    // Without link markup (datagrams) a link stays text.
    htmls << CMyOstrel::chatRichText(QStringLiteral("http://a.example <i>"), false);
    // The results come back in the order of the texts, so one index serves cases, htmls and parsed
    // alike, with the datagram text as the last entry.
    const QList<Parsed> parsed = parseHtml(htmls);
    ASSERT_EQ(parsed.size(), htmls.size()) << "python3 did not parse the markup";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &k = cases[i];
        const QString typed = QString::fromUtf8(k.typed);
        const QString &html = htmls[int(i)];
        const Parsed &p = parsed[int(i)];
        SCOPED_TRACE(k.typed);
        EXPECT_TRUE(html.startsWith(QLatin1String("<span style='white-space:pre-wrap'>")));
        if (k.href) {
            EXPECT_EQ(p.hrefs, QStringList{QString::fromUtf8(k.href)}) << html.toStdString();
            EXPECT_EQ(p.tags, 2) << "the span and the link only: " << html.toStdString();
        } else {
            EXPECT_TRUE(p.hrefs.isEmpty()) << html.toStdString();
            EXPECT_EQ(p.tags, 1) << html.toStdString();
        }
        EXPECT_EQ(p.text, typed + QString::fromUtf8(k.shownTail));
    }
    const Parsed &plain = parsed.last();
    EXPECT_TRUE(plain.hrefs.isEmpty());
    EXPECT_EQ(plain.text, QStringLiteral("http://a.example <i>"));
}

TEST_F(Controller, ReceivedChatAndDatagramsAreLoggedEscapedAndOwnTextsAsOwn)
{
    MessageLogModel *log = messageLogModel();
    const int bob = join(QStringLiteral("Bob/bob@example.org"));
    const int before = log->rowCount();
    // Chat names its sender as text, while a datagram further down names it by slot and the
    // controller has to find the name for it.
    QMetaObject::invokeMethod(c, "p_event_new_chat_message", Q_ARG(QString, QStringLiteral("Bob/bob@example.org")),
                              Q_ARG(QString, QString()), Q_ARG(QString, QStringLiteral("<b>hi</b>")),
                              Q_ARG(bool, false));
    QMetaObject::invokeMethod(c, "p_event_new_chat_message", Q_ARG(QString, QString::fromUtf8(kOwn)),
                              Q_ARG(QString, QStringLiteral("Bob/bob@example.org")),
                              Q_ARG(QString, QStringLiteral("mine")), Q_ARG(bool, true));
    // The 11 bytes include the zero after "to all" and the four letters behind it. The text ends
    // at the zero, so "tail" must not appear in the log.
    QMetaObject::invokeMethod(c, "p_event_new_datagram", Q_ARG(int, bob),
                              Q_ARG(QByteArray, QByteArray("to all\0tail", 11)), Q_ARG(int, 1));
    QMetaObject::invokeMethod(c, "p_event_new_datagram", Q_ARG(int, bob), Q_ARG(QByteArray, QByteArray("just me")),
                              Q_ARG(int, 0));
    // No drain() is needed, because the four calls run directly and write their log rows before
    // they return.
    ASSERT_EQ(log->rowCount(), before + 4);
    auto at = [&](int i, int role) { return log->data(log->index(before + i), role); };
    EXPECT_EQ(at(0, MessageLogModel::TextRole).toString(),
              QStringLiteral("<span style='white-space:pre-wrap'>&lt;b&gt;hi&lt;/b&gt;</span>"));
    EXPECT_FALSE(at(0, MessageLogModel::IsOwnRole).toBool());
    EXPECT_TRUE(at(1, MessageLogModel::IsOwnRole).toBool());
    EXPECT_TRUE(at(1, MessageLogModel::DirectRole).toBool());
    EXPECT_EQ(at(2, MessageLogModel::TextRole).toString(),
              QStringLiteral("<span style='white-space:pre-wrap'>to all</span>"));
    EXPECT_EQ(at(2, MessageLogModel::FromRole).toString(), QStringLiteral("Bob/bob@example.org"));
    // An empty receiver means a text to everybody. The datagram sent with 0 is for this user
    // alone, so its row names the own participant as receiver and is marked direct.
    EXPECT_EQ(at(2, MessageLogModel::ToRole).toString(), QString());
    EXPECT_FALSE(at(2, MessageLogModel::DirectRole).toBool());
    EXPECT_EQ(at(3, MessageLogModel::ToRole).toString(), QString::fromUtf8(kOwn));
    EXPECT_TRUE(at(3, MessageLogModel::DirectRole).toBool());
    // One sound for each of the four texts, the own one included.
    EXPECT_EQ(desktop.calls.count(QStringLiteral("sound :/sounds/hand.wav")), 4);
}

// ---- file transfer --------------------------------------------------------------

QString receivedPath(const QString &name)
{
    // An empty name gives the folder itself with a closing slash. The documents folder lies inside
    // the test's own home, because main() sets HOME before the tests run.
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
           QStringLiteral("/My Korvalin Received Files/") + name;
}

// Plays the engine's three file events: a start with name and length, blocks of data, and a stop.
// They run directly in the controller, so the file on disk can be read right after a call.
class FileReceive : public Controller {
protected:
    void fileStart(int slot, const QString &name, int length)
    {
        QMetaObject::invokeMethod(c, "p_event_file_start", Q_ARG(int, slot), Q_ARG(QString, name), Q_ARG(int, length));
    }
    void fileData(int slot, const QByteArray &data)
    {
        QMetaObject::invokeMethod(c, "p_event_file", Q_ARG(int, slot), Q_ARG(QByteArray, data),
                                  Q_ARG(int, data.size()));
    }
    void fileStop(int slot) { QMetaObject::invokeMethod(c, "p_event_file_stop", Q_ARG(int, slot)); }
    // The marker tells a missing file from an empty one, which matters for the transfer of 0
    // bytes.
    QByteArray read(const QString &name)
    {
        QFile f(receivedPath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(FileReceive, NamesAreReducedToTheirLastComponentOrRefused)
{
    const int bob = join(QStringLiteral("Bob/bob@example.org"));
    // The folder must exist before the link can be placed in it, and QFile::link fails if the name
    // is already taken, hence the removal that follows.
    QDir().mkpath(receivedPath(QString()));
    QFile::remove(receivedPath(QStringLiteral("linked.txt")));
    const QString outside = home->filePath(QStringLiteral("outside.txt"));
    QFile o(outside);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write("untouched");
    o.close();
    ASSERT_TRUE(QFile::link(outside, receivedPath(QStringLiteral("linked.txt"))));

    // Both kinds of slash separate folders, so only "y.txt" is left of the Windows path. Names are
    // refused when nothing usable is left, when they hold a control character, or when a symbolic
    // link already has that name.
    struct Case {
        const char *announced;
        const char *stored; // null: refused
    } cases[] = {
        {"a/b/c.txt", "c.txt"},  {"C:\\x\\y.txt", "y.txt"}, {"..", nullptr},
        {"", nullptr},           {"x/..", nullptr},         {"dir/", nullptr},
        {"bell\a.txt", nullptr}, {"linked.txt", nullptr},   {"plain.bin", "plain.bin"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.announced);
        // The announced length equals the three bytes sent, so an accepted file is complete after
        // one block and the stop below does not remove it.
        fileStart(bob, QString::fromUtf8(k.announced), 3);
        fileData(bob, QByteArray("abc"));
        if (k.stored) {
            EXPECT_EQ(read(QString::fromUtf8(k.stored)), QByteArray("abc"));
        }
        // Refused or complete: the next start is taken.
        fileStop(bob);
    }
    // The link must still be a link to the same file, neither replaced by a new file nor written
    // through.
    EXPECT_EQ(QFileInfo(receivedPath(QStringLiteral("linked.txt"))).symLinkTarget(), outside);
    QFile check(outside);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("untouched"));
    EXPECT_FALSE(QFileInfo::exists(home->filePath(QStringLiteral("c.txt"))));
}

TEST_F(FileReceive, OneTransferAtATimeNeverPastTheLengthAndStopOrLeaveRemovesThePart)
{
    const int bob = join(QStringLiteral("Bob/bob@example.org"));
    const int eve = join(QStringLiteral("Eve/eve@example.org"));
    fileStart(bob, QStringLiteral("report.txt"), 6);
    // Bob's transfer is still open, so this start is ignored, and so is the data Eve sends after
    // it.
    fileStart(eve, QStringLiteral("other.txt"), 3);
    fileData(eve, QByteArray("eve"));
    fileData(bob, QByteArray("1234"));
    // Four of the six bytes are there, so only "56" is taken from this block and "789" is dropped.
    // With the sixth byte the transfer is over.
    fileData(bob, QByteArray("56789"));
    EXPECT_EQ(read(QStringLiteral("report.txt")), QByteArray("123456"));
    EXPECT_FALSE(QFileInfo::exists(receivedPath(QStringLiteral("other.txt"))));
    // A stop after completion removes nothing.
    fileStop(bob);
    EXPECT_EQ(read(QStringLiteral("report.txt")), QByteArray("123456"));

    // An existing file is overwritten; a stop removes the part.
    fileStart(eve, QStringLiteral("report.txt"), 10);
    // Four of ten bytes: the transfer stays open, and the old six bytes are gone since the file
    // was emptied at the start.
    fileData(eve, QByteArray("part"));
    EXPECT_EQ(read(QStringLiteral("report.txt")), QByteArray("part"));
    // Bob has no transfer running now, so his stop must not end Eve's.
    fileStop(bob);
    EXPECT_TRUE(QFileInfo::exists(receivedPath(QStringLiteral("report.txt")))) << "another member's stop";
    fileStop(eve);
    EXPECT_FALSE(QFileInfo::exists(receivedPath(QStringLiteral("report.txt"))));

    // The sender leaving removes the part too, and the next start is taken.
    fileStart(eve, QStringLiteral("left.txt"), 10);
    fileData(eve, QByteArray("half"));
    leave(QStringLiteral("Eve/eve@example.org"));
    EXPECT_FALSE(QFileInfo::exists(receivedPath(QStringLiteral("left.txt"))));
    // With a length of 0 no data block will follow, so the file has to be created and finished by
    // the start itself. Otherwise the transfer would stay open and block the next one.
    fileStart(bob, QStringLiteral("empty.txt"), 0);
    EXPECT_EQ(read(QStringLiteral("empty.txt")), QByteArray());
    fileStart(bob, QStringLiteral("next.txt"), 1);
    fileData(bob, QByteArray("n"));
    EXPECT_EQ(read(QStringLiteral("next.txt")), QByteArray("n")) << "a file of 0 bytes is complete at once";

    // A hang-up ends a running transfer the same way.
    fileStart(bob, QStringLiteral("hangup.txt"), 10);
    fileData(bob, QByteArray("x"));
    QMetaObject::invokeMethod(c, "p_event_hangup");
    EXPECT_FALSE(QFileInfo::exists(receivedPath(QStringLiteral("hangup.txt"))));
}

TEST_F(FileReceive, TheOpenButtonOpensTheReceivedFilesFolder)
{
    c->slot_open_file();
    ASSERT_FALSE(desktop.calls.isEmpty());
    // The folder name contains spaces, so the recorded address is compared in its fully encoded
    // form, with %20 for each of them.
    EXPECT_EQ(desktop.calls.last(),
              QStringLiteral("open ") + QUrl::fromLocalFile(receivedPath(QString())).toString(QUrl::FullyEncoded));
}

TEST(FileSend, APassIsAThirtiethOfASecondAtTheCallRate)
{
    // The rate is in kbit/s: 512 makes 64000 bytes a second, and a thirtieth of that is 2133 with
    // the fraction dropped. A rate of 100000 would give 416666 bytes and is cut to 25500.
    EXPECT_EQ(CMyOstrel::fileChunkBytes(512.0f), 2133);
    EXPECT_EQ(CMyOstrel::fileChunkBytes(2000.0f), 8333);
    EXPECT_EQ(CMyOstrel::fileChunkBytes(100000.0f), 25500);
    EXPECT_EQ(CMyOstrel::fileChunkBytes(0.0f), 960) << "no rate yet: one piece a pass";
}

// ---- the host's processor line ------------------------------------------------------

TEST(HostInfo, TheProcessorLineReadsTheKernelsFolderOrSaysNa)
{
    // Takes the place of the kernel's processor folder, so the result does not depend on the
    // machine that runs the test.
    QTemporaryDir sys;
    auto put = [&](const QString &path, const QByteArray &text) {
        QDir().mkpath(QFileInfo(sys.filePath(path)).path());
        QFile f(sys.filePath(path));
        f.open(QIODevice::WriteOnly);
        f.write(text);
    };
    // Nothing is written yet: the speed is unknown, and the core count falls back to the number of
    // threads passed in.
    EXPECT_EQ(QMLManager::cpuInfoLine(sys.path(), 4), QStringLiteral("CPU: n/a  Cores: 4/4"));
    // The kernel gives this figure in kHz, so 3400000 reads as 3.40 GHz.
    put(QStringLiteral("cpu0/cpufreq/cpuinfo_max_freq"), "3400000\n");
    for (int cpu = 0; cpu < 4; ++cpu) {
        put(QStringLiteral("cpu%1/topology/physical_package_id").arg(cpu), "0\n");
        // Core ids 0, 1, 0, 1 in one package make two different cores for four threads, hence 2/4
        // below.
        put(QStringLiteral("cpu%1/topology/core_id").arg(cpu), QByteArray::number(cpu % 2) + "\n");
    }
    // This folder name also begins with "cpu" but has no number after it, so it must not be
    // counted as a processor.
    put(QStringLiteral("cpufreq/policy0"), "not a processor");
    EXPECT_EQ(QMLManager::cpuInfoLine(sys.path(), 4), QStringLiteral("CPU: 3.40 GHz  Cores: 2/4"));
}

} // namespace

int main(int argc, char **argv)
{
    // The received files go into this test's own documents folder.
    QTemporaryDir dir(testFolder() + QStringLiteral("/home-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a home folder for the test\n");
        return 1;
    }
    // The folder is declared before the application object and is therefore removed after it, when
    // nothing uses it any more.
    home = &dir;
    // Both variables are set before QApplication and the tests, so that Qt finds the documents and
    // settings folders here and not in the home of the user who runs the test.
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    QApplication app(argc, argv);
    // Otherwise closing a last window could ask the application to quit while later tests still
    // need its event handling.
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

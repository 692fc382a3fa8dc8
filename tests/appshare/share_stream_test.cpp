// The share stream: the fragmenter's budget and pacing, the control word,
// reassembly per sender and slot, the length rules, cursor shapes, and a
// round trip through our codec in which the viewer's pictures equal the
// sharer's reconstruction.
#include "share_support.h"

#include "Costrel.h"
#include "FrameSemaphores.h"
#include "ParticipantTable.h"
#include "ShareTile.h"
#include "screengrab.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace {

// Drives both halves of the stream through real messages: the send functions write into
// CapturedTransport, and the receiver tests feed captured or hand-built messages to
// receiveShareMessage and then inspect the tile. The fragmenter runs over a table of rates and
// unit sizes with the pieces expected from each. Bit rate, transport, semaphores, participants,
// announcements and tile state are process-wide, so a test sets up what it depends on before its
// first message. A tile that is registered while an encoder sends also records the sharer's own
// pictures, and take() has to empty it before the viewer's are counted.
struct FragmentCase {
    const char *name;
    float kbps;
    // Unit sizes in bytes, without the closing zero, which the test appends.
    std::vector<int> units;
    int mode;
    std::vector<int> pieces;
    // Runs parallel to pieces: true where a piece completes its unit.
    std::vector<bool> last;
    // Ticks the fragmenter is expected to take from the audio frame semaphore.
    int waits;
};

class Fragmenter : public ::testing::TestWithParam<FragmentCase> { };

TEST_P(Fragmenter, PiecesBitsAndWaits)
{
    const FragmentCase &c = GetParam();
    CapturedTransport transport;
    totalBitRate.store(c.kbps);
    installFrameSemaphores();
    // Frames already ticked: each wait takes one, so none of them blocks.
    for (int i = 0; i < 10; ++i)
        audioFrameSemaphore()->release();
    std::vector<int> sizes = c.units;
    // The fragmenter gets a bare pointer to the sizes, so a zero marks the end of the list.
    sizes.push_back(0);
    std::vector<uint8_t> output(size_t(std::accumulate(c.units.begin(), c.units.end(), 0)));
    // The values repeat only after 256 bytes, so a piece copied from a slightly wrong offset fails
    // the comparison.
    for (size_t i = 0; i < output.size(); ++i)
        output[i] = uint8_t(i * 7);
    const uint32_t word = shareControlWord(100, 50, 5);
    sendAppShareFragments(output.data(), sizes.data(), word, c.mode);
    const std::vector<SentMessage> sent = transport.take();
    ASSERT_EQ(sent.size(), c.pieces.size());
    size_t offset = 0;
    int bit0 = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        const SentMessage &m = sent[i];
        EXPECT_EQ(m.bytes[0], 10);
        EXPECT_EQ(m.channel, 3);
        EXPECT_TRUE(m.wait);
        EXPECT_EQ(int(m.length()), c.pieces[i]) << "piece " << i;
        EXPECT_EQ(m.bytes.size(), size_t(12 + c.pieces[i]));
        EXPECT_EQ((m.word() & 2u) != 0, c.last[i]) << "piece " << i;
        // The fragmenter owns the two low bits; origin and slot must reach each piece unchanged.
        EXPECT_EQ(m.word() & ~3u, word);
        bit0 += int(m.word() & 1u);
        EXPECT_EQ(0, std::memcmp(m.bytes.data() + 12, output.data() + offset, size_t(c.pieces[i])));
        offset += size_t(c.pieces[i]);
    }
    EXPECT_EQ(bit0, c.mode == SHARE_MODE_NEW_SIZE ? 1 : 0);
    if (c.mode == SHARE_MODE_NEW_SIZE) {
        // Only the end of the first unit carries the new-size bit.
        size_t firstEnd = 0;
        // Finds the piece that completes the first unit. With units of 20, 1000 and 30 bytes that
        // is piece 0, and the count above shows that no later piece has the bit too.
        while (!(sent[firstEnd].word() & 2u))
            ++firstEnd;
        EXPECT_TRUE(sent[firstEnd].word() & 1u);
    }
    // Ten ticks were put in, so the shortfall is the number of waits: four paced pieces leave 7,
    // one wait between each pair of neighbours.
    EXPECT_EQ(10 - audioFrameSemaphore()->count(), c.waits);
    closeFrameSemaphores();
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, Fragmenter,
    ::testing::Values(
        FragmentCase{"At320kbitPacedPieces", 320, {3000}, 0, {800, 800, 800, 600}, {false, false, false, true}, 3},
        FragmentCase{
            "At2048kbitSliceCutsNoWaits", 2048, {3000}, 0, {960, 960, 960, 120}, {false, false, false, true}, 0},
        FragmentCase{"NewSizeThreeUnits", 2048, {20, 1000, 30}, 2, {20, 960, 40, 30}, {true, false, true, true}, 0},
        FragmentCase{"RateNearZeroStillAdvances", 0.1f, {3}, 0, {1, 1, 1}, {false, false, true}, 2}),
    [](const ::testing::TestParamInfo<FragmentCase> &i) { return std::string(i.param.name); });

TEST(ShareStream, ControlWordMasksEveryField)
{
    // The first origin value fills bits 20 to 31, the second bits 8 to 19 and the slot bits 2 to
    // 7. Here 4095 gives 0xFFF00000 and 4 gives 0x400. In the last check 0x1001 is cut to 1 and
    // slot 67 to 3.
    EXPECT_EQ(shareControlWord(4095, 4, 0), 0xFFF00400u);
    EXPECT_EQ(shareControlWord(1, 2, 63), (1u << 20) | (2u << 8) | (63u << 2));
    // Slots beyond 6 bits and origins beyond 12 bits cannot spill into other fields.
    EXPECT_EQ(shareControlWord(0x1001, 0x1002, 64 + 3), (1u << 20) | (2u << 8) | (3u << 2));
}

TEST(ShareStream, ControlPacketsGoAtOnceUnfragmented)
{
    CapturedTransport transport;
    const uint8_t payload[16] = {1, 2, 3};
    // kShareControlValue in place of the first origin value makes this a control packet, with its
    // kind in the second. No encoder is needed, and the 4x4 payload is sent as 16 bytes.
    sendAppShareFrame(nullptr, 4, 4, payload, 0, kShareControlValue, SHARE_MINIMISED, 7);
    std::vector<SentMessage> sent = transport.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].wait);
    EXPECT_EQ(sent[0].length(), 16u);
    // Written with plain numbers rather than the constants, so that a change to their wire values
    // is noticed.
    EXPECT_EQ(sent[0].word(), shareControlWord(4095, 0, 7));
    // A picture without an encoder, and null data, send nothing.
    sendAppShareFrame(nullptr, 64, 64, payload, 0, 0, 0, 0);
    sendAppShareFrame(nullptr, 4, 4, nullptr, 0, kShareControlValue, SHARE_STOPPED, 0);
    EXPECT_TRUE(transport.take().empty());
}

// Rebuilds the shared tables before each test. Messages below name their sender by index, 1 for
// alice and 2 for bob, which depends on the order of the calls in SetUp.
class ShareReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetParticipants("me");
        addParticipant("alice");
        addParticipant("bob");
        prepareShareReceiver();
        forgetShareAnnouncements();
    }
    RecordingTile tile;
};

TEST_F(ShareReceiver, ControlLengthMismatchIsRefusedAndStopHidesTheShare)
{
    shareTileSetHasVideo(true);
    // The header claims 15 bytes while 16 follow. The message must be refused with -1 and leave
    // the tile as it was.
    const std::vector<uint8_t> short16 =
        shareMessage(shareControlWord(4095, SHARE_STOPPED, 0), std::vector<uint8_t>(16), -1);
    EXPECT_EQ(receiveShareMessage(1, short16.data(), int(short16.size())), -1);
    EXPECT_TRUE(shareTileHasVideo());
    // A position other than the origin, so that the reset done by the stop message can be seen.
    shareTileSetCursorPos(5, 6);
    const std::vector<uint8_t> stop = shareMessage(shareControlWord(4095, SHARE_STOPPED, 0), std::vector<uint8_t>(16));
    EXPECT_EQ(receiveShareMessage(1, stop.data(), int(stop.size())), 0);
    EXPECT_FALSE(shareTileHasVideo());
    EXPECT_EQ(shareTileView().cursorX, 0);
    EXPECT_EQ(shareTileView().cursorY, 0);
}

// Builds a cursor payload: one byte for each hot spot coordinate, then the PNG file.
std::vector<uint8_t> pngPayload(int w, int h, int hotX, int hotY)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(0xFF00FF00u);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    std::vector<uint8_t> out = {uint8_t(hotX), uint8_t(hotY)};
    out.insert(out.end(), png.begin(), png.end());
    return out;
}

TEST_F(ShareReceiver, CursorShapesOnlyAsSmallPngs)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> payload;
        bool taken;
    };
    std::vector<uint8_t> notPng(100, 0x42);
    // The size limit is tested on both sides: 64x64 is taken, while 65x10 is refused for its width
    // alone.
    std::vector<Row> rows = {
        {"png 32x32", pngPayload(32, 32, 3, 4), true},
        {"png 64x64", pngPayload(64, 64, 1, 2), true},
        {"png 65x10", pngPayload(65, 10, 1, 1), false},
        {"not a png", notPng, false},
        {"hot spot only", {1, 2}, false},
    };
    for (const Row &r : rows) {
        // Clears the cursor before each row; otherwise a refused payload would leave the previous
        // row's shape in place and look taken.
        shareTileSetCursor(QImage(), 99, 99);
        const std::vector<uint8_t> m = shareMessage(shareControlWord(4095, SHARE_CURSOR, 0), r.payload);
        // A refused shape still returns 0, unlike a length mismatch, so the view is what tells the
        // two outcomes apart.
        EXPECT_EQ(receiveShareMessage(1, m.data(), int(m.size())), 0) << r.name;
        const ShareTileView v = shareTileView();
        EXPECT_EQ(!v.cursor.isNull(), r.taken) << r.name;
        if (r.taken) {
            EXPECT_EQ(v.hotX, r.payload[0]) << r.name;
            EXPECT_EQ(v.hotY, r.payload[1]) << r.name;
        }
    }
}

TEST(CursorPayload, ComposedOn32x32WithHotSpotOrTheArrow)
{
    CursorShape shape;
    shape.width = 10;
    shape.height = 12;
    shape.hotX = 4;
    shape.hotY = 5;
    shape.pixels.assign(120, 0xFFFF0000u);
    std::vector<uint8_t> p = cursorToImage(&shape);
    ASSERT_GT(p.size(), 10u);
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[1], 5);
    QImage image;
    ASSERT_TRUE(image.loadFromData(p.data() + 2, int(p.size() - 2), "PNG"));
    EXPECT_EQ(image.size(), QSize(32, 32));
    // The far corner of the 10x12 shape keeps its colour and the pixel just right of its top row
    // is transparent, so the shape sits at the top left, unscaled.
    EXPECT_EQ(image.pixel(9, 11), 0xFFFF0000u);
    EXPECT_EQ(qAlpha(image.pixel(10, 0)), 0);
    // No shape: the built-in arrow with its hot spot at the tip.
    p = cursorToImage(nullptr);
    ASSERT_TRUE(image.loadFromData(p.data() + 2, int(p.size() - 2), "PNG"));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(image.pixel(0, 0), 0xFF000000u);
    // A shape whose PNG would not pass the relay falls back to the arrow.
    shape.width = shape.height = 32;
    shape.pixels.resize(32 * 32);
    // Random pixels hardly compress, which pushes the PNG over kMaxCursorPayload. The fixed seed
    // keeps the result the same in each run.
    std::mt19937 noise(7);
    for (uint32_t &px : shape.pixels)
        px = noise();
    p = cursorToImage(&shape);
    EXPECT_LE(p.size(), kMaxCursorPayload);
    // The shape still has hot spot 4, 5, so equality also shows that the fallback brings the
    // arrow's own hot spot.
    EXPECT_EQ(p, cursorToImage(nullptr));
}

// A picture whose blocks are easy to see, I420 of w x h.
std::vector<uint8_t> pattern(int w, int h, int variant)
{
    // Chroma stays at neutral 128. Luma alternates between 40 and 200 in 16x16 blocks, and
    // changing variant by one inverts them: the top left block is 40 for 0 and 200 for 1.
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[size_t(y) * w + x] = uint8_t(((x / 16 + y / 16 + variant) & 1) ? 200 : 40);
    return p;
}

TEST_F(ShareReceiver, RoundTripShowsTheSharersReconstructionPerSenderAndSlot)
{
    CapturedTransport transport;
    totalBitRate.store(2048);
    TrovHandle encoder = createShareEncoder(96, 64);
    ASSERT_TRUE(encoder);
    shareTileSetHasVideo(false);
    const std::vector<uint8_t> first = pattern(96, 64, 0), second = pattern(96, 64, 1);
    sendAppShareFrame(encoder, 96, 64, first.data(), SHARE_MODE_NEW_SIZE, 10, 20, 3);
    sendAppShareFrame(encoder, 96, 64, second.data(), SHARE_MODE_NORMAL, 10, 20, 3);
    trovEncoderDestroy(encoder);
    // These are the sharer's reconstructions, recorded while sending. Taking them here leaves the
    // tile empty for the receiver's output.
    const std::vector<RecordingTile::Picture> recon = tile.take();
    ASSERT_EQ(recon.size(), 2u);
    const std::vector<SentMessage> sent = transport.take();
    for (const SentMessage &m : sent)
        EXPECT_LE(m.length(), 960u);
    // A second sharer's pieces interleaved in another slot do not disturb it:
    // half a unit from bob, never finished.
    const std::vector<uint8_t> stray = shareMessage(shareControlWord(0, 0, 3), std::vector<uint8_t>(50, 0));
    for (const SentMessage &m : sent) {
        // The stray piece carries slot 3, the same as alice's pieces, so the sender index is what
        // keeps the two collections apart. Its last-piece bit is clear, so bob's unit keeps
        // growing and is never decoded.
        receiveShareMessage(2, stray.data(), int(stray.size()));
        EXPECT_EQ(receiveShareMessage(1, m.bytes.data(), int(m.bytes.size())), 0);
    }
    const std::vector<RecordingTile::Picture> shown = tile.take();
    ASSERT_EQ(shown.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(shown[i].width, 96);
        EXPECT_EQ(shown[i].height, 64);
        EXPECT_EQ(shown[i].planes, recon[i].planes) << "picture " << i;
    }
    // Starting from -1 shows that the call fills in both values; 10 and 20 travelled in the
    // control word of the pieces.
    int ox = -1, oy = -1;
    lastShareOrigin(ox, oy);
    EXPECT_EQ(ox, 10);
    EXPECT_EQ(oy, 20);
}

TEST_F(ShareReceiver, OverlongUnitsAndLyingLengthsDropTheCollection)
{
    CapturedTransport transport;
    totalBitRate.store(2048);
    TrovHandle encoder = createShareEncoder(64, 64);
    const std::vector<uint8_t> picture = pattern(64, 64, 0);
    sendAppShareFrame(encoder, 64, 64, picture.data(), SHARE_MODE_NEW_SIZE, 0, 0, 0);
    trovEncoderDestroy(encoder);
    tile.take();
    const std::vector<SentMessage> sent = transport.take();
    // A piece whose length field lies spoils its unit; the next units decode.
    const std::vector<uint8_t> liar = shareMessage(shareControlWord(0, 0, 0), std::vector<uint8_t>(20), +5);
    // The header claims 25 bytes and 20 follow. It uses slot 0, where the real pieces arrive next,
    // so any leftover from it would damage the first unit.
    receiveShareMessage(1, liar.data(), int(liar.size()));
    // Pieces adding up beyond the reassembly buffer are dropped, not written.
    const std::vector<uint8_t> big = shareMessage(shareControlWord(0, 0, 9), std::vector<uint8_t>(4000, 1));
    // Adds up to 1,040,000 bytes in slot 9 with no last piece. A reassembly buffer of that size or
    // more would leave the overflow path untested. Dropped pieces still return 0.
    for (int i = 0; i < 260; ++i)
        EXPECT_EQ(receiveShareMessage(1, big.data(), int(big.size())), 0);
    for (const SentMessage &m : sent)
        receiveShareMessage(1, m.bytes.data(), int(m.bytes.size()));
    // The one picture sent on slot 0 still decodes after both bad collections.
    EXPECT_EQ(tile.take().size(), 1u);
}

TEST_F(ShareReceiver, RelayedPacketsCountOnlyWithOneAnnouncedSharer)
{
    const std::vector<uint8_t> stop = shareMessage(shareControlWord(4095, SHARE_STOPPED, 0), std::vector<uint8_t>(16));
    struct Row {
        const char *name;
        std::vector<int> announcers;
        bool counted;
    };
    const std::vector<Row> rows = {{"none", {}, false}, {"alice", {1}, true}, {"alice and bob", {1, 2}, false}};
    for (const Row &r : rows) {
        forgetShareAnnouncements();
        for (int slot : r.announcers)
            noteShareAnnouncement(slot, true);
        // Video is switched on for each row, so its disappearance shows that the stop message was
        // accepted.
        shareTileSetHasVideo(true);
        // Index -1 names no sender. The message takes effect when exactly one member has announced
        // a share, since with none or two it can't be attributed.
        receiveShareMessage(-1, stop.data(), int(stop.size()));
        EXPECT_EQ(!shareTileHasVideo(), r.counted) << r.name;
    }
    // A member that ended its share no longer counts.
    forgetShareAnnouncements();
    noteShareAnnouncement(1, true);
    noteShareAnnouncement(1, false);
    shareTileSetHasVideo(true);
    receiveShareMessage(-1, stop.data(), int(stop.size()));
    EXPECT_TRUE(shareTileHasVideo());
}

} // namespace

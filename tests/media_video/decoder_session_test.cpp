// The video receiver on a fake engine: lost-packet detection, the sender's
// time line as the estimator sees it, the bounded queue, the rate limit of
// type 54, and pictures of a real TROV stream reaching the member's tile.
// The codec headers come before Qt's, whose keyword macros they would meet.
#include "trov.h"
#include "rtp_h264.h"

#include "AudioDec.h"
#include "DecoderSession.h"
#include "ParticipantTable.h"
#include "RecordingLog.h"
#include "VideoSink.h"
#include "camera.h"
#include "mediaclock.h"
#include "recording_engine.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>

#include <cstring>
#include <functional>
#include <vector>

namespace {

std::string md5Hex(const uint8_t *p, size_t n)
{
    return QCryptographicHash::hash(QByteArray::fromRawData(reinterpret_cast<const char *>(p), int(n)),
                                    QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

bool eventually(const std::function<bool()> &condition)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > 20000)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// An engine that gives each member's stream the tile its window table
// assigns, as the controller does.
class TileEngine : public RecordingEngine {
public:
    using Costrel::createReceivers;
    using Costrel::deleteReceivers;
    int get_video_window(const char *name, int, int, int stream) override
    {
        const int slot = findParticipant(name);
        int w = findVideoWindow(slot, stream);
        if (w < 0)
            w = assignVideoWindow(slot, stream);
        return w < 0 ? 0 : w + 1;
    }
};

struct RecordingSink : VideoSink {
    QMutex mutex;
    std::vector<std::string> digests;
    int width = 0, height = 0;
    void pushYuvData(const uint8_t *picture, int w, int h, bool) override
    {
        QMutexLocker lock(&mutex);
        width = w;
        height = h;
        digests.push_back(md5Hex(picture, size_t(w) * h * 3 / 2));
    }
    size_t count()
    {
        QMutexLocker lock(&mutex);
        return digests.size();
    }
};

// A TROV stream cut into payloads as the sender cuts it, one unit per
// picture with the digest of the encoder's reconstruction.
struct Unit {
    std::vector<std::vector<uint8_t>> payloads;
    std::string reconDigest;
};

std::vector<Unit> encodeUnits(int w, int h, uint32_t count)
{
    TrovEncoderParams params;
    std::memset(&params, 0, sizeof params);
    params.entropyMode = 1;
    const int ratios[2] = {1, 2};
    TrovHandle enc = trovEncoderCreate(w, h, 1, 1, 4, 16, 5, 9, 0, &params, 0, 1, 1, 150, 3, ratios, -1, 12, 20);
    EXPECT_NE(enc, nullptr);
    if (!enc)
        return {};
    RtpH264Context *pk = rtpH264Create(1350, 1, 0);
    std::vector<uint8_t> out(1500000), picture(size_t(w) * h * 3 / 2);
    std::vector<Unit> units;
    for (uint32_t i = 0; i < count; ++i) {
        syntheticPicture(i, w, h, picture.data());
        int intra = 0, total = 0;
        const int *sizes = nullptr;
        const uint8_t *recon = nullptr;
        const uint8_t *payloads = nullptr;
        const int *psizes = nullptr;
        if (trovEncoderEncode(enc, picture.data(), 30, i == 0, &intra, 2, 960, 0, 0, out.data(), out.size(), &sizes,
                              &total, &recon) < 0 ||
            rtpH264Packetize(pk, out.data(), size_t(total), &payloads, &psizes) != 0) {
            ADD_FAILURE() << "picture " << i << " did not encode";
            break;
        }
        Unit u;
        for (const int *n = psizes; *n; payloads += *n, ++n)
            u.payloads.emplace_back(payloads, payloads + *n);
        u.reconDigest = md5Hex(recon, picture.size());
        units.push_back(u);
    }
    rtpH264Destroy(pk);
    trovEncoderDestroy(enc);
    return units;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetParticipants("me");
        clearVideoWindows();
        slot = addParticipant("bob");
        ASSERT_GE(slot, 1);
    }
    void TearDown() override { mediaClockUseFake(false); }

    // A camera video message of the given type, counter and payload.
    std::vector<uint8_t> message(int type, int counter, const std::vector<uint8_t> &payload, bool last = false,
                                 int sendTime = 0)
    {
        std::vector<uint8_t> m(12 + payload.size());
        m[0] = uint8_t(type);
        const uint32_t flags = uint32_t(payload.size()) | uint32_t(counter & 15) << 12 | uint32_t(last) << 16 |
                               uint32_t(sendTime & 0x3FFF) << 17;
        std::memcpy(&m[8], &flags, 4);
        if (!payload.empty())
            std::memcpy(&m[12], payload.data(), payload.size());
        return m;
    }
    void feed(DecoderSession &d, int type, int counter, uint8_t firstByte = 0x41, bool last = false, int sendTime = 0)
    {
        const std::vector<uint8_t> m = message(type, counter, {firstByte, 0x9a, 0x20, 0x11}, last, sendTime);
        d.receivePacket(0, m.data(), int(m.size()) - 12, last, sendTime, counter);
    }

    // The payloads of one picture as camera video messages, the base
    // layer's counter running on in `counter`.
    void sendUnit(DecoderSession &d, const Unit &u, int &counter)
    {
        for (size_t k = 0; k < u.payloads.size(); ++k) {
            const std::vector<uint8_t> &p = u.payloads[k];
            const bool last = k + 1 == u.payloads.size();
            const int type = (p[0] >> 5) == 3 ? 40 : (p[0] >> 5) == 0 ? 48 : 47;
            const int c = type == 40 ? counter++ & 15 : 0;
            const std::vector<uint8_t> m = message(type, c, p, last);
            d.receivePacket(0, m.data(), int(p.size()), last, 0, c);
        }
    }

    TileEngine engine;
    int slot = 0;
};

TEST_F(Receiver, LostPacketsAskForOneKeyFrame)
{
    struct Packet {
        int type, counter;
        uint8_t first;
    };
    auto run = [](std::initializer_list<int> counters) {
        std::vector<Packet> p;
        for (int c : counters)
            p.push_back({40, c, 0x41});
        return p;
    };
    struct Row {
        const char *name;
        std::vector<Packet> packets;
        int requests;
    } rows[] = {
        {"a gap of one", run({0, 1, 2, 3, 4, 5, 6, 8, 9}), 1},
        {"the counter wraps", run({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}), 0},
        {"first packet 5", run({5, 6}), 1},
        {"first packet 5 with an SPS", {{40, 5, 0x67}, {40, 6, 0x41}}, 0},
        {"first packet 0", run({0, 1}), 0},
        {"first packet 1", run({1, 2}), 0},
        {"upper layers carry 0", {{40, 0, 0x61}, {48, 0, 0x01}, {47, 0, 0x21}, {40, 1, 0x61}, {48, 0, 0x01}}, 0},
        {"two gaps", run({0, 1, 5, 6, 9}), 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int error = -1;
        DecoderSession d(&engine, 0, slot, &error);
        ASSERT_EQ(error, 0);
        for (const Packet &p : row.packets)
            feed(d, p.type, p.counter, p.first);
        EXPECT_EQ(d.keyFrameRequests(), row.requests);
        EXPECT_EQ(d.packets(), int(row.packets.size()));
    }
}

TEST_F(Receiver, EmptyPayloadsAreDropped)
{
    int error = 0;
    DecoderSession d(&engine, 0, slot, &error);
    const std::vector<uint8_t> m = message(40, 7, {});
    d.receivePacket(0, m.data(), 0, 1, 0, 7);
    EXPECT_EQ(d.packets(), 0);
    EXPECT_EQ(d.keyFrameRequests(), 0);
}

// The estimator sees the sender's clock anchored at the first packet's
// arrival: a wrap of the 14-bit time moves it on, a reordered packet back.
TEST_F(Receiver, SenderTimeLineUnwraps)
{
    struct Row {
        const char *name;
        int first, second;
        int expectedDelta;
    } rows[] = {{"wrap 16380 -> 10", 16380, 10, 14}, {"reordered by 100 ms", 5000, 4900, -100}, {"plain", 10, 50, 40}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        mediaClockUseFake(true, 50000);
        int error = 0;
        DecoderSession d(&engine, 0, slot, &error);
        feed(d, 40, 0, 0x41, false, row.first);
        mediaClockAdvance(600);
        feed(d, 40, 1, 0x41, true, row.second);
        BandwidthStatistics::StreamRecord r;
        ASSERT_TRUE(BandwidthStatistics::instance().record(&d, r));
        EXPECT_EQ(int(r.lastSenderMs) - 50000, row.expectedDelta);
        EXPECT_EQ(r.totalBytes, 8u);
    }
    mediaClockUseFake(false);
}

// The thread is not started, so nothing is taken from the queue: the 65th
// access unit and later ones are dropped, with one key-frame request.
TEST_F(Receiver, AFullQueueDropsWithoutWaiting)
{
    int error = 0;
    DecoderSession d(&engine, 0, slot, &error);
    for (int i = 0; i < 70; ++i)
        feed(d, 40, i & 15, 0x41, true, i * 66);
    EXPECT_EQ(d.dropped(), 6);
    EXPECT_EQ(d.keyFrameRequests(), 1);
    d.reset();
    feed(d, 40, 0, 0x41, true);
    EXPECT_EQ(d.dropped(), 6);
}

TEST_F(Receiver, BandwidthLimitsAtMostEveryFiveSeconds)
{
    mediaClockUseFake(true, 100000);
    int error = 0;
    DecoderSession d(&engine, 0, slot, &error);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(d.sendBandwidthLimit(256));
    mediaClockAdvance(4999);
    EXPECT_FALSE(d.sendBandwidthLimit(192));
    mediaClockAdvance(1);
    EXPECT_TRUE(d.sendBandwidthLimit(128));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string id = std::to_string(participantId(slot));
    EXPECT_EQ(printed, id + "  256  0\n" + id + "  128  0\n");
    mediaClockUseFake(false);
}

// A TROV stream cut into payloads as the sender cuts it: every picture but
// the last (it completes when the next arrives) reaches the member's tile
// as the encoder reconstructed it; a stream that starts without an IDR
// asks for a key frame.
TEST_F(Receiver, PicturesOfAStreamReachTheTile)
{
    const int w = 320, h = 240;
    const std::vector<Unit> units = encodeUnits(w, h, 8);
    ASSERT_EQ(units.size(), 8u);

    RecordingSink sink;
    int error = 0;
    auto *d = new DecoderSession(&engine, 0, slot, &error);
    d->start();
    int counter = 0;
    auto send = [&](const Unit &u) { sendUnit(*d, u, counter); };
    // Tile 1 is the first window the table hands out.
    registerVideoItem(1, &sink);
    send(units[1]); // a P picture first: nothing to decode against
    EXPECT_TRUE(eventually([&] { return d->keyFrameRequests() >= 1; }));
    for (const Unit &u : units)
        send(u);
    EXPECT_TRUE(eventually([&] { return sink.count() >= units.size() - 1; }));
    unregisterVideoSink(&sink);
    delete d;
    ASSERT_GE(sink.digests.size(), units.size() - 1);
    EXPECT_EQ(sink.width, w);
    EXPECT_EQ(sink.height, h);
    for (size_t i = 0; i + 1 < units.size(); ++i)
        EXPECT_EQ(sink.digests[i], units[i].reconDigest) << "picture " << i;
}

} // namespace

namespace {

// Lip sync against the member's real audio receiver: with N speech packets
// waiting in its jitter buffer (40 ms each) the member's pictures are held
// N x 40 ms after arrival, never more than 264 ms; with no audio waiting
// they are shown at once. The clock is the fake one, so "held" is exact.
TEST_F(Receiver, PicturesWaitForTheMembersAudioDelay)
{
    const std::vector<Unit> units = encodeUnits(320, 240, 4);
    ASSERT_EQ(units.size(), 4u);
    struct Case {
        int audioPackets;
        uint32_t heldMs;
    } cases[] = {{10, 264}, {3, 120}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.audioPackets);
        mediaClockUseFake(true, 50000);
        clearVideoWindows();
        engine.createReceivers(slot);
        AudioDec *audio = engine.audioDec(slot);
        DecoderSession *d = engine.decoderSession(0, slot);
        ASSERT_TRUE(audio && d);
        const std::vector<uint8_t> speech(38, 0x5a);
        for (int i = 0; i < c.audioPackets; ++i)
            audio->putSpeexPacket(speech.data(), int(speech.size()), uint16_t(40 * i));
        // The figure is the mean of the last 30 looks: the buffer has held
        // this much for a while.
        for (int k = 0; k < 30; ++k)
            audio->averageDelay();
        RecordingSink sink;
        registerVideoItem(1, &sink);
        int counter = 0;
        for (const Unit &u : units)
            sendUnit(*d, u, counter);
        if (c.heldMs > 0) {
            mediaClockAdvance(c.heldMs - 1);
            QThread::msleep(300);
            EXPECT_EQ(sink.count(), 0u) << "shown before the audio delay ran out";
            mediaClockAdvance(1);
        }
        EXPECT_TRUE(eventually([&] { return sink.count() >= units.size() - 1; }));
        unregisterVideoSink(&sink);
        engine.deleteReceivers(slot);
        mediaClockUseFake(false);
        for (size_t i = 0; i + 1 < units.size() && i < sink.digests.size(); ++i)
            EXPECT_EQ(sink.digests[i], units[i].reconDigest) << "picture " << i;
    }
}

// A running recording notes each member's video receiver: joined when it
// is made, left (with the slot) when it goes, by the name it was made for
// even when the table is emptied first, as at the end of a call.
TEST_F(Receiver, RecordingLogNotesJoinAndLeave)
{
    const QString home = freshTestFolder("log-home");
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    {
        int error = 0;
        DecoderSession unlogged(&engine, 0, slot, &error); // no log open: no line
    }
    ASSERT_EQ(openLog(), 1);
    const QString folder = QString::fromStdString(recordingFolder());
    auto *d = new DecoderSession(&engine, 0, slot, nullptr);
    resetParticipants("me");
    delete d;
    closeLog();
    QFile f(folder + "log.txt");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << folder.toStdString();
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_EQ(text.count("Client joint\t:\t"), 1) << text.toStdString();
    EXPECT_EQ(text.count("client left\t:\t"), 1) << text.toStdString();
    const QRegularExpression joined("(^|\r\n);\\d\\d:\\d\\d:\\d\\d\\.\\d Client joint\t:\tbob\r\n");
    const QRegularExpression left("(^|\r\n);\\d\\d:\\d\\d:\\d\\d\\.\\d client left\t:\tbob\t" + QString::number(slot) +
                                  "\r\n");
    EXPECT_TRUE(joined.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(left.match(text).hasMatch()) << text.toStdString();
    EXPECT_LT(text.indexOf("Client joint"), text.indexOf("client left"));
}

} // namespace

// The camera encoder thread with the synthetic camera, sending through the
// engine's relay stream (a socket pair here): the key pictures after a
// start and after a key-frame request, the message types and counters, the
// QP of the first picture as libavcodec reads it, and the video-stopped
// message.
#include "BaseTCP.h"
#include "EncoderSession.h"
#include "MessageFormat.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
#include "PayloadCipher.h"
#include "camera.h"
#include "decode_helper.h"
#include "globals.h"
#include "recording_engine.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Sent {
    int type;
    uint32_t word1, word2;
    std::vector<uint8_t> payload; // decrypted
};

// Reads the relay envelopes (ids up to a 0 word, the header, the
// encrypted payload) the engine writes to the stream.
class StreamReader {
public:
    explicit StreamReader(int fd) : m_fd(fd) { }
    // Reads for up to timeoutMs or until `until` holds.
    void readFor(int timeoutMs, const std::function<bool(const std::vector<Sent> &)> &until)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs && !until(sent)) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0)
                m_bytes.insert(m_bytes.end(), buf, buf + n);
            parse();
        }
    }
    std::vector<Sent> sent;

private:
    void parse()
    {
        while (true) {
            // One member: its id, then the 0 word.
            if (m_bytes.size() < 8 + kHeaderSize)
                return;
            const MessageHeader h = MessageHeader::read(&m_bytes[8]);
            const size_t payload = h.payloadLength();
            const size_t total = 8 + kHeaderSize + (payload ? wireFormLength(payload) : 0);
            if (m_bytes.size() < total)
                return;
            Sent m{h.type, h.word1, h.word2, {}};
            if (payload) {
                m.payload.resize(total - 8 - kHeaderSize);
                size_t clear = 0;
                if (decryptPayload(&m_bytes[8 + kHeaderSize], m.payload.size(), m.payload.data(), &clear))
                    m.payload.resize(clear);
                else
                    m.payload.clear();
            }
            sent.push_back(std::move(m));
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + long(total));
        }
    }
    int m_fd;
    std::vector<uint8_t> m_bytes;
};

// Pictures: runs of video messages ended by the last-payload flag.
struct Picture {
    bool idr;
    std::vector<Sent> packets;
};

std::vector<Picture> picturesOf(const std::vector<Sent> &sent)
{
    std::vector<Picture> out;
    Picture current{false, {}};
    for (const Sent &s : sent) {
        if (s.type != MsgVideoData && s.type != MsgVideoDataA && s.type != MsgVideoDataB)
            continue;
        current.packets.push_back(s);
        current.idr = (s.word2 >> 31) & 1;
        if ((s.word2 >> 16) & 1) {
            out.push_back(current);
            current = Picture{false, {}};
        }
    }
    return out;
}

// One camera encoder thread sending to one other member through the relay
// stream, which the test reads at the other end.
class SendingEncoderThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera = makeSyntheticCameraSystem();
        setCameraSystem(camera.get());
        if (!settings)
            settings = new MySettings();
        settings->setPayloadKey("0123456789abcdef0123456789abcdef");
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        networkState.serverPeer.store(nullptr);
        networkState.tcpFd.store(fds[0]);
        resetParticipants("me");
        ASSERT_GE(addParticipant("bob"), 1);
        engine = std::make_unique<RecordingEngine>();
        link = std::make_unique<BaseTCP>(engine.get(), "me", 5700);
        engine->useLinks(link.get());
    }
    void TearDown() override
    {
        delete session;
        link.reset();
        engine.reset();
        networkState.tcpFd.store(-1);
        ::close(fds[0]);
        ::close(fds[1]);
        setCameraSystem(nullptr);
    }
    // A started thread at w x h, kbps and 30 pictures a second, in place of
    // the one before, read afresh.
    void startSession(int w, int h, float kbps)
    {
        delete session;
        session = nullptr;
        reader = std::make_unique<StreamReader>(fds[1]);
        int error = -1;
        session = new EncoderSession(engine.get(), 0, w, h, kbps, 30, QString(), &error);
        ASSERT_EQ(error, 0);
        session->start();
    }
    void stopSending()
    {
        session->postMessage(THREAD_MSG_STOP_SENDING);
        reader->readFor(20000,
                        [](const std::vector<Sent> &v) { return !v.empty() && v.back().type == MsgVideoStopped; });
    }

    std::unique_ptr<CameraSystem> camera;
    int fds[2] = {-1, -1};
    std::unique_ptr<RecordingEngine> engine;
    std::unique_ptr<BaseTCP> link;
    std::unique_ptr<StreamReader> reader;
    EncoderSession *session = nullptr;
};

TEST_F(SendingEncoderThread, KeyPicturesTypesCountersAndStop)
{
    EXPECT_EQ(EncoderSession::bytesPerFrameFor(320, 30), 1333);
    EXPECT_EQ(EncoderSession::bytesPerFrameFor(64, 15), 533);
    ASSERT_NO_FATAL_FAILURE(startSession(320, 240, 320));
    StreamReader &r = *reader;
    session->postMessage(THREAD_MSG_START_SENDING);
    r.readFor(60000, [](const std::vector<Sent> &v) { return picturesOf(v).size() >= 10; });
    session->postMessage(THREAD_MSG_KEY_FRAME);
    const size_t before = picturesOf(r.sent).size();
    r.readFor(60000, [before](const std::vector<Sent> &v) { return picturesOf(v).size() >= before + 10; });
    stopSending();

    const std::vector<Picture> pictures = picturesOf(r.sent);
    ASSERT_GE(pictures.size(), 20u);
    EXPECT_TRUE(pictures[0].idr);
    EXPECT_TRUE(pictures[1].idr);
    EXPECT_FALSE(pictures[2].idr);
    // The request's two key pictures, and no others in between.
    int idrAfter = 0;
    for (size_t i = 2; i < pictures.size(); ++i)
        if (pictures[i].idr) {
            ++idrAfter;
            if (idrAfter == 1)
                ASSERT_TRUE(i + 1 < pictures.size() && pictures[i + 1].idr) << "picture " << i;
        }
    EXPECT_EQ(idrAfter, 2);

    // Base-layer packets count 0..15 without a gap across pictures; the
    // upper layers carry 0 (the relay stream itself drops the top layer,
    // so only base and middle pictures arrive here).
    int expected = -1, base = 0, middle = 0;
    for (const Picture &p : pictures)
        for (const Sent &m : p.packets) {
            EXPECT_EQ(m.word1, participantId(0));
            const int counter = int((m.word2 >> 12) & 15);
            if (m.type == MsgVideoData) {
                ++base;
                if (expected >= 0)
                    EXPECT_EQ(counter, expected);
                expected = (counter + 1) & 15;
            } else {
                ++middle;
                EXPECT_EQ(counter, 0);
            }
            EXPECT_LE(int(m.word2 & 0xFFF), 1338);
        }
    EXPECT_GT(base, 0);
    EXPECT_GT(middle, 0);
    ASSERT_FALSE(r.sent.empty());
    EXPECT_EQ(r.sent.back().type, MsgVideoStopped);
    EXPECT_EQ(r.sent.back().word2, 0u);
}

// The first picture of a call is intra and coded before any size is known:
// its QP follows the budget per pixel, raised from 34 for small budgets.
TEST_F(SendingEncoderThread, FirstPictureQpFollowsTheBudget)
{
    struct Row {
        int w, h, kbps, qp;
    };
    // 0.017, 0.043 and 0.139 bits per pixel at 30 pictures a second.
    const Row rows[] = {{320, 240, 40, 46}, {320, 240, 100, 38}, {320, 240, 320, 34}};
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.w << "x" << row.h << " at " << row.kbps << " kbit/s");
        ASSERT_NO_FATAL_FAILURE(startSession(row.w, row.h, float(row.kbps)));
        session->postMessage(THREAD_MSG_START_SENDING);
        reader->readFor(60000, [](const std::vector<Sent> &v) { return !picturesOf(v).empty(); });
        stopSending();
        const std::vector<Picture> pictures = picturesOf(reader->sent);
        ASSERT_FALSE(pictures.empty());
        ASSERT_TRUE(pictures[0].idr);
        TestH264Decoder dec;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        for (const Sent &m : pictures[0].packets) {
            ASSERT_FALSE(m.payload.empty());
            dec.feed(kStart, sizeof kStart);
            dec.feed(m.payload.data(), m.payload.size());
        }
        dec.finish();
        EXPECT_EQ(dec.errors, 0);
        ASSERT_EQ(dec.pictures.size(), 1u);
        EXPECT_EQ(dec.pictures[0].qp, row.qp);
    }
}

TEST(EncoderThread, RefusedSizes)
{
    struct Row {
        int w, h;
    } rows[] = {{127, 96}, {128, 94}, {321, 240}, {320, 241}, {1922, 1080}, {1920, 1090}};
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
        int error = 0;
        EncoderSession s(nullptr, 0, r.w, r.h, 320, 30, QString(), &error);
        EXPECT_EQ(error, 1);
    }
}

} // namespace

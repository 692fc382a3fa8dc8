// AudioDec over a fake network: packets reordered, duplicated, lost,
// wrapping their sequence, short and long; what comes out must be each
// packet once and whole, and silence exactly where a packet is missing.
#include "AudioDec.h"
#include "g722.h"
#include "lavc_audio.h"
#include "media_engine.h"
#include "mediaclock.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <speex/speex.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

using namespace testsig;

namespace {

// Speex wideband packets of two 20 ms frames, as a sender makes them.
std::vector<std::vector<uint8_t>> speexPackets(const std::vector<int16_t> &pcm, bool dtx)
{
    void *enc = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int q = 8, on = dtx ? 1 : 0;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    speex_encoder_ctl(enc, SPEEX_SET_VAD, &on);
    speex_encoder_ctl(enc, SPEEX_SET_DTX, &on);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> frame(320);
    for (size_t pos = 0; pos + 640 <= pcm.size(); pos += 640) {
        speex_bits_reset(&bits);
        for (int h = 0; h < 2; ++h) {
            std::copy(pcm.begin() + pos + 320 * h, pcm.begin() + pos + 320 * (h + 1), frame.begin());
            speex_encode_int(enc, frame.data(), &bits);
        }
        char buf[2000];
        int n = speex_bits_write(&bits, buf, sizeof buf);
        out.emplace_back(buf, buf + n);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return out;
}

// What a receiver that gets exactly the given packets, in order, plays: each
// packet's two frames; a null entry is a lost packet (640 zeros, the decoder
// does not see it).
std::vector<int16_t> speexReference(const std::vector<const std::vector<uint8_t> *> &played)
{
    void *dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int on = 1;
    speex_decoder_ctl(dec, SPEEX_SET_ENH, &on);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> out;
    for (const auto *p : played) {
        std::vector<int16_t> f(640, 0);
        if (p) {
            speex_bits_read_from(&bits, reinterpret_cast<const char *>(p->data()), int(p->size()));
            if (speex_decode_int(dec, &bits, f.data()) == 0)
                if (speex_decode_int(dec, &bits, f.data() + 320) != 0)
                    std::fill(f.begin() + 320, f.end(), 0);
        }
        out.insert(out.end(), f.begin(), f.end());
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    return out;
}

// One delivery: at which play-out tick packet `index` arrives.
struct Delivery {
    int index;
    int tick;
    uint16_t sequence;
};

struct NetCase {
    const char *name;
    int packets;
    uint16_t firstSequence;
    // Ticks of network delay before play-out starts. Losses are run without
    // surplus: a buffer that holds more than the network needs trims it
    // after a loss by skipping 20 ms, which is latency well spent, not a fault.
    int lead;
    std::set<int> lost; // never delivered
    std::set<int> duplicated; // delivered twice, the copy one tick later
    std::vector<std::pair<int, int>> swapped; // arrival ticks exchanged
};

std::vector<Delivery> schedule(const NetCase &c, int stepMs)
{
    std::vector<Delivery> d;
    std::map<int, int> tickOf;
    for (int i = 0; i < c.packets; ++i)
        tickOf[i] = i;
    for (auto [a, b] : c.swapped)
        std::swap(tickOf[a], tickOf[b]);
    for (int i = 0; i < c.packets; ++i) {
        if (c.lost.count(i))
            continue;
        const uint16_t seq = uint16_t(c.firstSequence + i * stepMs);
        d.push_back({i, tickOf[i], seq});
        if (c.duplicated.count(i))
            d.push_back({i, tickOf[i] + 1, seq});
    }
    std::stable_sort(d.begin(), d.end(), [](const Delivery &x, const Delivery &y) { return x.tick < y.tick; });
    return d;
}

const NetCase kCases[] = {
    {"in order", 40, 0, 2, {}, {}, {}},
    {"reordered", 40, 0, 3, {}, {}, {{5, 6}, {12, 14}, {20, 21}}},
    {"duplicated", 40, 0, 2, {}, {3, 10, 11, 30}, {}},
    {"10% lost", 60, 0, 0, {7, 13, 22, 31, 38, 44}, {}, {}},
    {"wrapped", 40, 65536 - 400, 2, {}, {}, {}},
    {"wrapped and reordered", 40, 65536 - 200, 3, {}, {}, {{4, 5}, {6, 7}}},
};

} // namespace

TEST(AudioDec, SpeexOverAFakeNetwork)
{
    MediaEngine engine;
    const auto packets = speexPackets(tone(640 * 60, 700, 8000), false);
    for (const NetCase &c : kCases) {
        SCOPED_TRACE(c.name);
        AudioDec dec(&engine, 3);
        const auto deliveries = schedule(c, 40);
        size_t next = 0;
        std::vector<int16_t> got;
        const int ticks = c.packets + c.lead + 4;
        for (int t = 0; t < ticks; ++t) {
            while (next < deliveries.size() && deliveries[next].tick <= t) {
                const Delivery &d = deliveries[next++];
                dec.putSpeexPacket(packets[d.index].data(), int(packets[d.index].size()), d.sequence);
            }
            if (t >= c.lead) {
                const int16_t *f = dec.getFrame();
                got.insert(got.end(), f, f + 640);
            }
        }
        std::vector<const std::vector<uint8_t> *> played;
        for (int i = 0; i < c.packets; ++i)
            played.push_back(c.lost.count(i) ? nullptr : &packets[i]);
        const std::vector<int16_t> want = speexReference(played);
        ASSERT_GE(got.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        for (size_t k = 0; k < want.size(); k += 640)
            if (!std::equal(want.begin() + k, want.begin() + k + 640, got.begin() + k)) {
                ADD_FAILURE() << "frame " << k / 640 << " differs; zero=" << (got[k] == 0 && got[k + 300] == 0);
                break;
            }
        for (int i : c.lost)
            EXPECT_EQ(std::vector<int16_t>(640, 0),
                      std::vector<int16_t>(got.begin() + 640 * i, got.begin() + 640 * (i + 1)))
                << "lost packet " << i;
    }
}

TEST(AudioDec, ShortDtxPacketsThenFullOnes)
{
    // Silence with DTX gives packets of a few bytes; speech after it must
    // come out whole, the silence as near-silence.
    std::vector<int16_t> pcm = constant(640 * 10, 0);
    const std::vector<int16_t> speech = tone(640 * 10, 500, 9000);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    const auto packets = speexPackets(pcm, true);
    ASSERT_LT(packets[3].size(), 10u);
    ASSERT_GT(packets[15].size(), 20u);
    MediaEngine engine;
    AudioDec dec(&engine, 1);
    std::vector<int16_t> got;
    for (size_t i = 0; i < packets.size() + 2; ++i) {
        if (i < packets.size())
            dec.putSpeexPacket(packets[i].data(), int(packets[i].size()), uint16_t(40 * i));
        if (i >= 2) {
            const int16_t *f = dec.getFrame();
            got.insert(got.end(), f, f + 640);
        }
    }
    std::vector<const std::vector<uint8_t> *> played;
    for (const auto &p : packets)
        played.push_back(&p);
    const std::vector<int16_t> want = speexReference(played);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
}

TEST(AudioDec, G722MessagesOfEveryLength)
{
    // Lengths a peer may send: only what is present decodes, the rest of the
    // 20 ms is zeros; more than 160 bytes decodes 160. Length 0 never reaches
    // the buffer (the 20 ms stays silent).
    const int lengths[] = {160, 0, 1, 79, 80, 159, 161, 2000, 160, 160};
    const std::vector<uint8_t> source = [] {
        std::vector<int16_t> pcm = chirpNoise(320 * 20, 9000, 400);
        G722State st;
        g722EncoderReset(&st);
        std::vector<uint8_t> b(pcm.size() / 2);
        g722Encode(pcm.data(), b.data(), int(pcm.size()), &st);
        b.resize(2000 * 2);
        return b;
    }();
    MediaEngine engine;
    AudioDec dec(&engine, 2);
    std::vector<std::vector<uint8_t>> msgs;
    size_t pos = 0;
    std::vector<uint8_t> present; // every byte the decoder sees, in order
    for (int len : lengths) {
        msgs.emplace_back(source.begin() + pos, source.begin() + pos + len);
        present.insert(present.end(), source.begin() + pos, source.begin() + pos + std::min(len, 160));
        pos += len;
    }
    // Two messages per 40 ms frame, two frames of lead.
    std::vector<int16_t> got;
    const int n = int(msgs.size());
    for (int t = 0; t < n / 2 + 3; ++t) {
        for (int k = 2 * t; k < std::min(n, 2 * t + 2); ++k)
            if (!msgs[k].empty())
                dec.putG722Packet(msgs[k].data(), int(msgs[k].size()), uint16_t(20 * k));
        if (t >= 1) {
            const int16_t *f = dec.getFrame();
            got.insert(got.end(), f, f + 640);
        }
    }
    const std::vector<int16_t> all = lavcG722Decode(present);
    std::vector<int16_t> want;
    size_t at = 0;
    for (int len : lengths) {
        std::vector<int16_t> half(320, 0);
        const int used = std::min(len, 160);
        std::copy(all.begin() + at, all.begin() + at + 2 * used, half.begin());
        at += 2 * used;
        want.insert(want.end(), half.begin(), half.end());
    }
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_EQ(9, dec.g722Packets());
}

TEST(AudioDec, OversizedSpeexIsRefusedAndSilenceIsStillRecorded)
{
    MediaEngine engine;
    AudioDec dec(&engine, 4);
    std::vector<uint8_t> big(AudioDec::kMaxSpeexPayload + 1, 0x55);
    dec.putSpeexPacket(big.data(), int(big.size()), 0);
    EXPECT_EQ(0, dec.speexPackets());
    const int16_t *f = dec.getFrame();
    EXPECT_EQ(std::vector<int16_t>(640, 0), std::vector<int16_t>(f, f + 640));
    // A maximal payload of garbage decodes to something or to silence, never past its end.
    std::vector<uint8_t> maxed(AudioDec::kMaxSpeexPayload, 0xA7);
    dec.putSpeexPacket(maxed.data(), int(maxed.size()), 0);
    EXPECT_EQ(1, dec.speexPackets());
    dec.getFrame();
    dec.getFrame();
}

TEST(AudioDec, SpeechAndFileSumWithSaturationAndSpeechDrivesActivity)
{
    mediaClockUseFake(true, 10000);
    MediaEngine engine;
    AudioDec dec(&engine, 5);
    const auto speech = speexPackets(square(640 * 40, 32), false);
    std::vector<int16_t> loud = square(320 * 80, 32);
    G722State st;
    g722EncoderReset(&st);
    std::vector<uint8_t> file(loud.size() / 2);
    g722Encode(loud.data(), file.data(), int(loud.size()), &st);
    bool clipped = false;
    for (int t = 0; t < 30; ++t) {
        dec.putSpeexPacket(speech[t].data(), int(speech[t].size()), uint16_t(40 * t));
        dec.putG722Packet(file.data() + 320 * t, 160, uint16_t(40 * t));
        dec.putG722Packet(file.data() + 320 * t + 160, 160, uint16_t(40 * t + 20));
        const int16_t *f = dec.getFrame();
        for (int i = 0; i < 640; ++i)
            clipped |= f[i] == 32767 || f[i] == -32768;
        mediaClockAdvance(40);
    }
    EXPECT_TRUE(clipped);
    ASSERT_FALSE(engine.voice().empty());
    EXPECT_EQ(std::make_pair(5, true), engine.voice().front());
    // The speech stops; the file goes on: activity turns off within 1000 ms
    // of hold plus a frame, although the file is loud.
    for (int t = 30; t < 70; ++t) {
        dec.putG722Packet(file.data() + 320 * (t % 40), 160, uint16_t(40 * t));
        dec.putG722Packet(file.data() + 320 * (t % 40) + 160, 160, uint16_t(40 * t + 20));
        dec.getFrame();
        mediaClockAdvance(40);
    }
    EXPECT_EQ(std::make_pair(5, false), engine.voice().back());
    mediaClockUseFake(false);
}

TEST(AudioDec, AverageDelayCountsWaitingPacketsAndFallsBack)
{
    MediaEngine engine;
    AudioDec dec(&engine, 6);
    EXPECT_EQ(0, dec.averageDelay());
    const auto packets = speexPackets(tone(640 * 12, 400, 5000), false);
    for (int i = 0; i < 6; ++i)
        dec.putSpeexPacket(packets[i].data(), int(packets[i].size()), uint16_t(40 * i));
    int last = 0;
    for (int k = 0; k < 30; ++k)
        last = dec.averageDelay();
    EXPECT_EQ(6 * 40, last); // 30 samples of 6 waiting packets
    for (int i = 0; i < 8; ++i)
        dec.getFrame();
    int falling = last;
    for (int k = 0; k < 30; ++k) {
        const int d = dec.averageDelay();
        EXPECT_LE(d, falling);
        falling = d;
    }
    EXPECT_EQ(0, falling);
}

// A sender whose packets stop for 200 ms or more and then come all at once
// (its microphone stalled and caught up), twice, makes the buffer hold more for
// a while; two seconds after the packets come in time again, the buffer
// waits as long as it did before the stalls. A play-out that takes one
// frame late and stays behind leaves a packet waiting in every frame after;
// five seconds later it is gone. A sender that stalls again and again keeps
// what the buffer grew to cover it.
TEST(AudioDec, ABacklogIsDroppedOnceLatePacketsStop)
{
    struct Case {
        const char *name;
        std::vector<int> stalls; // the packets from which `held` are held back
        int held;
        std::vector<int> skipped; // ticks at which the play-out takes no frame
        bool kept; // the buffer still holds more before the last stall
        int tail; // ticks after the last stall or skip
    };
    const Case cases[] = {
        {"two stalls, then packets in time", {60, 90}, 5, {}, false, 60},
        {"a stall every 1.2 s", {60, 90, 120, 150, 180, 210}, 5, {}, true, 60},
        // The buffer grows its delay over the first frames after each
        // stall and leaves nothing waiting meanwhile: the backlog shows only
        // in a later span.
        {"two stalls of 480 ms, then packets in time", {60, 100}, 12, {}, false, 60},
        {"the play-out falls a frame behind", {}, 0, {60}, false, 140},
    };
    const auto packets = speexPackets(tone(640 * 400, 400, 5000), false);
    // Packets waiting after a frame's gets, as the 30-call mean of averageDelay.
    auto waiting = [](AudioDec &dec) {
        int d = 0;
        for (int k = 0; k < 30; ++k)
            d = dec.averageDelay();
        return d / 40;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MediaEngine engine;
        AudioDec dec(&engine, 2);
        std::map<int, int> arrival; // packet -> tick
        for (int i = 0; i < int(packets.size()); ++i)
            arrival[i] = i;
        for (int s : c.stalls)
            for (int i = s; i < s + c.held; ++i)
                arrival[i] = s + c.held;
        std::vector<int> events = c.stalls;
        events.insert(events.end(), c.skipped.begin(), c.skipped.end());
        const int first = *std::min_element(events.begin(), events.end());
        const int last = *std::max_element(events.begin(), events.end());
        std::vector<int> w; // per tick
        const int end = last + c.held + c.tail;
        ASSERT_LE(end, int(packets.size()));
        for (int t = 0; t < end; ++t) {
            for (const auto &[i, at] : arrival)
                if (at == t)
                    dec.putSpeexPacket(packets[size_t(i)].data(), int(packets[size_t(i)].size()), uint16_t(40 * i));
            if (std::find(c.skipped.begin(), c.skipped.end(), t) == c.skipped.end())
                dec.getFrame();
            w.push_back(waiting(dec));
        }
        const int before = w[size_t(first - 1)];
        const int most = *std::max_element(w.begin(), w.end());
        std::printf("%s: %d packets waiting before, at most %d, %d at the end\n", c.name, before, most, w.back());
        EXPECT_GT(most, before) << "the stall did not make the buffer hold more";
        if (c.kept)
            EXPECT_GT(w[size_t(last - 1)], before);
        else
            EXPECT_EQ(before, w.back());
    }
}

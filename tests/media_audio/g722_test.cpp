// Our G.722 against libavcodec's, both directions from a reset state.
#include "g722.h"
#include "lavc_audio.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace testsig;

namespace {

std::vector<uint8_t> encodeWhole(const std::vector<int16_t> &pcm)
{
    G722State st;
    g722EncoderReset(&st);
    std::vector<uint8_t> out(pcm.size() / 2);
    EXPECT_EQ(int(out.size()), g722Encode(pcm.data(), out.data(), int(pcm.size()), &st));
    return out;
}

std::vector<int16_t> decodeWhole(const std::vector<uint8_t> &bytes)
{
    G722State st;
    g722DecoderReset(&st);
    std::vector<int16_t> out(bytes.size() * 2);
    EXPECT_EQ(int(out.size()), g722Decode(bytes.data(), out.data(), 1, int(bytes.size()), &st));
    return out;
}

int firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return int(i);
    return -1;
}

struct Row {
    const char *name;
    std::vector<int16_t> pcm;
    int firstByte; // -1: not checked; else the first encoded byte, worked by hand
};

} // namespace

TEST(G722, EncodesAndDecodesAsLibavcodecWhereTheRulesAgree)
{
    // First bytes worked from the rules: silence gives el = 0 below every
    // decision level up to 150 x 32 >> 12 = 1 (code 58) and a high-band
    // magnitude 0 below 564 x 8 >> 12 = 1 (code 3): 3 x 64 + 58 = 0xFA.
    // DC 10000: the first QMF pair gives xl = (6 - 22) x 10000 x 2 >> 16 = -5
    // and xh = 28 x 10000 x 2 >> 16 = 8; |-5| - 1 = 4 stops at level 650
    // (650 x 32 >> 12 = 5), negative code 20; 8 >= 1 gives code 2: 0x94.
    const Row rows[] = {
        {"chirp+noise", chirpNoise(16000, 12000, 800), -1},
        {"loud chirp+noise", chirpNoise(16000, 20000, 1500, 9), -1},
        {"silence", constant(3200, 0), 0xFA},
        {"DC", constant(3200, 10000), 0x94},
        {"negative full-scale DC", constant(3200, -32768), -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> ours = encodeWhole(r.pcm);
        const std::vector<uint8_t> ref = lavcG722Encode(r.pcm);
        ASSERT_EQ(ref.size(), ours.size());
        EXPECT_EQ(-1, firstDifference(ours, ref));
        if (r.firstByte >= 0) {
            EXPECT_EQ(r.firstByte, ours[0]);
        }
        EXPECT_EQ(lavcG722Decode(ours), decodeWhole(ours));
        EXPECT_EQ(lavcG722Decode(ref), decodeWhole(ref));
    }
}

TEST(G722, EveryByteValueDecodesAsLibavcodec)
{
    std::vector<uint8_t> bytes(8192);
    uint32_t z = 7;
    for (size_t i = 0; i < bytes.size(); ++i) {
        z = z * 1664525u + 1013904223u;
        bytes[i] = i < 256 ? uint8_t(i) : uint8_t(z >> 24);
    }
    EXPECT_EQ(lavcG722Decode(bytes), decodeWhole(bytes));
}

TEST(G722, TransmitQmfIsLimitedWhereLibavcodecIsNot)
{
    // A full-scale square wave of period 40. At sample pair 6 the window
    // holds samples 13..0, all 32767, against h(0)..h(13), whose sum is
    // 3 - 11 - 11 + 53 + 12 - 156 + 32 + 362 - 210 - 805 + 951 + 3876 + 3876
    // + 951 = 8923: the low-band input is 8923 x 32767 >> 14 = 17845, above
    // the band limit 16383 that the encoder applies and libavcodec does not.
    // While the quantiser sits on its top level both streams agree; once the
    // predictor follows the overshoot they part.
    const std::vector<int16_t> pcm = square(3200, 40);
    const std::vector<uint8_t> ours = encodeWhole(pcm);
    const std::vector<uint8_t> ref = lavcG722Encode(pcm);
    ASSERT_EQ(ref.size(), ours.size());
    const int first = firstDifference(ours, ref);
    EXPECT_GT(first, 6);
    EXPECT_NE(-1, first);
    // Decoding has no such limit to differ on.
    EXPECT_EQ(lavcG722Decode(ours), decodeWhole(ours));
}

TEST(G722, ChunkedEqualsWholeAndOddCountsDropTheLastSample)
{
    const std::vector<int16_t> pcm = chirpNoise(6400, 15000, 500, 3);
    const std::vector<uint8_t> whole = encodeWhole(pcm);
    for (int chunk : {2, 7, 320, 321, 1000}) {
        SCOPED_TRACE(chunk);
        G722State enc;
        g722EncoderReset(&enc);
        std::vector<uint8_t> bytes;
        size_t pos = 0;
        while (pos < pcm.size()) {
            // Odd chunks drop their last sample; step by the even part only.
            int n = int(std::min<size_t>(chunk & ~1 ? chunk & ~1 : 2, pcm.size() - pos));
            uint8_t buf[1024];
            int got = g722Encode(pcm.data() + pos, buf, n, &enc);
            bytes.insert(bytes.end(), buf, buf + got);
            pos += n;
        }
        EXPECT_EQ(whole, bytes);

        G722State dec;
        g722DecoderReset(&dec);
        std::vector<int16_t> samples;
        for (size_t b = 0; b < whole.size(); b += chunk) {
            int n = int(std::min<size_t>(chunk, whole.size() - b));
            int16_t buf[2048];
            EXPECT_EQ(2 * n, g722Decode(whole.data() + b, buf, 1, n, &dec));
            samples.insert(samples.end(), buf, buf + 2 * n);
        }
        EXPECT_EQ(decodeWhole(whole), samples);
    }
    G722State st;
    g722EncoderReset(&st);
    uint8_t out[4] = {0, 0, 0, 0xEE};
    EXPECT_EQ(0, g722Encode(pcm.data(), out, 1, &st));
    EXPECT_EQ(1, g722Encode(pcm.data(), out, 3, &st));
    EXPECT_EQ(0xEE, out[3]);
    int16_t samples[4];
    EXPECT_EQ(0, g722Decode(out, samples, 2, 1, &st));
}

TEST(G722, ASecondStreamDecodesOnWithoutReset)
{
    // A participant who plays a second file: the receiver's decoder carries
    // its state into the new encoder run; both runs are repeatable.
    const std::vector<uint8_t> a = encodeWhole(chirpNoise(3200, 9000, 300, 4));
    const std::vector<uint8_t> b = encodeWhole(chirpNoise(3200, 9000, 300, 5));
    EXPECT_EQ(a, encodeWhole(chirpNoise(3200, 9000, 300, 4)));
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(lavcG722Decode(both), decodeWhole(both));
}

TEST(G722, BasicOperatorsSaturate)
{
    struct {
        int16_t got, want;
    } rows16[] = {
        {g722Add(32767, 1), 32767},     {g722Sub(-32768, 1), -32768}, {g722Negate(-32768), 32767},
        {g722Shl(16384, 1), 32767},     {g722Shl(-16385, 1), -32768}, {g722Shl(5, -1), 2},
        {g722Shr(-5, 1), -3},           {g722Shr(3, -2), 12},         {g722Mult(-32768, -32768), 32767},
        {g722Mult(16384, 16384), 8192},
    };
    for (auto &r : rows16)
        EXPECT_EQ(r.want, r.got);
    EXPECT_EQ(INT32_MAX, g722LAdd(INT32_MAX, 1));
    EXPECT_EQ(INT32_MIN, g722LAdd(INT32_MIN, -1));
    EXPECT_EQ(-1, g722LShr(-1, 40));
    EXPECT_EQ(INT32_MAX, g722LShr(0x40000000, -2));
    EXPECT_EQ(64, g722LShr(16, -2));
}

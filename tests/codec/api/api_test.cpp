// The function interface: creation, encoding, destruction, refusals,
// processor information and version texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "memalloc.h"
#include "smcputopology.h"
#include "trov.h"

namespace {

// The ratio table holds two entries, for the gaps between three levels. With one level a null
// pointer goes in its place, so callers here pass 1 or 3. The last argument shrinks as levels
// grow: 60 for one level, 20 for three.
TrovHandle createCamera(int w, int h, int entropy, int levels)
{
    TrovEncoderParams params{};
    params.entropyMode = entropy;
    const int ratios[2] = {1, 2};
    return trovEncoderCreate(w, h, 1, 1, 4, 16, w > 800 ? 0 : 5, 9, 0, &params, 0, 1, 1, 15, levels,
                             levels > 1 ? ratios : nullptr, -1, 12, 60 / levels);
}

TrovHandle createShare(int w, int h)
{
    TrovEncoderParams params{};
    params.entropyMode = 1;
    return trovEncoderCreate(w, h, 1, 1, 1, 64, 0, 0, 0, &params, 0, 1, 1, 0, 1, nullptr, -1, 20, 1);
}

// Builds a planar 4:2:0 picture: a full-size luma plane, then two chroma planes of half the width
// and height, rounded up so that an odd size still gets its last column and row. 100 x 60 takes
// 6000 + 2 * 50 * 30 = 9000 bytes. The seed shifts the luma ramp, which wraps at 256.
std::vector<uint8_t> testPicture(int w, int h, int seed)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pic[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x * 3 + y * 2 + seed) & 255);
    // 128 is the zero point of both chroma planes, so the picture is plain grey.
    std::memset(pic.data() + static_cast<size_t>(w) * h, 128, 2 * static_cast<size_t>(cw) * ch);
    return pic;
}

// Decodes Annex-B data with libavcodec; the decoded size, or 0 x 0.
void decodedSize(const std::vector<uint8_t> &stream, int *w, int *h)
{
    *w = *h = 0;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *avctx = avcodec_alloc_context3(codec);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // av_new_packet adds the zeroed padding that libavcodec may read past the data, which the bare
    // vector does not have.
    if (avcodec_open2(avctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(stream.size())) == 0) {
        std::memcpy(pkt->data, stream.data(), stream.size());
        avcodec_send_packet(avctx, pkt);
        // The null packet starts draining. Without it the decoder may hold back the only picture
        // while it waits for more input, and the size would stay 0 x 0.
        avcodec_send_packet(avctx, nullptr);
        if (avcodec_receive_frame(avctx, frame) == 0) {
            *w = frame->width;
            *h = frame->height;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&avctx);
}

struct Size {
    int w, h;
};

} // namespace

TEST(EncoderInterface, CreateEncodeDestroyAtEverySystemSize)
{
    // Several sizes are not multiples of the 16-pixel macroblock: 1366 is 85 * 16 + 6, so 86
    // macroblocks are coded, 1376 pixels wide. The stream must carry cropping for the decoded size
    // to match exactly below.
    const Size sizes[] = {{160, 120}, {176, 144},  {320, 240},   {352, 288},  {640, 360}, {640, 480},
                          {800, 600}, {1280, 720}, {1920, 1080}, {1366, 768}, {100, 60}};
    for (const Size &s : sizes) {
        // Kind 0 is the camera with three levels and entropy mode 1, kind 1 the camera with one
        // level and entropy mode 0, kind 2 the share set-up.
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " kind " + std::to_string(kind));
            TrovHandle h = kind == 0   ? createCamera(s.w, s.h, 1, 3)
                           : kind == 1 ? createCamera(s.w, s.h, 0, 1)
                                       : createShare(s.w, s.h);
            ASSERT_NE(h, nullptr);
            // The vector is a temporary, so its pointer is good only until this statement ends.
            trovEncoderSetLayerQpOffsets(h, std::vector<int>{0, 0, 0}.data());
            const auto pic = testPicture(s.w, s.h, kind);
            // Twice the raw 4:2:0 size plus a fixed reserve, which matters most for small
            // pictures: 160 x 120 is 28800 bytes raw and gets 67600.
            std::vector<uint8_t> out(static_cast<size_t>(s.w) * s.h * 3 + 10000);
            const int *sizesList = nullptr;
            int total = 0;
            const uint8_t *recon = nullptr;
            const int rc = trovEncoderEncode(h, pic.data(), 34, 1, nullptr, 2, 960, 0, 0, out.data(), out.size(),
                                             &sizesList, &total, &recon);
            ASSERT_EQ(rc, 1);
            ASSERT_NE(sizesList, nullptr);
            ASSERT_NE(recon, nullptr);
            // The size list ends with a zero entry. A fresh decoder has to start from this output
            // alone, so it needs at least an SPS, a PPS and one slice, hence three units or more.
            int sum = 0, n = 0;
            while (sizesList[n])
                sum += sizesList[n++];
            EXPECT_EQ(sum, total);
            EXPECT_GE(n, 3);
            // Cuts off the unused tail so that the decoder sees only bytes the encoder reported.
            out.resize(total);
            int w = 0, hh = 0;
            decodedSize(out, &w, &hh);
            EXPECT_EQ(w, s.w);
            EXPECT_EQ(hh, s.h);
            const int *last = nullptr;
            trovGetLastNalInfo(h, &last);
            ASSERT_NE(last, nullptr);
            // In H.264, unit type 5 is a slice of an IDR picture and 1 a slice of a non-IDR one,
            // so the last unit must be picture data and not a parameter set.
            EXPECT_TRUE(last[0] == 5 || last[0] == 1);
            EXPECT_NE(trovGetCodingContext(h), nullptr);
            std::vector<uint8_t> sets(1000);
            const long setBytes = trovEncoderWriteParameterSets(h, sets.data(), sets.size());
            EXPECT_GT(setBytes, 8);
            trovEncoderDestroy(h);
        }
    }
}

TEST(EncoderInterface, EncodeRefusesATooSmallBuffer)
{
    TrovHandle h = createCamera(320, 240, 1, 3);
    ASSERT_NE(h, nullptr);
    const auto pic = testPicture(320, 240, 1);
    // The encoder is told of 32 bytes only; the other 32 keep the 0xEE fill and reveal a write
    // past the stated size. The total starts at -1 so that the 0 expected below must come from the
    // call.
    std::vector<uint8_t> out(64, 0xEE);
    const int *sizes = nullptr;
    int total = -1;
    const uint8_t *recon = nullptr;
    EXPECT_EQ(trovEncoderEncode(h, pic.data(), 30, 1, nullptr, 2, 960, 0, 0, out.data(), 32, &sizes, &total, &recon),
              -1);
    EXPECT_EQ(total, 0);
    for (size_t i = 32; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE);
    EXPECT_EQ(
        trovEncoderEncode(nullptr, pic.data(), 30, 1, nullptr, 2, 960, 0, 0, out.data(), 64, &sizes, &total, &recon),
        -1);
    trovEncoderDestroy(h);
    trovEncoderDestroy(nullptr);
}

TEST(EncoderInterface, RefusedParametersGiveANullHandle)
{
    TrovEncoderParams params{};
    const int ratios[2] = {1, 2};
    const int big[4] = {4, 4, 4, 4};
    struct Row {
        const char *name;
        int w, h, idr, refs, motion, yuv, levels;
        const int *ratios;
    };
    // The size rows isolate different limits. 544 * 16 by 64 is 544 x 4 = 2176 macroblocks, few in
    // number but very wide, while 4096 x 2400 is narrower yet has 256 * 150 = 38400. The other
    // rows keep 320 x 240 and spoil the setting they are named after.
    const Row rows[] = {
        {"zero_width", 0, 240, 1, 1, 4, 0, 1, nullptr},     {"negative_height", 320, -16, 1, 1, 4, 0, 1, nullptr},
        {"too_wide", 544 * 16, 64, 1, 1, 4, 0, 1, nullptr}, {"too_many_mbs", 4096, 2400, 1, 1, 4, 0, 1, nullptr},
        {"yuv_format_2", 320, 240, 1, 1, 4, 2, 1, nullptr}, {"six_levels", 320, 240, 1, 1, 4, 0, 6, nullptr},
        {"long_pattern", 320, 240, 1, 1, 4, 0, 5, big},     {"idr_mode_0", 320, 240, 0, 1, 4, 0, 1, nullptr},
        {"motion_7", 320, 240, 1, 1, 7, 0, 1, nullptr},     {"refs_13", 320, 240, 1, 13, 4, 0, 1, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(trovEncoderCreate(r.w, r.h, r.idr, r.refs, r.motion, 16, 5, 9, r.yuv, &params, 0, 1, 1, 0, r.levels,
                                    r.ratios, -1, 12, 0),
                  nullptr);
    }
    // Zero or negative levels fall back to one level.
    TrovHandle h = trovEncoderCreate(320, 240, 1, 1, 4, 16, 5, 9, 0, &params, 0, 1, 1, 0, 0, ratios, -1, 12, 0);
    EXPECT_NE(h, nullptr);
    trovEncoderDestroy(h);
}

TEST(EncoderInterface, OutOfMemoryFailsCleanly)
{
    // Any block above the limit fails: the instance block, the arena or the
    // decoder's scratch. Leak checking at exit covers the clean-up.
    for (size_t limit : {size_t(1000), size_t(300000), size_t(2000000)}) {
        SCOPED_TRACE(limit);
        trovMemPlanSetAllocLimit(limit);
        EXPECT_EQ(createCamera(1280, 720, 1, 3), nullptr);
        // Zero lifts the limit. It is not tied to a handle, so leaving it set would make creations
        // in later tests fail too.
        trovMemPlanSetAllocLimit(0);
    }
    trovMemPlanSetAllocLimit(1000);
    EXPECT_EQ(trovDecoderCreate(0), nullptr);
    trovMemPlanSetAllocLimit(0);
}

TEST(DecoderInterface, ParameterSetsAndGarbage)
{
    TrovHandle enc = createCamera(640, 480, 1, 3);
    ASSERT_NE(enc, nullptr);
    std::vector<uint8_t> sets(1000);
    const long n = trovEncoderWriteParameterSets(enc, sets.data(), sets.size());
    ASSERT_GT(n, 0);
    sets.resize(n);
    trovEncoderDestroy(enc);

    TrovHandle dec = trovDecoderCreate(0);
    ASSERT_NE(dec, nullptr);
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, type = 0;
    // The buffer holds the SPS followed by the PPS, and the result names the last unit handled.
    EXPECT_EQ(trovDecoderDecode(dec, sets.data(), static_cast<int>(sets.size()), &pic, &w, &h, &fmt, &type),
              TROV_DECODE_PPS);
    // The SPS alone.
    size_t spsLen = 4;
    // Starts behind the first four-byte start code and stops at the next run of three zero bytes.
    // H.264 escapes such runs inside a unit, so the first hit is the start code of the PPS. The
    // bound keeps the three reads inside the buffer.
    while (spsLen + 4 <= sets.size() && !(sets[spsLen] == 0 && sets[spsLen + 1] == 0 && sets[spsLen + 2] == 0))
        ++spsLen;
    EXPECT_EQ(trovDecoderDecode(dec, sets.data(), static_cast<int>(spsLen), &pic, &w, &h, &fmt, &type),
              TROV_DECODE_SPS);
    // The low five bits of the header byte give the unit type: 0x6E is type 14, a prefix unit.
    const uint8_t prefix[] = {0, 0, 0, 1, 0x6E, 0x40, 0x80, 0x00};
    EXPECT_EQ(trovDecoderDecode(dec, prefix, sizeof prefix, &pic, &w, &h, &fmt, &type), TROV_DECODE_PREFIX);
    // Type 7, an SPS, whose data runs out one byte after the profile and level fields, before the
    // required fields are complete.
    const uint8_t badSps[] = {0, 0, 0, 1, 0x67, 77, 0, 30, 0xFF};
    EXPECT_EQ(trovDecoderDecode(dec, badSps, sizeof badSps, &pic, &w, &h, &fmt, &type), TROV_DECODE_ERROR);
    // 0xE7 is the SPS header 0x67 with the top bit set, which H.264 requires to be zero.
    const uint8_t forbidden[] = {0, 0, 0, 1, 0xE7, 66, 0, 30};
    EXPECT_EQ(trovDecoderDecode(dec, forbidden, sizeof forbidden, &pic, &w, &h, &fmt, &type), TROV_DECODE_ERROR);
    EXPECT_EQ(trovDecoderDecode(dec, nullptr, 10, &pic, &w, &h, &fmt, &type), TROV_DECODE_ERROR);
    EXPECT_EQ(trovDecoderDecode(nullptr, sets.data(), 10, &pic, &w, &h, &fmt, &type), TROV_DECODE_ERROR);
    trovDecoderDestroy(dec);
    TrovHandle share = trovDecoderCreate(1);
    EXPECT_NE(share, nullptr);
    trovDecoderDestroy(share);
    trovDecoderDestroy(nullptr);
}

TEST(ProcessorInformation, CountsClockAndText)
{
    EXPECT_GE(trovGetLogicalProcessorCount(), 1);
    EXPECT_GE(trovGetCoreCount(), 1);
    EXPECT_LE(trovGetCoreCount(), trovGetLogicalProcessorCount());
    const double ghz = trovGetCpuFrequency();
    EXPECT_GE(ghz, 0.0);
    EXPECT_LT(ghz, 20.0); // GHz, not counts per second
    char text[64];
    trovGetCpuInfoString(text, sizeof text);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(std::string(text).rfind("CPU ", 0), 0u);
    char tiny[8];
    trovGetCpuInfoString(tiny, sizeof tiny);
    // A text too long for the buffer is cut to seven characters plus the terminator.
    EXPECT_EQ(std::strlen(tiny), sizeof tiny - 1);
    // Has no result to check; the call only has to return without touching the null buffer.
    trovGetCpuInfoString(nullptr, 10);
}

TEST(ProcessorInformation, CpuListAndCpuInfoParsing)
{
    EXPECT_EQ(smCountCpuList("0-3"), 4);
    // Ranges include both ends: 4 for 0-3, 1 for 8 and 2 for 10-11 make 7.
    EXPECT_EQ(smCountCpuList("0-3,8,10-11"), 7);
    EXPECT_EQ(smCountCpuList("5"), 1);
    EXPECT_EQ(smCountCpuList(""), 0);
    EXPECT_EQ(smCountCpuList("x"), 0);
    EXPECT_DOUBLE_EQ(smCpuInfoMHz("processor\t: 0\ncpu MHz\t\t: 2893.204\n"), 2893.204);
    EXPECT_EQ(smCpuInfoMHz("processor : 0\n"), 0.0);
}

TEST(VersionTexts, WrittenWithTheBufferSize)
{
    EXPECT_DOUBLE_EQ(trovGetVersionNumber(), 1.686);
    char buf[64];
    // The fill leaves no stray zero bytes, so the comparison below succeeds only if the call
    // writes its own terminator.
    std::memset(buf, 'z', sizeof buf);
    char *v = trovGetVersionString(buf, sizeof buf);
    // The text is placed 20 bytes into the buffer and the returned pointer leads to it, not to the
    // start. A buffer of exactly 20 bytes therefore has no room and gives null.
    ASSERT_EQ(v, buf + 20);
    EXPECT_STREQ(v, "1.686");
    EXPECT_EQ(trovGetVersionString(nullptr, 64), nullptr);
    EXPECT_EQ(trovGetVersionString(buf, 20), nullptr);
    trovGetInfoString(buf, sizeof buf);
    EXPECT_STREQ(buf, "TROV ver. 1.686");
    char *at = trovGetInfoStringAt(buf, sizeof buf);
    ASSERT_EQ(at, buf + 20);
    EXPECT_STREQ(at, "TROV ver. 1.686");
    // 24 bytes leave 4 behind the offset of 20: three characters and the terminator.
    char small[24];
    at = trovGetInfoStringAt(small, sizeof small);
    ASSERT_NE(at, nullptr);
    EXPECT_STREQ(at, "TRO");
    trovNoop();
}

// CAVLC skip runs of the P-slice loop on slices written here: a libx264
// P slice keeps its header and gets new slice data. A run that ends the
// slice, a coded macroblock followed by a trailing run, and a run split
// around a coded macroblock decode exactly as libavcodec decodes them (with
// a moving macroblock the skipped ones after it take predicted vectors); a
// run past the picture's end and data after its last macroblock fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "codec_context.h"
#include "nal_scan.h"
#include "nalu.h"
#include "parset.h"
#include "slice_dec.h"
#include "stream_decode.h"
#include "vlc_dec.h"

namespace {

constexpr int kW = 96, kH = 64, kMbs = (kW / 16) * (kH / 16);

std::string ue(unsigned v)
{
    const unsigned code = v + 1;
    int len = 0;
    while ((code >> (len + 1)) != 0)
        ++len;
    std::string s(static_cast<size_t>(len), '0');
    for (int b = len; b >= 0; --b)
        s += ((code >> b) & 1) ? '1' : '0';
    return s;
}

std::string se(int v) { return ue(v > 0 ? 2u * static_cast<unsigned>(v) - 1 : 2u * static_cast<unsigned>(-v)); }

struct Unit {
    size_t offset, size;
    int type, startCode;
};

std::vector<Unit> unitsOf(const std::vector<uint8_t> &s)
{
    std::vector<Unit> units;
    size_t at = 0;
    while (at < s.size()) {
        int type = 0, sc = 0, last = 0;
        const size_t n = nalNextUnit(s.data() + at, s.size() - at, &type, &sc, &last);
        if (n == 0)
            break;
        units.push_back({at, n, type, sc});
        at += n;
    }
    return units;
}

std::vector<uint8_t> rbspOf(const std::vector<uint8_t> &s, const Unit &u)
{
    std::vector<uint8_t> out(u.size + 64);
    const long n = trovEbspToRbsp(out.data(), out.size(), s.data() + u.offset + u.startCode + 1,
                                  u.size - static_cast<size_t>(u.startCode) - 1, TROV_RBSP_SLACK);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n) + TROV_RBSP_SLACK);
    return out;
}

class CavlcSkipRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::vector<uint8_t>> pictures;
        for (int t = 0; t < 2; ++t)
            pictures.push_back(pslice::movingPicture(kW, kH, t));
        stream_ =
            pslice::x264Stream("skipruns", pictures, kW, kH, "baseline", "bframes=0:weightp=0:ref=1:qp=26:keyint=60");
        ASSERT_FALSE(stream_.empty());
        // Parameter sets into a context, so the P slice's header can be
        // parsed to find where its slice data starts.
        std::unique_ptr<TrovContext> ctx(new TrovContext);
        for (const Unit &u : unitsOf(stream_)) {
            std::vector<uint8_t> r = rbspOf(stream_, u);
            TrovBitReader br;
            trovBitReaderInit(&br, r.data(), static_cast<int>(r.size() - TROV_RBSP_SLACK));
            if (u.type == 7) {
                ASSERT_EQ(trovProcessSps(ctx.get(), &br), 0);
            } else if (u.type == 8) {
                ASSERT_EQ(trovProcessPps(ctx.get(), &br), 0);
            }
            if (u.type == 1 && headerBits_.empty()) {
                TrovSliceHeader hdr;
                hdr.nal_ref_idc = (stream_[u.offset + u.startCode] >> 5) & 3;
                TrovPocState poc;
                TrovOpenPictureId open;
                ASSERT_GT(trovReadSliceHeader(&br, ctx->spsStore, ctx->ppsStore, &poc, &open, &hdr), 0);
                ASSERT_EQ(hdr.slice_type, TROV_SLICE_P);
                ASSERT_EQ(hdr.first_mb_in_slice, 0);
                refIdx_ = hdr.num_ref_idx_active > 1 ? "1" : ""; // ref_idx 0 (ue or te)
                for (uint32_t b = 0; b < br.position; ++b)
                    headerBits_ += ((r[b / 8] >> (7 - b % 8)) & 1) ? '1' : '0';
                nalHeader_ = stream_[u.offset + u.startCode];
                prefixEnd_ = u.offset;
            }
        }
        ASSERT_FALSE(headerBits_.empty());
    }

    // The stream up to the first P slice, then that slice with new data.
    std::vector<uint8_t> withSliceData(const std::string &data) const
    {
        std::string bits = headerBits_ + data + "1";
        while (bits.size() % 8)
            bits += '0';
        std::vector<uint8_t> rbsp(bits.size() / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1')
                rbsp[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        std::vector<uint8_t> out(stream_.begin(), stream_.begin() + static_cast<long>(prefixEnd_));
        const uint8_t start[5] = {0, 0, 0, 1, nalHeader_};
        out.insert(out.end(), start, start + 5);
        std::vector<uint8_t> ebsp(2 * rbsp.size() + 16);
        const long n = trovRbspToEbsp(ebsp.data(), ebsp.size(), rbsp.data(), rbsp.size());
        EXPECT_GT(n, 0);
        out.insert(out.end(), ebsp.begin(), ebsp.begin() + (n > 0 ? n : 0));
        return out;
    }

    // A P_L0_16x16 macroblock with mvd (x, y) and no residual.
    std::string movingMb(int x, int y) const { return ue(0) + refIdx_ + se(x) + se(y) + ue(0); }
    std::string zeroMotionMb() const { return movingMb(0, 0); }

    std::vector<uint8_t> stream_;
    std::string headerBits_;
    std::string refIdx_;
    uint8_t nalHeader_ = 0;
    size_t prefixEnd_ = 0;
};

TEST_F(CavlcSkipRuns, RunsDecodeAsLibavcodecDoes)
{
    const struct {
        const char *name;
        std::string data;
        bool copy; // every vector zero: the picture is its reference
    } cases[] = {
        {"one run over the picture", ue(kMbs), true},
        {"coded macroblock, then a trailing run", ue(0) + zeroMotionMb() + ue(kMbs - 1), true},
        {"run, coded macroblock, trailing run of 3", ue(kMbs - 4) + zeroMotionMb() + ue(3), true},
        {"coded macroblock last", ue(kMbs - 1) + zeroMotionMb(), true},
        {"moving macroblock, then skipped ones", ue(0) + movingMb(6, -3) + ue(kMbs - 1), false},
        {"moving macroblocks around runs", ue(2) + movingMb(-9, 5) + ue(4) + movingMb(13, 2) + ue(kMbs - 8), false},
        {"moving last macroblocks", ue(kMbs - 3) + movingMb(3, 3) + ue(0) + movingMb(-4, 1) + ue(1), false},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> stream = withSliceData(c.data);
        TestH264Decoder reference;
        reference.feed(stream.data(), stream.size());
        reference.finish();
        ASSERT_EQ(reference.errors, 0) << c.name;
        ASSERT_EQ(reference.pictures.size(), 2u) << c.name;
        const pslice::TrovDecodeResult r = pslice::decodeWithTrov(stream);
        EXPECT_EQ(r.failedUnits, 0) << c.name << ": " << r.firstError;
        ASSERT_EQ(r.pictures.size(), 2u) << c.name;
        EXPECT_TRUE(r.pictures[1] == reference.pictures[1].planes) << c.name;
        EXPECT_EQ(r.pictures[1] == r.pictures[0], c.copy) << c.name;
    }
}

TEST_F(CavlcSkipRuns, RunsBeyondThePictureFail)
{
    const struct {
        const char *name;
        std::string data;
    } cases[] = {
        {"run past the last macroblock", ue(kMbs + 1)},
        {"huge run", ue(1u << 20)},
        {"data after the last macroblock", ue(kMbs) + zeroMotionMb()},
        {"coded macroblock past the end", ue(kMbs - 1) + zeroMotionMb() + zeroMotionMb()},
    };
    for (const auto &c : cases) {
        const pslice::TrovDecodeResult r = pslice::decodeWithTrov(withSliceData(c.data));
        EXPECT_GT(r.failedUnits, 0) << c.name;
        // The damaged picture is not shown as a good one.
        EXPECT_LE(r.pictures.size(), 1u) << c.name;
    }
}

} // namespace

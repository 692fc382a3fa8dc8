// The CABAC engines: bit-exact round trips of long random bin runs (regular,
// bypass, terminate), carries through outstanding chunks, emulation
// prevention of the engine's bytes, the slice end, and the context
// initialisation.
#include <gtest/gtest.h>

#include "cabac_engine.h"
#include "entropy_fixture.h"

namespace {

enum Kind { REGULAR, BYPASS, TERMINATE };
struct Bin {
    Kind kind;
    int ctx;
    int value;
};

// A run of bins: regular bins on a few contexts whose values follow a
// skewed source (so the contexts adapt and both MPS and LPS paths run),
// bypass bins, and terminate bins 0, ended by a terminate 1.
std::vector<Bin> randomBins(std::mt19937 &rng, int count, double skew)
{
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Bin> bins;
    for (int i = 0; i < count; ++i) {
        double r = u(rng);
        if (r < 0.75) {
            int c = (int)(rng() % 8);
            double p1 = c < 4 ? skew : 1 - skew;
            bins.push_back({REGULAR, c, u(rng) < p1 ? 1 : 0});
        } else if (r < 0.97) {
            bins.push_back({BYPASS, 0, (int)(rng() & 1)});
        } else {
            bins.push_back({TERMINATE, 0, 0});
        }
    }
    bins.push_back({TERMINATE, 0, 1});
    return bins;
}

struct EncodeResult {
    WrittenBits out;
    int maxOutstanding = 0;
};

void encode(const std::vector<Bin> &bins, int qp, EncodeResult *r, int headerBits = 0)
{
    TrovCabacContext ctx[8];
    for (int i = 0; i < 8; ++i)
        trovCabacInitContext(qp, &ctx[i], (i * 7) % 40 - 20, 40 + i * 5);
    // Some header bits before the engine, as a slice header would leave.
    if (headerBits)
        trovPutBits(0, headerBits, &r->out.bw);
    TrovCabacEncoder e;
    trovCabacStartSliceWriter(&e, &r->out.bw);
    for (const Bin &b : bins) {
        switch (b.kind) {
        case REGULAR: trovCabacEncodeBin(&e, b.value, &ctx[b.ctx]); break;
        case BYPASS: trovCabacEncodeBypass(&e, b.value); break;
        case TERMINATE: trovCabacEncodeTerminate(&e, b.value); break;
        }
        r->maxOutstanding = std::max(r->maxOutstanding, e.outstanding);
    }
    trovCabacFinishSlice(&e);
}

// The reader stands right behind the stop bit; only alignment zeros follow
// it, up to the end of the RBSP.
void expectAtStopBit(const TrovBitReader &br)
{
    ASSERT_GT(br.position, 0u);
    ASSERT_EQ((int)((br.position + 7) / 8), br.length);
    auto bit = [&](uint32_t i) { return (br.data[i / 8] >> (7 - i % 8)) & 1; };
    EXPECT_EQ(bit(br.position - 1), 1) << "stop bit";
    for (uint32_t i = br.position; i < 8u * br.length; ++i)
        EXPECT_EQ(bit(i), 0) << "alignment bit " << i;
}

void decodeAndCompare(const std::vector<Bin> &bins, int qp, WrittenBits *w, int headerBits = 0)
{
    // The decoder's state bytes from the same (m, n) as the encoder's contexts.
    TrovCabacStateDec ctx[8];
    for (int i = 0; i < 8; ++i)
        ctx[i] = trovCabacInitStateDec(qp, (i * 7) % 40 - 20, 40 + i * 5);
    TrovBitReader br;
    w->rbsp(&br);
    br.position = headerBits;
    TrovCabacDecoder d;
    ASSERT_EQ(trovCabacStartSliceReader(&d, &br), 0);
    for (size_t i = 0; i < bins.size(); ++i) {
        const Bin &b = bins[i];
        int v = b.kind == REGULAR  ? trovCabacDecodeBin(&d, &ctx[b.ctx])
                : b.kind == BYPASS ? trovCabacDecodeBypass(&d)
                                   : trovCabacDecodeTerminate(&d);
        ASSERT_EQ(v, b.value) << "bin " << i;
    }
    trovCabacFinishSliceDec(&d);
    EXPECT_EQ(d.failed, 0);
    expectAtStopBit(br);
}

TEST(CabacEngine, LongRandomRunsRoundTripBitExact)
{
    std::mt19937 rng(3);
    for (double skew : {0.5, 0.8, 0.97, 0.999})
        for (int qp : {0, 26, 51})
            for (int header : {0, 3, 8}) {
                auto bins = randomBins(rng, 20000, skew);
                EncodeResult r;
                encode(bins, qp, &r, header);
                decodeAndCompare(bins, qp, &r.out, header);
            }
}

TEST(CabacEngine, ShortRunsEndOnAByteWithTheStopBit)
{
    // Every length from 0 to 200 bins exercises each finishing case.
    std::mt19937 rng(5);
    for (int n = 0; n <= 200; ++n) {
        auto bins = randomBins(rng, n, 0.9);
        EncodeResult r;
        encode(bins, 30, &r);
        decodeAndCompare(bins, 30, &r.out);
    }
}

TEST(CabacEngine, CarriesThroughOutstandingChunks)
{
    // Equiprobable bypass bins produce a 0xFFFF chunk about once in 65536
    // chunks; random runs are coded until some have waited as outstanding
    // chunks (and been resolved by a carry or released), and each decodes.
    std::mt19937 rng(9);
    int seen = 0;
    for (int round = 0; round < 400 && seen < 2; ++round) {
        std::vector<Bin> bins;
        for (int i = 0; i < 50000; ++i)
            bins.push_back({BYPASS, 0, (int)(rng() & 1)});
        bins.push_back({TERMINATE, 0, 1});
        EncodeResult r;
        encode(bins, 26, &r);
        seen += r.maxOutstanding > 0;
        if (r.maxOutstanding > 0)
            decodeAndCompare(bins, 26, &r.out);
    }
    EXPECT_GT(seen, 0);
}

TEST(CabacEngine, OutputHasEmulationPrevention)
{
    // All-MPS runs on a certain context produce long zero runs in the code.
    std::vector<Bin> bins;
    for (int i = 0; i < 30000; ++i)
        bins.push_back({REGULAR, 7, 0});
    bins.push_back({TERMINATE, 0, 1});
    EncodeResult r;
    encode(bins, 51, &r);
    auto bytes = r.out.ebsp();
    int prevented = 0;
    for (size_t i = 2; i < bytes.size(); ++i) {
        ASSERT_FALSE(bytes[i - 2] == 0 && bytes[i - 1] == 0 && bytes[i] <= 3 && bytes[i] != 3 ? true : false)
            << "00 00 0x at " << i;
        prevented += bytes[i - 2] == 0 && bytes[i - 1] == 0 && bytes[i] == 3;
    }
    EXPECT_GT(prevented, 0);
    decodeAndCompare(bins, 51, &r.out);
}

TEST(CabacEngine, DecoderFailsWhenTheSliceRunsOut)
{
    // A few bytes of data: reading on past them marks the engine failed.
    std::vector<uint8_t> data = {0x12, 0x34, 0x56, 0, 0, 0, 0, 0};
    TrovBitReader br;
    trovBitReaderInit(&br, data.data(), 3);
    TrovCabacDecoder d;
    ASSERT_EQ(trovCabacStartSliceReader(&d, &br), 0);
    for (int i = 0; i < 200 && !d.failed; ++i)
        trovCabacDecodeBypass(&d);
    EXPECT_EQ(d.failed, 1);
    // An RBSP too short for the engine's first bits.
    TrovBitReader tiny;
    trovBitReaderInit(&tiny, data.data(), 1);
    EXPECT_EQ(trovCabacStartSliceReader(&d, &tiny), -1);
}

TEST(CabacInit, KnownStates)
{
    struct Row {
        int isI, idc, ctxIdx, qp, pState, mps;
    };
    const Row rows[] = {
        // ctxIdx 0 (20, -15): pre = ((20 x QP) >> 4) - 15.
        {1, 0, 0, 26, 46, 0},
        {1, 0, 0, 0, 62, 0},
        {1, 0, 0, 51, 15, 0},
        // ctxIdx 60 (0, 41) in every slice type.
        {1, 0, 60, 30, 22, 0},
        {0, 2, 60, 10, 22, 0},
        // ctxIdx 64 in I slices (-9, 83) at QP 51: (-459 >> 4) + 83 = 54.
        {1, 0, 64, 51, 9, 0},
        // ctxIdx 11 in P slices, idc 0 (23, 33) at QP 26: 37 + 33 = 70.
        {0, 0, 11, 26, 6, 1},
        // ctxIdx 11, idc 2 (29, 16) at QP 0 and 51: 16, and 92 + 16 = 108.
        {0, 2, 11, 0, 47, 0},
        {0, 2, 11, 51, 44, 1},
        // Clipped to 126: ctxIdx 27 idc 2 (54, 0) at QP 51: 172 -> 126.
        {0, 2, 27, 51, 62, 1},
        // ctxIdx 11, idc 1 (22, 25) at QP 26: 35 + 25 = 60.
        {0, 1, 11, 26, 3, 0},
        // An I slice ignores cabac_init_idc.
        {1, 2, 0, 26, 46, 0},
    };
    for (const Row &r : rows) {
        TrovCabacContext ctx[TROV_CABAC_CONTEXT_COUNT];
        ASSERT_EQ(trovCabacInitContextArray(ctx, r.isI, r.idc, r.qp), 0);
        EXPECT_EQ(ctx[r.ctxIdx].pStateIdx, r.pState) << "ctx " << r.ctxIdx << " qp " << r.qp;
        EXPECT_EQ(ctx[r.ctxIdx].valMPS, r.mps) << "ctx " << r.ctxIdx << " qp " << r.qp;
        // The decoder's byte: pStateIdx << 1 | valMPS.
        TrovCabacStateDec states[TROV_CABAC_CONTEXT_COUNT];
        ASSERT_EQ(trovCabacInitStateArrayDec(states, r.isI, r.idc, r.qp), 0);
        EXPECT_EQ(states[r.ctxIdx], r.pState << 1 | r.mps) << "ctx " << r.ctxIdx << " qp " << r.qp;
    }
    TrovCabacStateDec states[TROV_CABAC_CONTEXT_COUNT];
    EXPECT_EQ(trovCabacInitStateArrayDec(states, 0, 3, 26), -1);
    TrovCabacContext ctx[TROV_CABAC_CONTEXT_COUNT];
    EXPECT_EQ(trovCabacInitContextArray(ctx, 0, 3, 26), -1);
    EXPECT_EQ(trovCabacInitContextArray(ctx, 0, 1, 26), 0);
    EXPECT_EQ(trovCabacInitContextArray(ctx, 1, 1, 26), 0); // I slices ignore the idc
}

TEST(CabacInit, EveryUsedContextHasValues)
{
    // The frame-coding ranges hold no (0, 0) pair except 276, the end-of-slice
    // context that is never adapted.
    EXPECT_NE(trovCabacInitTable(0, 1), nullptr);
    for (int s : {0, 1, 3}) {
        const TrovCabacMnTable *t = trovCabacInitTable(s == 0, s == 0 ? 0 : s - 1);
        ASSERT_NE(t, nullptr);
        int empty = 0;
        for (int i = 0; i < TROV_CABAC_CONTEXT_COUNT; ++i) {
            const bool used = (i <= 275 && (s > 0 || i < 11 || i >= 60)) || (i >= 399 && i <= 435);
            if (used && (*t)[i][0] == 0 && (*t)[i][1] == 0)
                ++empty;
        }
        EXPECT_EQ(empty, 0) << "table " << s;
    }
}

} // namespace

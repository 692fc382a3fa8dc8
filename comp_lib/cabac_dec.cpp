// CABAC readers of the TROV decoder's macroblock-layer elements.
#include <cstdlib>
#include <cstring>

#include "cabac_ctxinc.h"
#include "cabac_syntax.h"
#include "vlc_dec.h"

namespace {

inline TrovCabacDecoder *dec(TrovCodingContext *cc) { return &cc->cabacDecoder; }
inline TrovCabacStateDec *ctx(TrovCodingContext *cc, int idx) { return &cc->cabacStatesDec[idx]; }
// Every bin in line: a call per bin costs about as much as the bin.
#if defined(__GNUC__)
#define TROV_ENGINE_INLINE inline __attribute__((always_inline))
#else
#define TROV_ENGINE_INLINE inline
#endif

// The decoding engine held in plain locals for the residual loops, where
// most of a picture's bins are read: the compiler keeps range, value and
// bitsLeft in registers, and the slice's engine is only touched when the
// window needs the slow refill and when the block is done. The arithmetic is
// trovCabacDecodeBin's and trovCabacDecodeBypass's, bin for bin.
struct RegisterEngine {
    TrovCabacDecoder *home;
    uint32_t range;
    uint64_t value;
    int bitsLeft;

    explicit RegisterEngine(TrovCabacDecoder *d) : home(d), range(d->range), value(d->value), bitsLeft(d->bitsLeft) { }

    void store() const
    {
        home->range = range;
        home->value = value;
        home->bitsLeft = bitsLeft;
    }
    void load()
    {
        range = home->range;
        value = home->value;
        bitsLeft = home->bitsLeft;
    }

    TROV_ENGINE_INLINE void refill()
    {
        if (bitsLeft > 0)
            return;
        TrovBitReader *br = home->reader;
        if (trovCabacRefillWord(br->data, br->length, &br->position, &value, &bitsLeft))
            return;
        store();
        trovCabacRefillSlow(home);
        load();
    }

    // Without a branch on the decoded symbol: significance bins are close
    // to coin flips, so a mispredicted branch per bin would cost more than
    // computing both outcomes. The context's state byte comes in and goes
    // out through state, so a run of bins on one context keeps it in a
    // register.
    TROV_ENGINE_INLINE int decide(uint32_t &state)
    {
        const uint32_t rLps = trovCabacDecRangeLps(range, state);
        const uint32_t rMps = range - rLps;
        const uint64_t scaled = static_cast<uint64_t>(rMps) << bitsLeft;
        const uint32_t lps = value >= scaled ? 1u : 0u;
        value -= scaled & (uint64_t(0) - lps);
        const uint32_t r = lps ? rLps : rMps;
        const uint32_t symbol = (state & 1) ^ lps;
        state = trovCabacDecTables.next[state | lps << 7];
        // r is 2..510: the shift that brings it to 256 or above (0 for an MPS
        // that needs no renormalisation).
        const int shift = __builtin_clz(r) - 23;
        range = r << shift;
        bitsLeft -= shift;
        refill();
        return (int)symbol;
    }

    TROV_ENGINE_INLINE int bin(TrovCabacStateDec *ctx)
    {
        uint32_t state = *ctx;
        const int symbol = decide(state);
        *ctx = (TrovCabacStateDec)state;
        return symbol;
    }

    // The unary part of a level: bins of one context while they are 1, at
    // most limit of them; the count of 1s. The context is written back once,
    // not after every bin (large levels are long runs on it).
    TROV_ENGINE_INLINE int ones(TrovCabacStateDec *ctx, int limit)
    {
        uint32_t state = *ctx;
        int count = 0;
        while (count < limit && decide(state))
            ++count;
        *ctx = (TrovCabacStateDec)state;
        return count;
    }

    // Sign bits are as good as random: no branch on them either.
    TROV_ENGINE_INLINE int bypass()
    {
        --bitsLeft;
        refill();
        const uint64_t scaled = static_cast<uint64_t>(range) << bitsLeft;
        const uint32_t b = value >= scaled ? 1u : 0u;
        value -= scaled & (uint64_t(0) - b);
        return (int)b;
    }
};

inline int bin(TrovCodingContext *cc, int idx) { return trovCabacDecodeBin(dec(cc), ctx(cc, idx)); }

int fail(TrovCodingContext *cc, const char *text)
{
    dec(cc)->failed = 1;
    TROV_REPORT_ERROR(text, 440);
    return -1;
}

// The Intra_16x16 part after bin 0 = 1: 1..24, or 25 for I_PCM.
int readIntra16x16Bins(TrovCodingContext *cc, int offset, bool pSuffix)
{
    TrovCabacDecoder *d = dec(cc);
    if (trovCabacDecodeTerminate(d))
        return 25;
    int luma, chroma, mode;
    if (!pSuffix) {
        luma = bin(cc, offset + 3);
        chroma = bin(cc, offset + 4);
        if (chroma)
            chroma += bin(cc, offset + 5);
        mode = bin(cc, offset + 6) << 1;
        mode |= bin(cc, offset + 7);
    } else {
        luma = bin(cc, offset + 1);
        chroma = bin(cc, offset + 2);
        if (chroma)
            chroma += bin(cc, offset + 2);
        mode = bin(cc, offset + 3) << 1;
        mode |= bin(cc, offset + 3);
    }
    return 1 + mode + 4 * chroma + 12 * luma;
}

} // namespace

int trovDecodeUnary_CABAC(TrovCabacDecoder *d, TrovCabacStateDec *first, TrovCabacStateDec *rest, int maxValue)
{
    if (!trovCabacDecodeBin(d, first))
        return 0;
    int value = 1;
    while (trovCabacDecodeBin(d, rest)) {
        if (++value > maxValue || d->failed) {
            d->failed = 1;
            return -1;
        }
    }
    return value;
}

int trovDecodeTruncatedUnary_CABAC(TrovCabacDecoder *d, TrovCabacStateDec *first, TrovCabacStateDec *rest, int cMax)
{
    int value = 0;
    while (value < cMax && trovCabacDecodeBin(d, value == 0 ? first : rest))
        ++value;
    return value;
}

int64_t trovDecodeExpGolombBypass(TrovCabacDecoder *d, int k)
{
    int64_t value = 0;
    const int kMax = k + TROV_CABAC_MAX_EG_K;
    while (trovCabacDecodeBypass(d)) {
        value += int64_t(1) << k;
        if (++k > kMax || d->failed) {
            d->failed = 1;
            TROV_REPORT_ERROR("CABAC: Exp-Golomb suffix too long\n", 440);
            return -1;
        }
    }
    while (k--)
        value += int64_t(trovCabacDecodeBypass(d)) << k;
    return value;
}

int trovReadSkipFlag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    const int skipped = bin(cc, TROV_CTX_SKIP_P + trovCabacCtxIncSkip(cc, mb));
    if (skipped)
        trovCabacSetSkippedMb(cc, mb);
    return skipped;
}

int trovReadMbType_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    trovCabacResetMbState(mb);
    mb->cabacFlags = 0;
    if (cc->sliceType == TROV_SLICE_I) {
        if (!bin(cc, TROV_CTX_MB_TYPE_I + trovCabacCtxIncMbTypeI(cc, mb)))
            return 0;
        return readIntra16x16Bins(cc, TROV_CTX_MB_TYPE_I, false);
    }
    const int p = TROV_CTX_MB_TYPE_P_PREFIX;
    if (!bin(cc, p)) {
        const int b1 = bin(cc, p + 1);
        const int b2 = bin(cc, p + (b1 ? 3 : 2));
        if (!b1)
            return b2 ? 4 : 1; // P_8x8 : P_L0_16x16
        return b2 ? 2 : 3; // P_L0_L0_16x8 : P_L0_L0_8x16
    }
    const int s = TROV_CTX_MB_TYPE_P_SUFFIX;
    if (!bin(cc, s))
        return 6;
    return 6 + readIntra16x16Bins(cc, s, true); // 7..30, 31 for I_PCM
}

int trovReadSubMbType_CABAC(TrovCodingContext *cc)
{
    const int c = TROV_CTX_SUB_MB_TYPE_P;
    if (bin(cc, c))
        return 0;
    if (!bin(cc, c + 1))
        return 1;
    return bin(cc, c + 2) ? 2 : 3;
}

int trovReadRefIdx_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int w4, int h4)
{
    const int c = TROV_CTX_REF_IDX;
    int refIdx = 0;
    if (bin(cc, c + trovCabacCtxIncRefIdx(cc, mb, blockX, blockY))) {
        refIdx = 1;
        while (bin(cc, c + (refIdx == 1 ? 4 : 5))) {
            if (++refIdx > TROV_CABAC_MAX_REF_IDX)
                return fail(cc, "CABAC: ref_idx too large\n");
        }
    }
    if (dec(cc)->failed)
        return -1;
    if (int32_t *const refs = cc->refIndices) {
        // Held in locals: the stores through refs could otherwise alias the
        // context's fields and force reloads.
        const int rows = cc->blockRows;
        int32_t *column = refs + static_cast<long>(4 * mb->mbX + blockX) * rows + 4 * mb->mbY + blockY;
        for (int x = 0; x < w4; ++x, column += rows)
            for (int y = 0; y < h4; ++y)
                column[y] = refIdx;
    }
    return refIdx;
}

int trovReadMvd_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int w4, int h4, int32_t *mvdX,
                      int32_t *mvdY)
{
    int32_t out[2];
    uint16_t stored[2];
    int sums[2];
    trovCabacAbsMvdSums(cc, mb, blockX, blockY, sums);
    // Both components on one engine held in locals (the context stores
    // would otherwise force the engine's fields to be reloaded after every
    // bin); the slice's engine is written back around the rare Exp-Golomb
    // suffix and at the end.
    TrovCabacStateDec *const contexts = cc->cabacStatesDec;
    RegisterEngine engine(dec(cc));
    for (int comp = 0; comp < 2; ++comp) {
        TrovCabacStateDec *const base = contexts + (comp ? TROV_CTX_MVD_Y : TROV_CTX_MVD_X);
        const int sum = sums[comp];
        const int inc0 = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
        int a = 0;
        while (a < 9 && engine.bin(a == 0 ? base + inc0 : base + (a + 2 < 6 ? a + 2 : 6)))
            ++a;
        if (a == 9) {
            engine.store();
            const int64_t suffix = trovDecodeExpGolombBypass(dec(cc), 3);
            if (suffix < 0)
                return -1;
            if (suffix > 1 << 16)
                return fail(cc, "CABAC: mvd out of range\n");
            engine.load();
            a += (int)suffix;
        }
        int v = a;
        if (a != 0 && engine.bypass())
            v = -a;
        out[comp] = v;
        stored[comp] = (uint16_t)(a > 65535 ? 65535 : a);
    }
    engine.store();
    // Both components of every block of the partition, a row of blocks in
    // one fixed-size store (w4 is 1, 2 or 4).
    uint16_t row[4][2];
    for (auto &r : row) {
        r[0] = stored[0];
        r[1] = stored[1];
    }
    for (int y = 0; y < h4; ++y) {
        uint16_t(*const at)[2] = mb->absMvd + blockX + 4 * (blockY + y);
        if (w4 == 4)
            std::memcpy(at, row, sizeof row);
        else if (w4 == 2)
            std::memcpy(at, row, 2 * sizeof row[0]);
        else
            std::memcpy(at, row, sizeof row[0]);
    }
    *mvdX = out[0];
    *mvdY = out[1];
    return dec(cc)->failed ? -1 : 0;
}

int trovReadIntraPredMode_CABAC(TrovCodingContext *cc)
{
    // Sixteen of these in every Intra 4x4 macroblock: the engine in locals.
    RegisterEngine engine(dec(cc));
    int rem = -1;
    if (!engine.bin(ctx(cc, TROV_CTX_PREV_INTRA_PRED))) {
        TrovCabacStateDec *const c = ctx(cc, TROV_CTX_REM_INTRA_PRED);
        rem = engine.bin(c);
        rem |= engine.bin(c) << 1;
        rem |= engine.bin(c) << 2;
    }
    engine.store();
    return rem;
}

int trovReadChromaPredMode_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    const int c0 = TROV_CTX_CHROMA_PRED + trovCabacCtxIncChromaPredMode(cc, mb);
    return trovDecodeTruncatedUnary_CABAC(dec(cc), ctx(cc, c0), ctx(cc, TROV_CTX_CHROMA_PRED + 3), 3);
}

int trovReadCodedBlockPattern_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    // The neighbours read once: every bin stores a context byte, after
    // which their records would be read again.
    const TrovCabacCbpNeighbours n = trovCabacCbpNeighbours(cc, mb);
    TrovCabacDecoder *const d = dec(cc);
    int cbp = 0;
    for (int b8 = 0; b8 < 4; ++b8)
        cbp |= trovCabacDecodeBin(d, ctx(cc, TROV_CTX_CBP_LUMA + trovCabacCbpLumaInc(n, b8, cbp))) << b8;
    int chroma = trovCabacDecodeBin(d, ctx(cc, TROV_CTX_CBP_CHROMA + trovCabacCbpChromaInc(n, 0)));
    if (chroma)
        chroma += trovCabacDecodeBin(d, ctx(cc, TROV_CTX_CBP_CHROMA + trovCabacCbpChromaInc(n, 1)));
    cbp |= chroma << 4;
    if (cbp == 0 && mb->mbType != TROV_MB_I16x16)
        cc->prevMbQpDeltaNonZero = 0;
    return cbp;
}

int trovReadQpDelta_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int *out)
{
    const int c = TROV_CTX_QP_DELTA;
    int k = 0;
    if (bin(cc, c + (cc->prevMbQpDeltaNonZero ? 1 : 0))) {
        k = 1;
        while (bin(cc, c + (k == 1 ? 2 : 3))) {
            if (++k > TROV_CABAC_MAX_QP_DELTA_CODE)
                return fail(cc, "CABAC: mb_qp_delta out of range\n");
        }
    }
    const int v = (k & 1) ? (k + 1) / 2 : -(k / 2);
    if (v < -26 || v > 25)
        return fail(cc, "CABAC: mb_qp_delta out of range\n");
    if (dec(cc)->failed)
        return -1;
    cc->prevMbQpDeltaNonZero = v != 0;
    if (v != 0)
        mb->cabacFlags |= 2;
    mb->mbQpDelta = v;
    *out = v;
    return 0;
}

int trovReadTransform8x8Flag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    return bin(cc, TROV_CTX_TRANSFORM_8x8 + trovCabacCtxIncTransform8x8(cc, mb));
}

int trovReadEndOfSlice_CABAC(TrovCodingContext *cc)
{
    const int end = trovCabacDecodeTerminate(dec(cc));
    if (end)
        trovCabacFinishSliceDec(dec(cc));
    return end;
}

namespace {


// Context increments of significant_coeff_flag / last_significant_coeff_flag
// by scan position for the 4x4-sized block types: one context per position,
// chroma DC sharing its last context from position 2 on.
constexpr uint8_t kIdentityInc[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kChromaDcInc[4] = {0, 1, 2, 2};

// coeff_abs_level_minus1 context selection as a small state machine: the
// state stands for (numDecodAbsLevelGt1, numDecodAbsLevelEq1) saturated.
// States 0..3: no level above 1 yet and 0, 1, 2, 3+ levels equal to 1;
// states 4..7: 1, 2, 3, 4+ levels above 1.
constexpr uint8_t kAbsFirstInc[8] = {1, 2, 3, 4, 0, 0, 0, 0};
constexpr uint8_t kAbsRestInc[2][8] = {
    {5, 5, 5, 5, 6, 7, 8, 9}, // every block type but chroma DC
    {5, 5, 5, 5, 6, 7, 8, 8}, // chroma DC: numDecodAbsLevelGt1 capped at 3
};
constexpr uint8_t kAbsNextState[2][8] = {
    {1, 2, 3, 3, 4, 5, 6, 7}, // after a level of 1
    {4, 4, 4, 4, 5, 6, 7, 7}, // after a level above 1
};

} // namespace

namespace {

// The significance map and the levels of a block of type Type whose
// coded_block_flag is 1, on the caller's engine: the count of levels, or -1.
// Every table and context base of the type is a constant of its own copy of
// the loop, so the per-block setup (most blocks hold one or two levels, or
// none) folds away.
template<TrovCabacBlockType Type>
TROV_ENGINE_INLINE int readCodedBlock(TrovCodingContext *cc, RegisterEngine &engine, int16_t *levels,
                                      uint8_t *positions)
{
    TrovCabacStateDec *const contexts = cc->cabacStatesDec;
    constexpr bool k8x8 = Type == TROV_CABAC_LUMA_8x8;
    constexpr int lastPosition =
        k8x8 ? 63
             : (Type == TROV_CABAC_CHROMA_DC ? 3
                                             : (Type == TROV_CABAC_I16_AC || Type == TROV_CABAC_CHROMA_AC ? 14 : 15));
    TrovCabacStateDec *const sig =
        contexts + (k8x8 ? TROV_CTX_SIGNIFICANT_8x8 : TROV_CTX_SIGNIFICANT + trovCabacSigCatOffset[k8x8 ? 0 : Type]);
    TrovCabacStateDec *const last =
        contexts + (k8x8 ? TROV_CTX_LAST_8x8 : TROV_CTX_LAST + trovCabacSigCatOffset[k8x8 ? 0 : Type]);
    const uint8_t *const sigInc = k8x8                           ? trovCabacSig8x8Inc
                                  : Type == TROV_CABAC_CHROMA_DC ? kChromaDcInc
                                                                 : kIdentityInc;
    const uint8_t *const lastInc = k8x8 ? trovCabacLast8x8Inc : sigInc;
    int n = 0;
    int i = 0;
    for (; i < lastPosition; ++i) {
        if (!engine.bin(sig + sigInc[i]))
            continue;
        positions[n++] = (uint8_t)i;
        if (engine.bin(last + lastInc[i]))
            break;
    }
    if (i == lastPosition)
        positions[n++] = (uint8_t)lastPosition;

    TrovCabacStateDec *const abs = contexts + trovCabacAbsBase(Type);
    const uint8_t *const restInc = kAbsRestInc[Type == TROV_CABAC_CHROMA_DC ? 1 : 0];
    int state = 0;
    for (int k = n - 1; k >= 0; --k) {
        int value = 0;
        if (engine.bin(abs + kAbsFirstInc[state])) {
            value = 1 + engine.ones(abs + restInc[state], 13);
            if (value == 14) {
                engine.store();
                const int64_t suffix = trovDecodeExpGolombBypass(dec(cc), 0);
                if (suffix < 0)
                    return -1;
                if (suffix > 32767 - 15)
                    return fail(cc, "CABAC: level out of range\n");
                engine.load();
                value += (int)suffix;
            }
        }
        const int a = value + 1;
        levels[k] = (int16_t)(engine.bypass() ? -a : a);
        state = kAbsNextState[value != 0][state];
    }
    return n;
}

// One residual block of block type Type: its coded_block_flag (8x8 blocks
// have none: coded whenever read), on the same engine as the block (the
// flag is close to a coin flip), then the block.
template<TrovCabacBlockType Type>
int readResidual(TrovCodingContext *cc, TrovMacroblock *mb, int plane, int blockX, int blockY, int16_t *levels,
                 uint8_t *positions)
{
    if (Type == TROV_CABAC_CHROMA_DC && cc->yuv444)
        return fail(cc, "CABAC: 4:4:4 chroma is not supported\n");
    const uint32_t bit = trovCabacCodedBlockBit(Type, plane, blockX, blockY);
    RegisterEngine engine(dec(cc));
    if (Type != TROV_CABAC_LUMA_8x8) {
        const TrovCabacCbfNeighbours nb{cc->cabacCbfLeftDec, cc->cabacCbfTopDec};
        const int inc =
            trovCabacCbfInc(nb, mb->codedBlockFlags, Type, trovCabacCbfBitIndex(Type, plane, blockX, blockY));
        TrovCabacStateDec *const flag = cc->cabacStatesDec + TROV_CTX_CODED_BLOCK_FLAG + trovCabacCbfCatOffset[Type];
        if (!engine.bin(flag + inc)) {
            engine.store();
            return dec(cc)->failed ? -1 : 0;
        }
    }
    mb->codedBlockFlags |= bit;
    const int n = readCodedBlock<Type>(cc, engine, levels, positions);
    if (n < 0)
        return -1;
    engine.store();
    return dec(cc)->failed ? -1 : n;
}

} // namespace

int trovReadChromaDc420_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int16_t (*levels)[4], uint8_t (*positions)[4],
                              int counts[2])
{
    if (cc->yuv444)
        return fail(cc, "CABAC: 4:4:4 chroma is not supported\n");
    // Both flags' increments first: they depend on the neighbours alone.
    const TrovCabacCbfNeighbours nb{cc->cabacCbfLeftDec, cc->cabacCbfTopDec};
    const int inc[2] = {trovCabacCbfInc(nb, 0, TROV_CABAC_CHROMA_DC, 25),
                        trovCabacCbfInc(nb, 0, TROV_CABAC_CHROMA_DC, 26)};
    TrovCabacStateDec *const flag =
        cc->cabacStatesDec + TROV_CTX_CODED_BLOCK_FLAG + trovCabacCbfCatOffset[TROV_CABAC_CHROMA_DC];
    RegisterEngine engine(dec(cc));
    for (int p = 0; p < 2; ++p) {
        counts[p] = 0;
        if (!engine.bin(flag + inc[p]))
            continue;
        mb->codedBlockFlags |= trovCabacCodedBlockBit(TROV_CABAC_CHROMA_DC, 1 + p, 0, 0);
        const int n = readCodedBlock<TROV_CABAC_CHROMA_DC>(cc, engine, levels[p], positions[p]);
        if (n < 0)
            return -1;
        counts[p] = n;
    }
    engine.store();
    return dec(cc)->failed ? -1 : 0;
}

const TrovCabacResidualReader trovCabacResidualReaders[6] = {
    readResidual<TROV_CABAC_I16_DC>,    readResidual<TROV_CABAC_I16_AC>,    readResidual<TROV_CABAC_LUMA_4x4>,
    readResidual<TROV_CABAC_CHROMA_DC>, readResidual<TROV_CABAC_CHROMA_AC>, readResidual<TROV_CABAC_LUMA_8x8>,
};

int trovRefuseResidualType_CABAC(TrovCodingContext *cc) { return fail(cc, "CABAC: unknown residual block type\n"); }

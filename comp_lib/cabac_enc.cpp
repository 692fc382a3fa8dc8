// CABAC writers of the TROV encoder's macroblock-layer elements.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "bit_writer.h"
#include "cabac_ctxinc.h"
#include "cabac_syntax.h"

namespace {

inline TrovCabacEncoder *enc(TrovCodingContext *cc) { return &cc->cabacEncoder; }
inline TrovCabacContext *ctx(TrovCodingContext *cc, int idx) { return &cc->cabacContexts[idx]; }

// The Intra_16x16 / I_PCM part of an I-slice mb_type or of a P-slice intra
// suffix; bin 0 has been written.
void writeIntra16x16Bins(TrovCodingContext *cc, int value, int offset, bool pSuffix)
{
    TrovCabacEncoder *e = enc(cc);
    trovCabacEncodeTerminate(e, 0); // not I_PCM
    const int t = value - 1;
    const int luma = t >= 12 ? 1 : 0, chroma = (t / 4) % 3, mode = t & 3;
    if (!pSuffix) {
        trovCabacEncodeBin(e, luma, ctx(cc, offset + 3));
        trovCabacEncodeBin(e, chroma != 0, ctx(cc, offset + 4));
        if (chroma != 0)
            trovCabacEncodeBin(e, chroma == 2, ctx(cc, offset + 5));
        trovCabacEncodeBin(e, mode >> 1, ctx(cc, offset + 6));
        trovCabacEncodeBin(e, mode & 1, ctx(cc, offset + 7));
    } else {
        trovCabacEncodeBin(e, luma, ctx(cc, offset + 1));
        trovCabacEncodeBin(e, chroma != 0, ctx(cc, offset + 2));
        if (chroma != 0)
            trovCabacEncodeBin(e, chroma == 2, ctx(cc, offset + 2));
        trovCabacEncodeBin(e, mode >> 1, ctx(cc, offset + 3));
        trovCabacEncodeBin(e, mode & 1, ctx(cc, offset + 3));
    }
}

} // namespace

void trovEncodeUnary_CABAC(TrovCabacEncoder *e, TrovCabacContext *first, TrovCabacContext *rest, int value)
{
    if (value == 0) {
        trovCabacEncodeBin(e, 0, first);
        return;
    }
    trovCabacEncodeBin(e, 1, first);
    for (int i = 1; i < value; ++i)
        trovCabacEncodeBin(e, 1, rest);
    trovCabacEncodeBin(e, 0, rest);
}

void trovEncodeTruncatedUnary_CABAC(TrovCabacEncoder *e, TrovCabacContext *first, TrovCabacContext *rest, int value,
                                    int cMax)
{
    for (int b = 0; b < value && b < cMax; ++b)
        trovCabacEncodeBin(e, 1, b == 0 ? first : rest);
    if (value < cMax)
        trovCabacEncodeBin(e, 0, value == 0 ? first : rest);
}

void trovEncodeExpGolombBypass(TrovCabacEncoder *e, uint32_t value, int k)
{
    for (;;) {
        if (value >= (1u << k)) {
            trovCabacEncodeBypass(e, 1);
            value -= 1u << k;
            ++k;
        } else {
            trovCabacEncodeBypass(e, 0);
            while (k--)
                trovCabacEncodeBypass(e, (value >> k) & 1);
            return;
        }
    }
}

void trovWriteSkipFlag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    const int skipped = mb->mbType == TROV_MB_P_SKIP;
    trovCabacEncodeBin(enc(cc), skipped, ctx(cc, TROV_CTX_SKIP_P + trovCabacCtxIncSkip(cc, mb)));
    if (skipped)
        trovCabacSetSkippedMb(cc, mb);
}

void writeMB_typeInfo_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int value)
{
    if (value < 0) {
        std::printf("Unsupported MB-MODE in writeMB_typeInfo_CABAC!\n");
        return;
    }
    trovCabacResetMbState(mb);
    TrovCabacEncoder *e = enc(cc);
    if (cc->sliceType == TROV_SLICE_I) {
        const int c0 = TROV_CTX_MB_TYPE_I + trovCabacCtxIncMbTypeI(cc, mb);
        if (value == 0) {
            trovCabacEncodeBin(e, 0, ctx(cc, c0));
            return;
        }
        trovCabacEncodeBin(e, 1, ctx(cc, c0));
        writeIntra16x16Bins(cc, value, TROV_CTX_MB_TYPE_I, false);
        return;
    }
    const int p = TROV_CTX_MB_TYPE_P_PREFIX;
    if (value <= 5) {
        int b1, b2;
        switch (value) {
        case 1:
            b1 = 0;
            b2 = 0;
            break; // P_L0_16x16
        case 2:
            b1 = 1;
            b2 = 1;
            break; // P_L0_L0_16x8
        case 3:
            b1 = 1;
            b2 = 0;
            break; // P_L0_L0_8x16
        default:
            b1 = 0;
            b2 = 1;
            break; // P_8x8 (also for P_8x8ref0)
        }
        trovCabacEncodeBin(e, 0, ctx(cc, p));
        trovCabacEncodeBin(e, b1, ctx(cc, p + 1));
        trovCabacEncodeBin(e, b2, ctx(cc, p + (b1 ? 3 : 2)));
        return;
    }
    trovCabacEncodeBin(e, 1, ctx(cc, p));
    const int s = TROV_CTX_MB_TYPE_P_SUFFIX;
    if (value == 6) {
        trovCabacEncodeBin(e, 0, ctx(cc, s));
        return;
    }
    trovCabacEncodeBin(e, 1, ctx(cc, s));
    writeIntra16x16Bins(cc, value - 6, s, true);
}

void trovWriteSubMbType_CABAC(TrovCodingContext *cc, int subMbType)
{
    TrovCabacEncoder *e = enc(cc);
    const int c = TROV_CTX_SUB_MB_TYPE_P;
    if (subMbType == 0) {
        trovCabacEncodeBin(e, 1, ctx(cc, c));
        return;
    }
    trovCabacEncodeBin(e, 0, ctx(cc, c));
    if (subMbType == 1) {
        trovCabacEncodeBin(e, 0, ctx(cc, c + 1));
        return;
    }
    trovCabacEncodeBin(e, 1, ctx(cc, c + 1));
    trovCabacEncodeBin(e, subMbType == 2 ? 1 : 0, ctx(cc, c + 2));
}

void trovWriteRefIdx_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int refIdx)
{
    TrovCabacEncoder *e = enc(cc);
    const int c = TROV_CTX_REF_IDX;
    const int inc = trovCabacCtxIncRefIdx(cc, mb, blockX, blockY);
    if (refIdx == 0) {
        trovCabacEncodeBin(e, 0, ctx(cc, c + inc));
    } else {
        trovCabacEncodeBin(e, 1, ctx(cc, c + inc));
        for (int i = 1; i < refIdx; ++i)
            trovCabacEncodeBin(e, 1, ctx(cc, c + (i == 1 ? 4 : 5)));
        trovCabacEncodeBin(e, 0, ctx(cc, c + (refIdx == 1 ? 4 : 5)));
    }
}

void trovWriteMvd_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, int blockX, int blockY, int w4, int h4, int mvdX,
                        int mvdY)
{
    TrovCabacEncoder *e = enc(cc);
    const int mvd[2] = {mvdX, mvdY};
    int sums[2];
    trovCabacAbsMvdSums(cc, mb, blockX, blockY, sums);
    uint16_t stored[2];
    for (int comp = 0; comp < 2; ++comp) {
        const int base = comp ? TROV_CTX_MVD_Y : TROV_CTX_MVD_X;
        const int sum = sums[comp];
        const int inc0 = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
        const int a = std::abs(mvd[comp]);
        // Truncated unary prefix of min(a, 9) bins: the first bin's context
        // from the neighbours, bin b's from b (3..6), a zero closing a prefix
        // shorter than 9.
        TrovCabacContext *const c = ctx(cc, base);
        trovCabacEncodeBin(e, a != 0, c + inc0);
        if (a != 0) {
            const int prefix = a < 9 ? a : 9;
            for (int b = 1; b < prefix; ++b)
                trovCabacEncodeBin(e, 1, c + (b < 4 ? b + 2 : 6));
            if (a < 9)
                trovCabacEncodeBin(e, 0, c + (prefix < 4 ? prefix + 2 : 6));
            else
                trovEncodeExpGolombBypass(e, (uint32_t)(a - 9), 3);
            trovCabacEncodeBypass(e, mvd[comp] < 0);
        }
        stored[comp] = (uint16_t)(a > 65535 ? 65535 : a);
    }
    // Both components of an entry at once; a whole macroblock's partition
    // fills every entry.
    uint16_t(*const entries)[2] = mb->absMvd;
    if (w4 == 4 && h4 == 4) {
        for (int k = 0; k < 16; ++k)
            std::memcpy(entries[k], stored, sizeof stored);
        return;
    }
    for (int y = 0; y < h4; ++y)
        for (int x = 0; x < w4; ++x)
            std::memcpy(entries[(blockX + x) + 4 * (blockY + y)], stored, sizeof stored);
}

void trovWriteIntraPredMode_CABAC(TrovCodingContext *cc, int modeCode)
{
    TrovCabacEncoder *e = enc(cc);
    if (modeCode < 0) {
        trovCabacEncodeBin(e, 1, ctx(cc, TROV_CTX_PREV_INTRA_PRED));
        return;
    }
    trovCabacEncodeBin(e, 0, ctx(cc, TROV_CTX_PREV_INTRA_PRED));
    for (int b = 0; b < 3; ++b)
        trovCabacEncodeBin(e, (modeCode >> b) & 1, ctx(cc, TROV_CTX_REM_INTRA_PRED));
}

void trovWriteIntra4x4Modes_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    for (int i = 0; i < 16; ++i)
        trovWriteIntraPredMode_CABAC(cc, mb->remIntra4x4PredMode[i]);
}

void trovWriteIntra8x8Modes_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    for (int i = 0; i < 4; ++i)
        trovWriteIntraPredMode_CABAC(cc, mb->remIntra8x8PredMode[i]);
}

void trovWriteChromaPredMode_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    const int c0 = TROV_CTX_CHROMA_PRED + trovCabacCtxIncChromaPredMode(cc, mb);
    trovEncodeTruncatedUnary_CABAC(enc(cc), ctx(cc, c0), ctx(cc, TROV_CTX_CHROMA_PRED + 3), mb->intraChromaPredMode, 3);
}

void trovWriteCodedBlockPattern_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    TrovCabacEncoder *e = enc(cc);
    const TrovCabacCbpNeighbours n = trovCabacCbpNeighbours(cc, mb);
    int soFar = 0;
    // One call per 8x8 block with its index a constant, so that each bin's
    // neighbour terms fold to a shift of a known bit.
    auto lumaBin = [&](int b8) {
        const int bit = (mb->cbp >> b8) & 1;
        trovCabacEncodeBin(e, bit, ctx(cc, TROV_CTX_CBP_LUMA + trovCabacCbpLumaInc(n, b8, soFar)));
        soFar |= bit << b8;
    };
    lumaBin(0);
    lumaBin(1);
    lumaBin(2);
    lumaBin(3);
    const int chroma = (mb->cbp >> 4) & 3;
    trovCabacEncodeBin(e, chroma != 0, ctx(cc, TROV_CTX_CBP_CHROMA + trovCabacCbpChromaInc(n, 0)));
    if (chroma != 0)
        trovCabacEncodeBin(e, chroma == 2, ctx(cc, TROV_CTX_CBP_CHROMA + trovCabacCbpChromaInc(n, 1)));
    if (mb->cbp == 0 && mb->mbType != TROV_MB_I16x16)
        cc->prevMbQpDeltaNonZero = 0; // no mb_qp_delta follows
}

void trovWriteQpDelta_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    const int v = mb->mbQpDelta;
    const int k = v > 0 ? 2 * v - 1 : -2 * v;
    TrovCabacEncoder *e = enc(cc);
    const int c = TROV_CTX_QP_DELTA;
    trovCabacEncodeBin(e, k != 0, ctx(cc, c + (cc->prevMbQpDeltaNonZero ? 1 : 0)));
    if (k != 0) {
        for (int i = 1; i < k; ++i)
            trovCabacEncodeBin(e, 1, ctx(cc, c + (i == 1 ? 2 : 3)));
        trovCabacEncodeBin(e, 0, ctx(cc, c + (k == 1 ? 2 : 3)));
    }
    cc->prevMbQpDeltaNonZero = v != 0;
    if (v != 0)
        mb->cabacFlags |= 2;
}

void trovWriteTransform8x8Flag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb)
{
    trovCabacEncodeBin(enc(cc), mb->transformSize8x8Flag ? 1 : 0,
                       ctx(cc, TROV_CTX_TRANSFORM_8x8 + trovCabacCtxIncTransform8x8(cc, mb)));
}

void trovWriteEndOfSlice_CABAC(TrovCodingContext *cc, int endOfSlice)
{
    trovCabacEncodeTerminate(enc(cc), endOfSlice ? 1 : 0);
    if (endOfSlice)
        trovCabacFinishSlice(enc(cc));
}

namespace {

// The significance map and the levels of a block of type T from its levels
// in scan order (coeffs[i] at the block's scan position i), last the
// position of the last level that is not 0; returns the number of levels.
// One copy per block type, so that its positions, contexts and caps are
// constants of the loops.
template<TrovCabacBlockType T> int writeMapAndLevels(TrovCodingContext *cc, const int16_t *coeffs, int last)
{
    constexpr int positions = trovCabacBlockPositions(T);
    TrovCabacEncoder *e = enc(cc);
    // Every block type but the 8x8 one takes the contexts of consecutive
    // positions in order (the chroma DC's cap at 2 never binds: its last
    // position has no flags).
    constexpr bool table = T == TROV_CABAC_LUMA_8x8;
    TrovCabacContext *sigBase = ctx(cc, trovCabacSigCtx(T, 0));
    TrovCabacContext *lastBase = ctx(cc, trovCabacLastCtx(T, 0));
    auto sigCtx = [&](int i) { return table ? ctx(cc, trovCabacSigCtx(T, i)) : sigBase + i; };
    auto lastCtx = [&](int i) { return table ? ctx(cc, trovCabacLastCtx(T, i)) : lastBase + i; };
    int n = 0;
    for (int i = 0; i < last; ++i) {
        const int sig = coeffs[i] != 0;
        trovCabacEncodeBin(e, sig, sigCtx(i));
        if (sig) {
            trovCabacEncodeBin(e, 0, lastCtx(i));
            ++n;
        }
    }
    // The last position of the block carries no flags: its level is implied.
    if (last < positions - 1) {
        trovCabacEncodeBin(e, 1, sigCtx(last));
        trovCabacEncodeBin(e, 1, lastCtx(last));
    }
    ++n;
    TrovCabacContext *const base = ctx(cc, trovCabacAbsBase(T));
    constexpr int gt1Cap = T == TROV_CABAC_CHROMA_DC ? 3 : 4;
    int numGt1 = 0, numEq1 = 0;
    for (int i = last; i >= 0; --i) {
        const int level = coeffs[i];
        if (level == 0)
            continue;
        const int a = std::abs(level);
        const int inc0 = numGt1 != 0 ? 0 : (1 + numEq1 < 4 ? 1 + numEq1 : 4);
        const int value = a - 1;
        trovCabacEncodeBin(e, value > 0, base + inc0);
        if (value > 0) {
            TrovCabacContext *rest = base + 5 + (numGt1 < gt1Cap ? numGt1 : gt1Cap);
            const int prefix = value < 14 ? value : 14;
            for (int b = 1; b < prefix; ++b)
                trovCabacEncodeBin(e, 1, rest);
            if (value < 14)
                trovCabacEncodeBin(e, 0, rest);
            else
                trovEncodeExpGolombBypass(e, (uint32_t)(value - 14), 0);
        }
        trovCabacEncodeBypass(e, level < 0);
        if (a == 1)
            ++numEq1;
        else
            ++numGt1;
    }
    return n;
}

// Position of the last level that is not 0, -1 for none: four levels at a
// time while they are all 0 (most blocks end in a run of zeros), then one
// by one.
inline int lastLevel(const int16_t *coeffs, int positions)
{
    int last = positions - 1;
    for (; last >= 3; last -= 4) {
        uint64_t four;
        std::memcpy(&four, coeffs + last - 3, sizeof four);
        if (four != 0)
            break;
    }
    while (last >= 0 && coeffs[last] == 0)
        --last;
    return last;
}

// coded_block_flag of a block of type T (the 8x8 block has none: its bit is
// only recorded), with the neighbours' flag bits nb looked up once for the
// macroblock (4:4:4 chroma AC blocks, which those bits do not cover, look
// theirs up per block).
template<TrovCabacBlockType T>
void writeCodedBlockFlag(TrovCodingContext *cc, TrovMacroblock *mb, const TrovCabacCbfNeighbours &nb, int plane,
                         int blockX, int blockY, int coded)
{
    if (T != TROV_CABAC_LUMA_8x8) {
        const int inc =
            T != TROV_CABAC_CHROMA_AC || cc->chromaMbSize == 8
                ? trovCabacCbfInc(nb, mb->codedBlockFlags, T, trovCabacCbfBitIndex(T, plane, blockX, blockY))
                : trovCabacCtxIncCodedBlockFlag(cc, mb, T, plane, blockX, blockY);
        trovCabacEncodeBin(enc(cc), coded ? 1 : 0, ctx(cc, TROV_CTX_CODED_BLOCK_FLAG + trovCabacCbfCatOffset[T] + inc));
    }
    if (coded)
        mb->codedBlockFlags |= trovCabacCodedBlockBit(T, plane, blockX, blockY);
}

// coded_block_flag and the map and levels of a block of type T from its
// levels in scan order.
template<TrovCabacBlockType T>
int writeResidualCoeffs(TrovCodingContext *cc, TrovMacroblock *mb, const TrovCabacCbfNeighbours &nb, int plane,
                        int blockX, int blockY, const int16_t *coeffs)
{
    const int last = lastLevel(coeffs, trovCabacBlockPositions(T));
    if (T == TROV_CABAC_LUMA_8x8 && last < 0)
        return -1; // an 8x8 block with its pattern bit set has levels
    writeCodedBlockFlag<T>(cc, mb, nb, plane, blockX, blockY, last >= 0);
    if (last < 0)
        return 0;
    return writeMapAndLevels<T>(cc, coeffs, last);
}

// f called with the block type as a compile-time constant (a
// std::integral_constant), for the writers above that take it as one.
template<class F> int withBlockType(TrovCabacBlockType type, F f)
{
    switch (type) {
    case TROV_CABAC_I16_DC: return f(std::integral_constant<TrovCabacBlockType, TROV_CABAC_I16_DC>{});
    case TROV_CABAC_I16_AC: return f(std::integral_constant<TrovCabacBlockType, TROV_CABAC_I16_AC>{});
    case TROV_CABAC_LUMA_4x4: return f(std::integral_constant<TrovCabacBlockType, TROV_CABAC_LUMA_4x4>{});
    case TROV_CABAC_CHROMA_DC: return f(std::integral_constant<TrovCabacBlockType, TROV_CABAC_CHROMA_DC>{});
    case TROV_CABAC_CHROMA_AC: return f(std::integral_constant<TrovCabacBlockType, TROV_CABAC_CHROMA_AC>{});
    case TROV_CABAC_LUMA_8x8: return f(std::integral_constant<TrovCabacBlockType, TROV_CABAC_LUMA_8x8>{});
    }
    return -1;
}

} // namespace

int trovWriteSignificanceAndLevels_CABAC(TrovCodingContext *cc, TrovCabacBlockType type, const int16_t *levels,
                                         const int16_t *runs)
{
    const int positions = trovCabacBlockPositions(type);
    int16_t coeffs[64] = {};
    int n = 0, p = -1;
    while (n < positions && levels[n] != 0) {
        p += runs[n] + 1;
        if (runs[n] < 0 || p >= positions)
            return -1;
        coeffs[p] = levels[n++];
    }
    if (n == 0)
        return 0;
    return withBlockType(type, [&](auto t) { return writeMapAndLevels<decltype(t)::value>(cc, coeffs, p); });
}

void trovWriteCodedBlockFlag_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane,
                                   int blockX, int blockY, int coded)
{
    const TrovCabacCbfNeighbours nb = trovCabacCbfNeighbours(cc, mb);
    withBlockType(type, [&](auto t) {
        writeCodedBlockFlag<decltype(t)::value>(cc, mb, nb, plane, blockX, blockY, coded);
        return 0;
    });
}

int trovWriteResidualBlock_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane,
                                 int blockX, int blockY, const int16_t *levels, const int16_t *runs)
{
    const int coded = levels[0] != 0;
    if (type == TROV_CABAC_LUMA_8x8 && !coded)
        return -1; // an 8x8 block with its pattern bit set has levels
    trovWriteCodedBlockFlag_CABAC(cc, mb, type, plane, blockX, blockY, coded);
    if (!coded)
        return 0;
    return trovWriteSignificanceAndLevels_CABAC(cc, type, levels, runs);
}

int trovWriteResidualCoeffs_CABAC(TrovCodingContext *cc, TrovMacroblock *mb, const TrovCabacCbfNeighbours &nb,
                                  TrovCabacBlockType type, int plane, int blockX, int blockY, const int16_t *coeffs)
{
    return withBlockType(type, [&](auto t) {
        return writeResidualCoeffs<decltype(t)::value>(cc, mb, nb, plane, blockX, blockY, coeffs);
    });
}

/*
 * Sets up CABAC state at the start of a slice and picks contexts from neighbouring macroblocks.
 * The slice starters reset the QP delta history, load the context states for the slice type and
 * QP, and attach the arithmetic coder to its bit stream. The increment functions add one condition
 * from neighbour A and one from B, giving 0 to 2.
 */
#include "cabac_ctxinc.h"

#include "bit_writer.h"
#include "cabac_syntax.h"
#include "cabac_tables.h"
#include "neighbour.h"
#include "vlc_dec.h"

// Position 63 has no entry: when the scan reaches it without a last flag, the reader takes that
// coefficient as significant.
const uint8_t trovCabacSig8x8Inc[63] = {
    0, 1, 2,  3,  4,  5,  5, 4, 4, 3, 3,  4,  4, 4, 5, 5,  4,  4,  4,  4, 3, 3,  6,  7, 7,  7,  8,  9,  10, 9,  8,  7,
    7, 6, 11, 12, 13, 11, 6, 7, 8, 9, 14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12,
};
const uint8_t trovCabacLast8x8Inc[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

namespace {

inline bool isIntra(int t) { return t == TROV_MB_I4x4 || t == TROV_MB_I16x16 || t == TROV_MB_I8x8; }
inline bool isSkip(int t) { return t == TROV_MB_P_SKIP; }

} // namespace

int trovCabacInitContexts(TrovCodingContext *cc, int cabacInitIdc, int sliceQp)
{
    return trovCabacInitContextArray(cc->cabacContexts, cc->sliceType == TROV_SLICE_I, cabacInitIdc, sliceQp);
}

int trovCabacStartSlice(TrovCodingContext *cc, TrovBitWriter *bw, int cabacInitIdc, int sliceQp)
{
    trovCabacStartSliceWriter(&cc->cabacEncoder, bw);
    // The first mb_qp_delta of a slice must use increment 0, not one left over from the previous
    // slice.
    cc->prevMbQpDeltaNonZero = 0;
    return trovCabacInitContexts(cc, cabacInitIdc, sliceQp);
}

int trovCabacStartSliceDec(TrovCodingContext *cc, TrovBitReader *br, int cabacInitIdc, int sliceQp)
{
    cc->prevMbQpDeltaNonZero = 0;
    // On failure the decoding engine is left unstarted.
    if (trovCabacInitStateArrayDec(cc->cabacStatesDec, cc->sliceType == TROV_SLICE_I, cabacInitIdc, sliceQp) < 0)
        return -1;
    return trovCabacStartSliceReader(&cc->cabacDecoder, br);
}

int trovCabacCtxIncMbTypeI(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    // A null neighbour counts 0. With I16x16 at A and I4x4 at B the sum is 1, so the reader uses
    // context 3 + 1 = 4.
    auto cond = [](const TrovMacroblock *n) {
        return n && n->mbType != TROV_MB_I4x4 && n->mbType != TROV_MB_I8x8 ? 1 : 0;
    };
    return cond(trovMbA(cc, mb)) + cond(trovMbB(cc, mb));
}

int trovCabacCtxIncChromaPredMode(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    // The sum stays within 0..2 because offset 3 serves the later bins.
    auto cond = [](const TrovMacroblock *n) { return n && isIntra(n->mbType) && n->intraChromaPredMode != 0 ? 1 : 0; };
    return cond(trovMbA(cc, mb)) + cond(trovMbB(cc, mb));
}

int trovCabacCtxIncTransform8x8(TrovCodingContext *cc, const TrovMacroblock *mb)
{
    // A skipped neighbour counts 0 whatever its flag holds.
    auto cond = [](const TrovMacroblock *n) { return n && !isSkip(n->mbType) && n->transformSize8x8Flag ? 1 : 0; };
    return cond(trovMbA(cc, mb)) + cond(trovMbB(cc, mb));
}

// Macroblock layer writing with CAVLC: the skip run in front of a coded
// macroblock, mb_type, the prediction syntax (chroma intra mode, reference
// index and vector difference), coded_block_pattern, mb_qp_delta and the
// residual blocks with their nC contexts.
#include <cstdlib>

#include "cavlc_tables.h"
#include "encoder_state.h"
#include "mb_write_coef.h"
#include "trov_types.h"

using namespace trovenc;

namespace {

// coded_block_pattern of an inter macroblock by its code number (me(v)).
const uint8_t kInterCbpOfCode[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                     14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                     17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

int interCodeOfCbp(int cbp)
{
    for (int k = 0; k < 48; ++k)
        if (kInterCbpOfCode[k] == cbp)
            return k;
    return 0;
}

// nC of a luma block (bx, by in 4x4 blocks) or of a chroma block (plane 1, 2;
// bx, by in 0..1) from the left and upper blocks in the same slice.
int predictNc(const Encoder& e, int addr, int plane, int bx, int by)
{
    const int n = plane == 0 ? 4 : 2;
    const MbInfo& cur = e.mbs[addr];
    int a = -1, b = -1;
    if (bx > 0) {
        a = cur.nnz[plane][by * n + bx - 1];
    } else if (const MbInfo* m = neighbourMb(e, addr, -1, 0)) {
        a = m->nnz[plane][by * n + n - 1];
    }
    if (by > 0) {
        b = cur.nnz[plane][(by - 1) * n + bx];
    } else if (const MbInfo* m = neighbourMb(e, addr, 0, -1)) {
        b = m->nnz[plane][(n - 1) * n + bx];
    }
    if (a >= 0 && b >= 0)
        return (a + b + 1) >> 1;
    if (a >= 0)
        return a;
    if (b >= 0)
        return b;
    return 0;
}

// One block of zig-zag levels [first, first + count).
void writeBlock(Encoder& e, TrovCavlcBlockKind kind, const int16_t* zz, int first, int count, int nC)
{
    int16_t levels[19], runs[19];
    int n = 0, run = 0;
    for (int k = first; k < first + count; ++k) {
        if (zz[k] == 0) {
            ++run;
            continue;
        }
        levels[n] = zz[k];
        runs[n] = static_cast<int16_t>(run);
        run = 0;
        ++n;
    }
    levels[n] = 0;
    runs[n] = 0;
    int maxCount = count;
    if (trovWriteResidualBlockKind_CAVLC(&e.bw, kind, levels, runs, trovNcClassOf(nC), &maxCount) < 0)
        TROV_REPORT_ERROR("CAVLC: block could not be written", -1);
}

inline int blockX(int idx) { return ((idx >> 2) & 1) * 2 + (idx & 1); }
inline int blockY(int idx) { return ((idx >> 3) & 1) * 2 + ((idx >> 1) & 1); }

}  // namespace

namespace trovenc {

void writeMacroblockCavlc(Encoder& e, int addr)
{
    TrovBitWriter* bw = &e.bw;
    MbInfo& mb = e.mbs[addr];
    const bool pSlice = e.sliceType == TROV_SLICE_P;
    if (pSlice) {
        trovWriteSyntaxElementEnc("mb_skip_run", static_cast<uint32_t>(e.skipRun), bw);
        e.skipRun = 0;
    }
    const int cbpLuma = mb.cbp & 15, cbpChroma = mb.cbp >> 4;
    const bool i16 = mb.type == TROV_MB_I16x16;
    if (i16) {
        const int t = 1 + e.work.i16Mode + 4 * cbpChroma + (cbpLuma ? 12 : 0);
        trovWriteSyntaxElementEnc("mb_type", static_cast<uint32_t>(t + (pSlice ? 5 : 0)), bw);
        trovWriteSyntaxElementEnc("intra_chroma_pred_mode", static_cast<uint32_t>(e.work.chromaMode), bw);
    } else {
        trovWriteSyntaxElementEnc("mb_type", 0, bw);  // P_L0_16x16
        if (e.activeRefs > 1)
            trovWriteTeVEnc("ref_idx_l0", mb.refIdx, e.activeRefs - 1, bw);
        int px = 0, py = 0;
        predictMotionVector(e, addr, mb.refIdx, &px, &py);
        trovWriteSeVEnc("mvd_l0", mb.mvx - px, bw);
        trovWriteSeVEnc("mvd_l0", mb.mvy - py, bw);
        trovWriteSyntaxElementEnc("coded_block_pattern", static_cast<uint32_t>(interCodeOfCbp(mb.cbp)), bw);
    }
    if (mb.cbp == 0 && !i16)
        return;
    int delta = mb.qp - e.prevQp;
    if (delta > 25)
        delta -= 52;
    else if (delta < -26)
        delta += 52;
    trovWriteSeVEnc("mb_qp_delta", delta, bw);
    e.prevQp = mb.qp;

    if (i16) {
        writeBlock(e, TROV_CAVLC_4x4, e.work.lumaDcLevels, 0, 16, predictNc(e, addr, 0, 0, 0));
        if (cbpLuma)
            for (int idx = 0; idx < 16; ++idx) {
                const int bx = blockX(idx), by = blockY(idx);
                writeBlock(e, TROV_CAVLC_4x4, e.work.lumaLevels[4 * by + bx], 1, 15, predictNc(e, addr, 0, bx, by));
            }
    } else {
        for (int idx = 0; idx < 16; ++idx) {
            if (!(cbpLuma & (1 << (idx >> 2))))
                continue;
            const int bx = blockX(idx), by = blockY(idx);
            writeBlock(e, TROV_CAVLC_4x4, e.work.lumaLevels[4 * by + bx], 0, 16, predictNc(e, addr, 0, bx, by));
        }
    }
    if (cbpChroma) {
        for (int c = 0; c < 2; ++c)
            writeBlock(e, TROV_CAVLC_CHROMA_DC_420, e.work.chromaDcLevels[c], 0, 4, -1);
    }
    if (cbpChroma == 2) {
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 4; ++b)
                writeBlock(e, TROV_CAVLC_4x4, e.work.chromaAcLevels[c][b], 1, 15, predictNc(e, addr, 1 + c, b & 1, b >> 1));
    }
}

}  // namespace trovenc

// Macroblock layer writing with CAVLC: the skip run in front of a coded
// macroblock, mb_type, the prediction syntax (chroma intra mode, reference
// index and vector difference), coded_block_pattern, mb_qp_delta and the
// residual blocks with their nC contexts.
#include <cstdlib>
#include <cstring>

#include "cabac_syntax.h"
#include "cavlc_dec.h"
#include "cavlc_tables.h"
#include "encoder_state.h"
#include "mb_dec.h"
#include "mb_write_coef.h"
#include "neighbour.h"
#include "trov_types.h"
#include "vlc_dec.h"

using namespace trovenc;

namespace {

// mb_qp_delta from the QP of the last macroblock that carried one, in
// -26..25 (a decoder adds it modulo 52); the macroblock's QP becomes the
// one the next delta starts from.
int takeQpDelta(Encoder &e, int qp)
{
    // The result wraps into -26..25. From prevQp 10 to qp 40 the difference is 30, which becomes
    // -22, and a decoder gets (10 - 22) mod 52 = 40 back.
    int delta = qp - e.prevQp;
    if (delta > 25)
        delta -= 52;
    else if (delta < -26)
        delta += 52;
    // This moves the base of the next delta, so the function may be called only for a macroblock
    // whose delta is really written. A call for one without a delta would put every later QP of
    // the slice out of step with the decoder.
    e.prevQp = qp;
    return delta;
}

// One block of zig-zag levels [first, first + count), through the writers
// the block group chose.
void writeBlock(Encoder &e, const int16_t *zz, int first, int count, int nC)
{
    // The largest count passed in is 16, so the lists need 17 entries: up to 16 levels and the
    // closing zero.
    int16_t levels[19], runs[19];
    int n = 0, run = 0;
    // Levels stay in scan order, each with the number of zeros just before it. The values 5, 0, 0,
    // -1, 0, ... give levels 5, -1 and runs 0, 2. Zeros after the last level are dropped, since
    // total_zeros counts only those in front of it.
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
    // The block writer takes the capacity in here (15 for an AC block) and puts the coefficient
    // count back. The count is not needed here, because the nC contexts come from the macroblock
    // records.
    int maxCount = count;
    if (trovWriteResidualBlock_CAVLC(&e.ctx->kernels, &e.bw, levels, runs, trovNcClassOf(nC), &maxCount) < 0)
        TROV_REPORT_ERROR("CAVLC: block could not be written", -1);
}

// These two turn a block number in coding order (quadrant by quadrant, then within the quadrant)
// into a column and a row of 4x4 blocks. Bits 0 and 2 give the column and bits 1 and 3 the row:
// block 6 is column 2, row 1.
inline int blockX(int idx) { return ((idx >> 2) & 1) * 2 + (idx & 1); }
inline int blockY(int idx) { return ((idx >> 3) & 1) * 2 + ((idx >> 1) & 1); }

// One block of zig-zag levels from position first on (the block type's
// positions) for the CABAC residual writer.
void writeCabacBlock(Encoder &e, TrovMacroblock *r, const TrovCabacCbfNeighbours &nb, TrovCabacBlockType type,
                     int plane, int bx, int by, const int16_t *zz, int first)
{
    // The writer gets a pointer to the block type's own first level, so an AC block passes first =
    // 1 to leave out its DC.
    if (trovWriteResidualCoeffs_CABAC(e.cc.get(), r, nb, type, plane, bx, by, zz + first) < 0)
        TROV_REPORT_ERROR("CABAC: block could not be written", -1);
}

// The luma of a macroblock coded with the 8x8 transform, CAVLC: per coded
// 8x8 block its four interleaved lists, each like a 4x4 block with the nC
// of its 4x4 block (list j of quadrant q is block 4 q + j).
void writeLuma8x8Cavlc(Encoder &e, TrovMacroblock *r, int cbpLuma)
{
    // Bit q of the luma pattern covers quadrant q. A clear bit means that nothing at all is
    // written for the quadrant, not even empty blocks.
    for (int q = 0; q < 4; ++q) {
        if (!(cbpLuma & (1 << q)))
            continue;
        for (int j = 0; j < 4; ++j) {
            const int idx = 4 * q + j;
            const TrovLevelRunList &l = e.work.luma8x8Cavlc[q][j];
            // Each of the four lists holds at most 16 of the 64 levels. The variable is set again
            // for each list because the writer overwrites it with the count.
            int maxCount = 16;
            if (trovWriteResidualBlock_CAVLC(
                    &e.ctx->kernels, &e.bw, l.levels, l.runs,
                    trovNcClassOf(trovPredictTotalCoeffLumaDec(e.cc.get(), r, blockX(idx), blockY(idx))),
                    &maxCount) < 0)
                TROV_REPORT_ERROR("CAVLC: block could not be written", -1);
        }
    }
}

// With CABAC an 8x8 block is one list of up to 64 levels, not four interleaved ones. Its position
// is given in 4x4 units, so quadrant 3 is at (2, 2).
void writeLuma8x8Cabac(Encoder &e, TrovMacroblock *r, int cbpLuma)
{
    for (int q = 0; q < 4; ++q) {
        if (!(cbpLuma & (1 << q)))
            continue;
        const TrovLevelRunList8x8 &l = e.work.luma8x8[q];
        if (trovWriteResidualBlock_CABAC(e.cc.get(), r, TROV_CABAC_LUMA_8x8, 0, 2 * (q & 1), 2 * (q >> 1), l.levels,
                                         l.runs) < 0)
            TROV_REPORT_ERROR("CABAC: block could not be written", -1);
    }
}

} // namespace

namespace trovenc {

// Copies the encoder's decision for a macroblock into the record and motion arrays that the shared
// prediction code reads. The CAVLC writer takes its nC from these counts, so the record has to be
// current before the macroblock is written.
void syncMbRecord(Encoder &e, int addr)
{
    // The address, position, slice and neighbour availability are the
    // macroblock's set-up's.
    const MbInfo &mb = e.mbs[addr];
    TrovMacroblock *r = &e.ccRecords[addr];
    r->mbType = mb.type;
    r->isInter = mb.intra() ? 0 : 1;
    // The length is that of the record's array, so mb.nnz must hold at least as many bytes in the
    // same block order.
    std::memcpy(r->totalCoeff, mb.nnz, sizeof r->totalCoeff);
    // Reference index and vector of every 4x4 block, as a decoder keeps
    // them: -1 and no motion for intra, each quadrant's own vector in P 8x8.
    TrovCodingContext *cc = e.cc.get();
    if (mb.intra()) {
        trovMarkIntraMotion(cc, r);
        return;
    }
    // The motion arrays are stored column by column: the index is column * rows + row. With 36
    // rows, the macroblock at mbX 2, mbY 1 starts at 4 * 2 * 36 + 4 = 292.
    const int rows = cc->blockRows, first = 4 * r->mbX * rows + 4 * r->mbY;
    const bool own = mb.type == TROV_MB_P8x8;
    int32_t mv[4][2];
    // Types other than P 8x8 have one vector, which is repeated for all four quadrants so that the
    // fill loop below needs no special case.
    for (int q = 0; q < 4; ++q) {
        mv[q][0] = own ? mb.qmv[q][0] : mb.mvx;
        mv[q][1] = own ? mb.qmv[q][1] : mb.mvy;
    }
    int32_t *refs = cc->refIndices + first;
    int32_t(*vectors)[2] = cc->motionVectors + first;
    // Adding rows to both pointers moves them one block column to the right, while y runs down
    // within the column.
    for (int x = 0; x < 4; ++x, refs += rows, vectors += rows)
        for (int y = 0; y < 4; ++y) {
            // Column 3, row 1 belongs to quadrant 1, and column 0, row 2 to quadrant 2. The
            // reference index is shared by the whole macroblock.
            const int q = 2 * (y >> 1) + (x >> 1);
            refs[y] = mb.refIdx;
            vectors[y][0] = mv[q][0];
            vectors[y][1] = mv[q][1];
        }
}

// Writes one coded macroblock in the order H.264 prescribes, ending early when there is no
// residual. There is no branch for a skipped macroblock, which would come out as P_L0_16x16, so
// skipped ones may reach this code only as a count in e.skipRun.
void writeMacroblockCavlc(Encoder &e, int addr)
{
    TrovBitWriter *bw = &e.bw;
    MbInfo &mb = e.mbs[addr];
    const bool pSlice = e.sliceType == TROV_SLICE_P;
    // Only P slices carry a skip run. It is written in front of every coded macroblock, even when
    // it is 0, and the count then starts afresh.
    if (pSlice) {
        trovWriteSyntaxElementEnc("mb_skip_run", static_cast<uint32_t>(e.skipRun), bw);
        e.skipRun = 0;
    }
    // The low four bits hold one flag per luma quadrant. The rest is the chroma value: 0 for none,
    // 1 for DC only, 2 for DC and AC. A cbp of 47 splits into 15 and 2.
    const int cbpLuma = mb.cbp & 15, cbpChroma = mb.cbp >> 4;
    const bool i16 = mb.type == TROV_MB_I16x16;
    if (i16) {
        // An Intra 16x16 mb_type already contains the prediction mode and the coded block pattern,
        // so no coded_block_pattern follows. In P slices the intra types come after the five P
        // types, hence the 5 added.
        const int t = trovIntra16x16MbType(mb.cbp, e.work.i16Mode);
        trovWriteSyntaxElementEnc("mb_type", static_cast<uint32_t>(t + (pSlice ? 5 : 0)), bw);
        trovWriteSyntaxElementEnc("intra_chroma_pred_mode", static_cast<uint32_t>(e.work.chromaMode), bw);
    } else if (mb.type == TROV_MB_I8x8 || mb.type == TROV_MB_I4x4) {
        const bool i8 = mb.type == TROV_MB_I8x8;
        // I8x8 and I4x4 share this mb_type, and only the transform flag tells them apart. The flag
        // stands before the prediction modes because it decides whether 4 or 16 of them follow.
        trovWriteSyntaxElementEnc("mb_type", pSlice ? 5u : 0u, bw); // I_NxN
        if (i8 || e.ctx->encPps.transform_8x8_mode_flag)
            trovWriteFlagEnc("transform_size_8x8_flag", i8 ? 1 : 0, bw);
        const int8_t *coded = i8 ? e.work.i8Coded : e.work.i4Coded;
        for (int i = 0; i < (i8 ? 4 : 16); ++i) {
            // A negative entry means that the block uses its predicted mode: the flag is 1 and
            // nothing follows. Otherwise the flag is 0 and the mode follows in three bits.
            trovWriteFlagEnc(i8 ? "prev_intra8x8_pred_mode_flag" : "prev_intra4x4_pred_mode_flag", coded[i] < 0, bw);
            if (coded[i] >= 0)
                trovWriteBitsEnc(3, i8 ? "rem_intra8x8_pred_mode" : "rem_intra4x4_pred_mode",
                                 static_cast<uint32_t>(coded[i]), bw);
        }
        trovWriteSyntaxElementEnc("intra_chroma_pred_mode", static_cast<uint32_t>(e.work.chromaMode), bw);
        // The table turns the pattern into the code number for intra macroblocks. Inter
        // macroblocks have a table of their own, so the two must not be swapped.
        trovWriteSyntaxElementEnc("coded_block_pattern", static_cast<uint32_t>(trovCodeFromCbpIntra[mb.cbp]), bw);
    } else if (mb.type == TROV_MB_P8x8) {
        // P_8x8ref0 (no ref_idx) when the reference is 0, else P_8x8; every
        // quadrant has sub_mb_type P_L0_8x8.
        const bool ref0 = mb.refIdx == 0;
        trovWriteSyntaxElementEnc("mb_type", ref0 ? 4u : 3u, bw);
        for (int q = 0; q < 4; ++q)
            trovWriteSyntaxElementEnc("sub_mb_type", 0, bw);
        // With one active reference the index can only be 0 and is left out. The last argument is
        // the largest possible index, because te(v) shrinks to a single bit when that is 1.
        if (e.activeRefs > 1 && !ref0)
            for (int q = 0; q < 4; ++q)
                trovWriteTeVEnc("ref_idx_l0", mb.refIdx, e.activeRefs - 1, bw);
        // The decoder rebuilds each vector as prediction plus difference, quadrant by quadrant. A
        // later quadrant can be predicted from an earlier one of the same macroblock, which is why
        // the whole of mb.qmv is passed.
        for (int q = 0; q < 4; ++q) {
            int px = 0, py = 0;
            predictMotionVector8x8(e, addr, mb.refIdx, q, mb.qmv, &px, &py);
            trovWriteSeVEnc("mvd_l0", mb.qmv[q][0] - px, bw);
            trovWriteSeVEnc("mvd_l0", mb.qmv[q][1] - py, bw);
        }
        trovWriteSyntaxElementEnc("coded_block_pattern", static_cast<uint32_t>(trovCodeFromCbpInter[mb.cbp]), bw);
        // In inter macroblocks the transform flag follows the pattern, since it is sent only when
        // some luma is coded.
        if (e.ctx->encPps.transform_8x8_mode_flag && cbpLuma)
            trovWriteFlagEnc("transform_size_8x8_flag", mb.transform8x8, bw);
    } else {
        trovWriteSyntaxElementEnc("mb_type", 0, bw); // P_L0_16x16
        if (e.activeRefs > 1)
            trovWriteTeVEnc("ref_idx_l0", mb.refIdx, e.activeRefs - 1, bw);
        // The 16x16 difference is taken ready-made from e.work, whereas the P 8x8 branch works its
        // differences out on the spot.
        trovWriteSeVEnc("mvd_l0", e.work.mvdx, bw);
        trovWriteSeVEnc("mvd_l0", e.work.mvdy, bw);
        trovWriteSyntaxElementEnc("coded_block_pattern", static_cast<uint32_t>(trovCodeFromCbpInter[mb.cbp]), bw);
        if (e.ctx->encPps.transform_8x8_mode_flag && cbpLuma)
            trovWriteFlagEnc("transform_size_8x8_flag", mb.transform8x8, bw);
    }
    // Without residual no mb_qp_delta is sent and prevQp stays as it was. Intra 16x16 goes on even
    // with cbp 0, because its DC block and delta are always present.
    if (mb.cbp == 0 && !i16)
        return;
    trovWriteSeVEnc("mb_qp_delta", takeQpDelta(e, mb.qp), bw);

    TrovKernelTable *k = &e.ctx->kernels;
    // nC from the counts of the macroblock records, as a decoder predicts
    // it.
    TrovCodingContext *cc = e.cc.get();
    TrovMacroblock *r = &e.ccRecords[addr];
    // The chosen writers stay in the kernel table from one macroblock to the next. A macroblock
    // with cbpChroma 1 leaves the chroma DC writers selected, so luma has to select the 4x4 ones
    // again.
    trovSelectCavlcBlockWriters(k, false);
    if (i16) {
        writeBlock(e, e.work.lumaDcLevels, 0, 16, trovPredictTotalCoeffLumaDec(cc, r, 0, 0));
        // Luma AC is all or nothing in Intra 16x16. The blocks go out in coding order while
        // lumaLevels is in raster order: block 4 is at column 2, row 0 and is read from entry 2.
        if (cbpLuma)
            for (int idx = 0; idx < 16; ++idx) {
                const int bx = blockX(idx), by = blockY(idx);
                writeBlock(e, e.work.lumaLevels[4 * by + bx], 1, 15, trovPredictTotalCoeffLumaDec(cc, r, bx, by));
            }
    } else if (mb.transform8x8) {
        writeLuma8x8Cavlc(e, r, cbpLuma);
    } else {
        for (int idx = 0; idx < 16; ++idx) {
            // Blocks 4 q to 4 q + 3 form quadrant q, so idx >> 2 picks the pattern bit.
            if (!(cbpLuma & (1 << (idx >> 2))))
                continue;
            const int bx = blockX(idx), by = blockY(idx);
            writeBlock(e, e.work.lumaLevels[4 * by + bx], 0, 16, trovPredictTotalCoeffLumaDec(cc, r, bx, by));
        }
    }
    // Four chroma blocks a plane in 4:2:0, sixteen in 4:4:4: as many DC
    // levels, and the AC blocks in the luma blocks' order.
    const int chromaBlocks = e.ctx->geometry.chroma4x4PerMb;
    if (cbpChroma) {
        // Both DC blocks come before any AC block. Their nC of -1 has no effect on the tables,
        // since the chroma DC writers ignore the class.
        trovSelectCavlcBlockWriters(k, true);
        for (int c = 0; c < 2; ++c)
            writeBlock(e, e.work.chromaDcLevels[c], 0, chromaBlocks, -1);
    }
    if (cbpChroma == 2) {
        // The AC blocks use the 4x4 tables again; without this call they would go out with the
        // chroma DC codes.
        trovSelectCavlcBlockWriters(k, false);
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < chromaBlocks; ++b)
                writeBlock(e, e.work.chromaAcLevels[c][b], 1, 15,
                           k->predictTotalCoeffChroma()(cc, r, c, blockX(b), blockY(b)));
    }
}

// The CABAC counterpart. Most element writers are given only the record, so each field of r has to
// be set before the call that codes it.
void writeMacroblockCabac(Encoder &e, int addr)
{
    TrovCodingContext *cc = e.cc.get();
    MbInfo &mb = e.mbs[addr];
    TrovMacroblock *r = &e.ccRecords[addr];
    const bool pSlice = e.sliceType == TROV_SLICE_P;
    // The fields start from zero so that both early returns leave a valid record: a skipped
    // macroblock keeps cbp 0 and delta 0, which later macroblocks may use as context.
    r->transformSize8x8Flag = 0;
    r->intraChromaPredMode = 0;
    r->cbp = 0;
    r->mbQpDelta = 0;
    r->cabacFlags = mb.intra() ? 1 : 0;

    // CABAC has no skip run. Every macroblock of a P slice sends its own skip flag, so skipped
    // ones do come through here and stop right after it.
    if (pSlice) {
        trovWriteSkipFlag_CABAC(cc, r);
        if (mb.type == TROV_MB_P_SKIP)
            return;
    }
    const int cbpLuma = mb.cbp & 15, cbpChroma = mb.cbp >> 4;
    const bool i16 = mb.type == TROV_MB_I16x16;
    r->cbp = mb.cbp;
    r->intraChromaPredMode = mb.intra() ? e.work.chromaMode : 0;
    if (i16) {
        const int t = trovIntra16x16MbType(mb.cbp, e.work.i16Mode);
        // The type numbers passed here for P slices are 1 for P_L0_16x16, 4 for P_8x8 and 6 for
        // I_NxN, so the intra offset is 6 and not the 5 of CAVLC.
        writeMB_typeInfo_CABAC(cc, r, pSlice ? 6 + t : t);
        trovWriteChromaPredMode_CABAC(cc, r);
    } else if (mb.type == TROV_MB_I8x8 || mb.type == TROV_MB_I4x4) {
        const bool i8 = mb.type == TROV_MB_I8x8;
        writeMB_typeInfo_CABAC(cc, r, pSlice ? 6 : 0); // I_NxN
        r->transformSize8x8Flag = i8 ? 1 : 0;
        if (i8 || e.ctx->encPps.transform_8x8_mode_flag)
            trovWriteTransform8x8Flag_CABAC(cc, r);
        const int8_t *coded = i8 ? e.work.i8Coded : e.work.i4Coded;
        // The entries are passed on as they are, including the negative ones that stand for the
        // predicted mode.
        for (int i = 0; i < (i8 ? 4 : 16); ++i)
            trovWriteIntraPredMode_CABAC(cc, coded[i]);
        trovWriteChromaPredMode_CABAC(cc, r);
        trovWriteCodedBlockPattern_CABAC(cc, r);
    } else if (mb.type == TROV_MB_P8x8) {
        writeMB_typeInfo_CABAC(cc, r, 4); // P_8x8
        for (int q = 0; q < 4; ++q)
            trovWriteSubMbType_CABAC(cc, 0); // P_L0_8x8
        // There is no P_8x8ref0 form in this branch, so the index is written even when it is 0, as
        // long as more than one reference is active.
        if (e.activeRefs > 1)
            for (int q = 0; q < 4; ++q)
                trovWriteRefIdx_CABAC(cc, r, 2 * (q & 1), 2 * (q >> 1), mb.refIdx);
        for (int q = 0; q < 4; ++q) {
            int px = 0, py = 0;
            predictMotionVector8x8(e, addr, mb.refIdx, q, mb.qmv, &px, &py);
            // The position and the size of 2 by 2 are in 4x4 blocks; the 16x16 case below passes 4
            // by 4.
            trovWriteMvd_CABAC(cc, r, 2 * (q & 1), 2 * (q >> 1), 2, 2, mb.qmv[q][0] - px, mb.qmv[q][1] - py);
        }
        trovWriteCodedBlockPattern_CABAC(cc, r);
        r->transformSize8x8Flag = mb.transform8x8 ? 1 : 0;
        if (e.ctx->encPps.transform_8x8_mode_flag && cbpLuma)
            trovWriteTransform8x8Flag_CABAC(cc, r);
    } else {
        writeMB_typeInfo_CABAC(cc, r, 1); // P_L0_16x16
        if (e.activeRefs > 1)
            trovWriteRefIdx_CABAC(cc, r, 0, 0, mb.refIdx);
        trovWriteMvd_CABAC(cc, r, 0, 0, 4, 4, e.work.mvdx, e.work.mvdy);
        trovWriteCodedBlockPattern_CABAC(cc, r);
        r->transformSize8x8Flag = mb.transform8x8 ? 1 : 0;
        if (e.ctx->encPps.transform_8x8_mode_flag && cbpLuma)
            trovWriteTransform8x8Flag_CABAC(cc, r);
    }
    if (mb.cbp == 0 && !i16)
        return;
    // When the function returns above instead, the record keeps delta 0 and prevQp does not move,
    // just as a decoder sees it.
    r->mbQpDelta = takeQpDelta(e, mb.qp);
    trovWriteQpDelta_CABAC(cc, r);

    // The neighbours' coded_block_flag bits, once for all of the blocks.
    const TrovCabacCbfNeighbours nb = trovCabacCbfNeighbours(cc, r);

    if (i16) {
        writeCabacBlock(e, r, nb, TROV_CABAC_I16_DC, 0, 0, 0, e.work.lumaDcLevels, 0);
        if (cbpLuma)
            for (int idx = 0; idx < 16; ++idx) {
                const int bx = blockX(idx), by = blockY(idx);
                writeCabacBlock(e, r, nb, TROV_CABAC_I16_AC, 0, bx, by, e.work.lumaLevels[4 * by + bx], 1);
            }
    } else if (mb.transform8x8) {
        writeLuma8x8Cabac(e, r, cbpLuma);
    } else {
        for (int q = 0; q < 4; ++q) {
            if (!(cbpLuma & (1 << q)))
                continue;
            for (int idx = 4 * q; idx < 4 * q + 4; ++idx) {
                const int bx = blockX(idx), by = blockY(idx);
                writeCabacBlock(e, r, nb, TROV_CABAC_LUMA_4x4, 0, bx, by, e.work.lumaLevels[4 * by + bx], 0);
            }
        }
    }
    if (cbpChroma) {
        // Plane 0 is luma, so the two chroma planes are passed as 1 and 2.
        for (int c = 0; c < 2; ++c)
            writeCabacBlock(e, r, nb, TROV_CABAC_CHROMA_DC, 1 + c, 0, 0, e.work.chromaDcLevels[c], 0);
    }
    if (cbpChroma == 2) {
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 4; ++b)
                writeCabacBlock(e, r, nb, TROV_CABAC_CHROMA_AC, 1 + c, b & 1, b >> 1, e.work.chromaAcLevels[c][b], 1);
    }
}

} // namespace trovenc

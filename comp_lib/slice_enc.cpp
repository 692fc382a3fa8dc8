// Encoder slice control: opening a slice NAL unit with its header, the
// macroblock loop under the three slice modes (one slice, a macroblock
// count, a byte budget with re-coding of the macroblock that overflows it),
// and closing the unit.
#include <cstring>
#include <vector>

#include "cabac_syntax.h"

#include "encoder_state.h"
#include "intra_neighbours.h"
#include "trov_types.h"

namespace trovenc {
bool deblockingBuilt();
} // namespace trovenc

using namespace trovenc;

namespace {

// Bytes the slice's unit takes around its data (start code, header, and
// what closing may add).
constexpr int kSliceOverhead = 6;

int sliceDeblockIdc(const Encoder &e)
{
    // The encoder filters exactly as its slice headers tell the decoder.
    if (!deblockingBuilt())
        return 1;
    return (e.deblockIdc >= 0 && e.deblockIdc <= 2) ? e.deblockIdc : 0;
}

void trovWriteSliceHeader(Encoder &e)
{
    TrovBitWriter *bw = &e.bw;
    trovWriteSyntaxElementEnc("SH: first_mb_in_slice", static_cast<uint32_t>(e.sliceFirstMb), bw);
    trovWriteSyntaxElementEnc("SH: slice_type", e.sliceType == TROV_SLICE_I ? 7u : 5u, bw);
    trovWriteSyntaxElementEnc("SH: pic_parameter_set_id", 0, bw);
    trovWriteBitsEnc(e.ctx->encSps.log2_max_frame_num_minus4 + 4, "SH: frame_num", static_cast<uint32_t>(e.frameNum),
                     bw);
    if (e.idr)
        trovWriteSyntaxElementEnc("SH: idr_pic_id", static_cast<uint32_t>(e.idrPicId), bw);
    const int pocBits = e.ctx->encSps.log2_max_pic_order_cnt_lsb_minus4 + 4;
    trovWriteBitsEnc(pocBits, "SH: pic_order_cnt_lsb", static_cast<uint32_t>(e.poc) & ((1u << pocBits) - 1), bw);
    if (e.sliceType == TROV_SLICE_P) {
        const int override = e.activeRefs - 1 != e.ctx->encPps.num_ref_idx_l0_active_minus1;
        trovWriteFlagEnc("SH: num_ref_idx_override_flag", override, bw);
        if (override)
            trovWriteSyntaxElementEnc("SH: num_ref_idx_l0_active_minus1", static_cast<uint32_t>(e.activeRefs - 1), bw);
        trovWriteFlagEnc("SH: ref_pic_list_reordering_flag_l0", e.reorder, bw);
        if (e.reorder) {
            for (int j = 0; j < e.activeRefs; ++j) {
                trovWriteSyntaxElementEnc("SH: reordering_of_pic_nums_idc", 0, bw);
                trovWriteSyntaxElementEnc("SH: abs_diff_pic_num_minus1", static_cast<uint32_t>(e.reorderStep - 1), bw);
            }
            trovWriteSyntaxElementEnc("SH: reordering_of_pic_nums_idc", 3, bw);
        }
    }
    if (e.nalRefIdc) {
        if (e.idr) {
            trovWriteFlagEnc("SH: no_output_of_prior_pics_flag", 0, bw);
            trovWriteFlagEnc("SH: long_term_reference_flag", 0, bw);
        } else {
            trovWriteFlagEnc("SH: adaptive_ref_pic_buffering_flag", 0, bw);
        }
    }
    if (e.cabac && e.sliceType == TROV_SLICE_P)
        trovWriteSyntaxElementEnc("SH: cabac_init_idc", 0, bw);
    trovWriteSeVEnc("SH: slice_qp_delta", e.qp - 26, bw);
    if (e.ctx->encPps.deblocking_filter_control_present_flag) {
        const int idc = sliceDeblockIdc(e);
        trovWriteSyntaxElementEnc("SH: disable_deblocking_filter_idc", static_cast<uint32_t>(idc), bw);
        if (idc != 1) {
            trovWriteSeVEnc("SH: slice_alpha_c0_offset_div2", 0, bw);
            trovWriteSeVEnc("SH: slice_beta_offset_div2", 0, bw);
        }
    }
}

bool openSlice(Encoder &e, int firstMb)
{
    if (e.nals.count >= TROV_NAL_LIST_MAX)
        return false;
    if (trovBeginNalUnit(&e.nals, &e.slot) != 0)
        return false;
    trovWriteStartCode(&e.slot, 4);
    trovWriteNalHeader(&e.slot, e.idr ? TROV_NAL_IDR : TROV_NAL_SLICE, e.nalRefIdc);
    trovBitWriterResetCheckpoint(&e.bw);
    trovBitWriterAttach(&e.bw, &e.slot);
    e.sliceFirstMb = firstMb;
    e.sliceMbCount = 0;
    e.skipRun = 0;
    e.prevQp = e.qp;
    trovWriteSliceHeader(e);
    if (e.cabac) {
        e.cc->sliceType = e.sliceType;
        if (trovCabacStartSlice(e.cc.get(), &e.bw, 0, e.qp) != 0)
            return false;
    }
    return true;
}

bool closeSlice(Encoder &e)
{
    if (e.cabac) {
        // The stop bit comes with the coder's flush; the data ends aligned.
        trovWriteEndOfSlice_CABAC(e.cc.get(), 1);
    } else if (e.skipRun > 0) {
        trovWriteSyntaxElementEnc("skip_cnt", static_cast<uint32_t>(e.skipRun), &e.bw);
        e.skipRun = 0;
    }
    if (!e.cabac)
        trovWriteRbspTrailingBits(&e.bw);
    if (e.bw.overflow)
        e.slot.overflow = 1;
    else
        e.slot.length += static_cast<size_t>(e.bw.length);
    const bool ok = trovEndNalUnit(&e.nals, &e.slot) == 0;
    trovBitWriterResetCheckpoint(&e.bw);
    ++e.sliceCount;
    return ok;
}

bool overBudget(const Encoder &e)
{
    const int pendingBits = 32 - e.bw.freeBits;
    const long bytes = e.bw.length + pendingBits / 8 + kSliceOverhead + ((pendingBits % 8) ? 1 : 0);
    return bytes > e.sliceArg;
}

// What a macroblock changes outside its own record, kept so that a
// macroblock re-coded in a new slice starts from the same state.
struct MbUndo {
    int skipCounter, qpLowering;
    int irStart, irEnd, srEnd;
    int refined;
    TrovBitWriter bw;
    int skipRun;
    int prevQp;
};

MbUndo saveUndo(const Encoder &e, int addr)
{
    return MbUndo{e.skipCounter[addr],
                  e.qpLowering[addr],
                  e.intraRefreshStart,
                  e.intraRefreshEnd,
                  e.skipRefreshEnd,
                  e.refinedCount,
                  e.bw,
                  e.skipRun,
                  e.prevQp};
}

void restoreUndo(Encoder &e, int addr, const MbUndo &u, bool restoreWriter)
{
    e.skipCounter[addr] = u.skipCounter;
    e.qpLowering[addr] = u.qpLowering;
    e.intraRefreshStart = u.irStart;
    e.intraRefreshEnd = u.irEnd;
    e.skipRefreshEnd = u.srEnd;
    e.refinedCount = u.refined;
    if (restoreWriter) {
        // The bytes already stored stay in the buffer; only the counts and
        // the accumulator go back.
        const uint8_t *buffer = e.bw.buffer;
        size_t capacity = e.bw.capacity;
        e.bw = u.bw;
        e.bw.buffer = const_cast<uint8_t *>(buffer);
        e.bw.capacity = capacity;
        e.skipRun = u.skipRun;
        e.prevQp = u.prevQp;
    }
    e.mbs[addr] = MbInfo{};
}

// The arithmetic coder as it stood before a macroblock, for re-coding it
// in a fresh slice when it overflows the budget.
struct CabacUndo {
    TrovCabacEncoder coder;
    std::vector<TrovCabacContext> contexts;
    int prevQpDeltaNonZero = 0;
};

void saveCabac(const Encoder &e, CabacUndo &u)
{
    const TrovCodingContext *cc = e.cc.get();
    u.coder = cc->cabacEncoder;
    u.contexts.assign(cc->cabacContexts, cc->cabacContexts + TROV_CABAC_CONTEXT_COUNT);
    u.prevQpDeltaNonZero = cc->prevMbQpDeltaNonZero;
}

void restoreCabac(Encoder &e, const CabacUndo &u)
{
    TrovCodingContext *cc = e.cc.get();
    cc->cabacEncoder = u.coder;
    std::memcpy(cc->cabacContexts, u.contexts.data(), sizeof(TrovCabacContext) * TROV_CABAC_CONTEXT_COUNT);
    cc->prevMbQpDeltaNonZero = u.prevQpDeltaNonZero;
}

// Bytes the coder has produced in the slice so far (header included).
long cabacBits(const Encoder &e) { return trovCabacBitsWritten(&e.cc->cabacEncoder); }

// Room kept for one more macroblock: the coder's state is saved only when
// the slice is this close to its budget.
constexpr int kCabacSaveMargin = 259;

// The mode decision and coding of one macroblock of the slice's type, a
// template argument so that each loop calls it directly.
using MacroblockCoder = void (*)(Encoder &e, int mbAddr);

// The macroblock's unfiltered bottom rows and right columns, for the intra
// prediction of the macroblocks after it. A macroblock coded again in the
// next slice saves its new ones over them.
void saveIntraNeighbours(Encoder &e, int a)
{
    const int mx = a % e.mbWidth, my = a / e.mbWidth, n = e.ctx->coding.chromaMbSize;
    trovSaveIntraNeighbourSamples(&e.ctx->coding, mx, my, e.cur->luma.row(16 * my) + 16 * mx,
                                  e.cur->cb.row(n * my) + n * mx, e.cur->cr.row(n * my) + n * mx);
}

// What a macroblock's start saved: the state before it, so that it can be
// coded again as the next slice's first, and whether that includes the
// arithmetic coder's (saved only near the byte budget).
struct MbStart {
    MbUndo undo;
    bool cabacSaved = false;
};

// Starts the macroblock at a: its slice, and what coding it again would
// need; with CABAC also the end_of_slice_flag 0 of the macroblock before it.
MbStart trovStartMacroblockEnc(Encoder &e, int a, bool budgeted, CabacUndo &cu)
{
    MbStart s;
    s.cabacSaved = e.cabac && budgeted && e.sliceMbCount > 0 && cabacBits(e) / 8 + kCabacSaveMargin >= e.sliceArg;
    s.undo = saveUndo(e, a);
    if (s.cabacSaved)
        saveCabac(e, cu);
    if (e.cabac && e.sliceMbCount > 0)
        trovWriteEndOfSlice_CABAC(e.cc.get(), 0);
    e.mbs[a].slice = e.sliceCount;
    return s;
}

// The coded macroblock into the slice: with CAVLC a skipped one only
// lengthens the skip run, written before the next coded one.
void writeMacroblock(Encoder &e, int a)
{
    if (e.cabac)
        writeMacroblockCabac(e, a);
    else if (e.mbs[a].type == TROV_MB_P_SKIP)
        ++e.skipRun;
    else
        writeMacroblockCavlc(e, a);
}

// The end of a CABAC macroblock under the slice mode: whether the slice
// ends with it, and in *recode whether it overflowed the budget and goes
// back to where its start left the coder.
bool endMacroblockCabac(Encoder &e, int a, const MbStart &s, const CabacUndo &cu, bool budgeted, bool counted,
                        bool *recode)
{
    const bool last = a == e.mbCount - 1;
    if (budgeted && cabacBits(e) + 6 * 8 + 24 >= 8L * e.sliceArg) {
        if (s.cabacSaved) {
            restoreUndo(e, a, s.undo, true);
            restoreCabac(e, cu);
            *recode = true;
        }
        return true;
    }
    return last || (counted && e.sliceMbCount >= e.sliceArg);
}

// The same for CAVLC, where a skipped macroblock's run is written only
// tentatively to see whether it still fits.
bool endMacroblockCavlc(Encoder &e, int a, const MbStart &s, bool budgeted, bool counted, bool *recode)
{
    const bool skipped = e.mbs[a].type == TROV_MB_P_SKIP;
    const bool last = a == e.mbCount - 1;
    bool end = false;
    if (budgeted) {
        if (skipped) {
            TrovBitWriter before = e.bw;
            trovWriteSyntaxElementEnc("skip_cnt", static_cast<uint32_t>(e.skipRun), &e.bw);
            if (overBudget(e) && e.sliceMbCount > 1) {
                before.buffer = e.bw.buffer;
                e.bw = before;
                --e.skipRun;
                *recode = true;
                end = true;
            } else if (last) {
                e.skipRun = 0; // the run is written
                end = true;
            } else {
                before.buffer = e.bw.buffer;
                e.bw = before;
            }
        } else if (overBudget(e) && e.sliceMbCount > 1) {
            *recode = true;
            end = true;
        } else {
            end = last;
        }
    } else {
        end = last || (counted && e.sliceMbCount >= e.sliceArg);
    }
    if (*recode) {
        // Undo this macroblock: the writer, the run before it and its side
        // effects go back; the next slice starts with it.
        const int run = skipped ? e.skipRun : s.undo.skipRun;
        restoreUndo(e, a, s.undo, !skipped);
        e.skipRun = run;
    }
    return end;
}

// Ends the macroblock at a: whether the slice ends with it, and in *recode
// whether it is to be coded again as the next slice's first.
bool trovEndMacroblockEnc(Encoder &e, int a, const MbStart &s, const CabacUndo &cu, bool budgeted, bool counted,
                          bool *recode)
{
    ++e.sliceMbCount;
    *recode = false;
    const bool end = e.cabac ? endMacroblockCabac(e, a, s, cu, budgeted, counted, recode)
                             : endMacroblockCavlc(e, a, s, budgeted, counted, recode);
    trovClearMmxState();
    return end;
}

// The next macroblock in raster order.
void trovNextMacroblockEnc(int *addr) { ++*addr; }

// Macroblock loop of one slice from *addr, which is left at the macroblock
// the next slice starts with.
template<MacroblockCoder codeMacroblock> void codeSliceMacroblocks(Encoder &e, int *addr, bool budgeted, bool counted)
{
    CabacUndo cu;
    for (;;) {
        const int a = *addr;
        const MbStart start = trovStartMacroblockEnc(e, a, budgeted, cu);
        codeMacroblock(e, a);
        syncMbRecord(e, a);
        saveIntraNeighbours(e, a);
        writeMacroblock(e, a);
        bool recode = false;
        const bool end = trovEndMacroblockEnc(e, a, start, cu, budgeted, counted, &recode);
        if (!recode) {
            const int idc = sliceDeblockIdc(e);
            if (idc != 1)
                trovEncDeblockMacroblock(e, a, idc);
            trovNextMacroblockEnc(addr);
        }
        if (end)
            return;
    }
}

// One slice from *addr: its header, its macroblocks until the slice mode
// ends it, its trailing bits. False when the output has no room for it.
template<MacroblockCoder codeMacroblock> bool encodeSlice(Encoder &e, int *addr)
{
    const bool budgeted = e.sliceMode == 2 && e.sliceArg > 0;
    const bool counted = e.sliceMode == 1 && e.sliceArg > 0;
    if (!openSlice(e, *addr))
        return false;
    codeSliceMacroblocks<codeMacroblock>(e, addr, budgeted, counted);
    return closeSlice(e);
}

} // namespace

namespace trovenc {

bool trovEncodeSliceI(Encoder &e, int *mbAddr) { return encodeSlice<trovEncodeMacroblockI>(e, mbAddr); }

bool trovEncodeSliceP(Encoder &e, int *mbAddr) { return encodeSlice<trovEncodeMacroblockP>(e, mbAddr); }

bool encodeSlices(Encoder &e)
{
    if (e.sliceMode < 0 || e.sliceMode > 2)
        TROV_REPORT_ERROR("Slice Mode not supported", -1);
    if (sliceDeblockIdc(e) != 1)
        trovEncStartDeblocking(e);
    int addr = 0;
    while (addr < e.mbCount)
        if (!(e.sliceType == TROV_SLICE_I ? trovEncodeSliceI(e, &addr) : trovEncodeSliceP(e, &addr)))
            return false;
    return true;
}

} // namespace trovenc

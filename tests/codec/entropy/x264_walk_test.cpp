// Streams from libx264 (through ffmpeg), walked macroblock by macroblock
// with our CAVLC and CABAC readers: every slice must parse to exactly its
// last macroblock, with the end of the slice data where the stream puts
// it. Any wrong code table, context increment or initialisation value
// desynchronises the walk within a few macroblocks.
//
// The walker knows just enough of the parameter sets and slice header to
// find the slice data; it covers I and P slices of frame pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <string>

#include "cabac_syntax.h"
#include "cavlc_dec.h"
#include "cavlc_tables.h"
#include "entropy_fixture.h"
#include "stream_makers.h"
#include "nalu.h"
#include "neighbour.h"
#include "vlc_dec.h"

namespace {

// Every element the walk reads, in order, so that the writers can code the
// same slice again and be compared bit for bit with libx264's output.
enum EvKind {
    // The first four kinds are recorded on the CAVLC path and the rest on the CABAC path. For
    // EV_UE and EV_SE, a is the value; for EV_U, a is the bit count and b the value.
    EV_UE,
    EV_SE,
    EV_U,
    EV_CAVLC_BLOCK,
    EV_SKIP,
    EV_MBTYPE,
    EV_SUBMB,
    EV_REF,
    EV_MVD,
    EV_T8,
    EV_MODE,
    EV_CHROMA,
    EV_CBP,
    EV_QP,
    EV_RESID,
    EV_END,
    // These two are not syntax elements. They bracket each macroblock of a CABAC slice, so that
    // rewriteSlice can set up the neighbour state its contexts depend on. CAVLC slices need none,
    // since each block event already carries its nC class.
    EV_MB_BEGIN,
    EV_MB_END
};
// The meaning of a to f depends on the kind; the rec calls and the switch in rewriteSlice must
// agree on it. A zero level ends the levels list, so an 8x8 block with 64 coefficients needs 65
// entries. Only EV_MB_END uses the snapshot.
struct Event {
    EvKind kind = EV_UE;
    int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    int16_t levels[66] = {}, runs[66] = {};
    TrovMacroblock snapshot;
};
// Where rec appends. walkStream points it at the current slice's list and sets it back to null
// when the slice is left, so nothing is recorded outside slice data.
std::vector<Event> *gRec = nullptr;
// The result refers to an element of the vector, and the next call may move it, so callers must
// fill in levels, runs or snapshot at once. Without a recording they write to a shared dummy.
Event &rec(EvKind k, int a = 0, int b = 0, int c = 0, int d = 0, int e = 0, int f = 0)
{
    static Event dummy;
    if (!gRec)
        return dummy;
    Event ev;
    ev.kind = k;
    ev.a = a;
    ev.b = b;
    ev.c = c;
    ev.d = d;
    ev.e = e;
    ev.f = f;
    gRec->push_back(ev);
    return gRec->back();
}
// Scan-ordered coefficients to a run/level list from position `first`.
void toRunLevels(const int16_t *coeffs, int first, int positions, int16_t *levels, int16_t *runs)
{
    // Coefficients 5, 0, 0, -1 give levels 5, -1 and runs 0, 2: each run counts the zeros just
    // before its level. Zeros after the last coefficient leave no pair.
    int n = 0, run = 0;
    for (int i = 0; i < positions; ++i) {
        if (coeffs[first + i]) {
            levels[n] = coeffs[first + i];
            runs[n++] = (int16_t)run;
            run = 0;
        } else {
            ++run;
        }
    }
    // The terminator needs one entry beyond the coefficients, so both arrays must hold positions +
    // 1.
    levels[n] = 0;
    runs[n] = 0;
}

// The two log2 fields are bit widths that the slice header needs for frame_num and the picture
// order count. ok stays false on every early return, which makes walkStream give up.
struct Sps {
    int chromaFormat = 1, log2MaxFrameNum = 4, pocType = 0, log2MaxPocLsb = 4, mbWidth = 0, mbHeight = 0;
    bool ok = false;
};
struct Pps {
    int entropy = 0, numRefDefault = 1, picInitQp = 26, deblockingControl = 0, redundant = 0, transform8x8 = 0,
        bottomFieldPicOrder = 0;
    bool ok = false;
};

int ue(TrovBitReader *br) { return (int)trovReadUnsignedExpGolomb(br); }
int se(TrovBitReader *br)
{
    int32_t v = 0;
    trovReadSe(br, &v);
    return v;
}
int u(TrovBitReader *br, int n) { return (int)trovReadBits(n, br); }
// The same, recorded (slice data only).
int rue(TrovBitReader *br)
{
    // Only slice data is read through the recording variants. Header fields use plain ue, se and
    // u, because rewriteSlice copies the header bits as they are, and recording them too would
    // code them twice.
    int v = ue(br);
    rec(EV_UE, v);
    return v;
}
int rse(TrovBitReader *br)
{
    int v = se(br);
    rec(EV_SE, v);
    return v;
}
int ru(TrovBitReader *br, int n)
{
    int v = u(br, n);
    rec(EV_U, n, v);
    return v;
}

Sps parseSps(TrovBitReader *br)
{
    Sps s;
    const int profile = u(br, 8);
    // Constraint flags and level, then the parameter set id. They are read only to move on to the
    // next field.
    u(br, 16);
    ue(br);
    // Only these profiles carry the chroma format, the two bit depths, the transform bypass flag
    // and the scaling matrix flag. For others the fields are absent and the chroma format stays at
    // 1, which is 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44) {
        s.chromaFormat = ue(br);
        if (s.chromaFormat == 3)
            u(br, 1);
        ue(br);
        ue(br);
        u(br, 1);
        if (u(br, 1))
            return s; // scaling matrices: not written by these streams
    }
    s.log2MaxFrameNum = ue(br) + 4;
    s.pocType = ue(br);
    // Type 0 sends the width of the order count's low bits, and type 2 sends nothing more. Type 1
    // would bring a list of offsets, so it is turned down with ok still false.
    if (s.pocType == 0)
        s.log2MaxPocLsb = ue(br) + 4;
    else if (s.pocType == 1)
        return s;
    ue(br);
    u(br, 1);
    s.mbWidth = ue(br) + 1;
    s.mbHeight = ue(br) + 1;
    // The height was read in map units, which equal macroblock rows only when this flag is 1. That
    // is why it decides ok; the fields after it do not affect the walk.
    s.ok = u(br, 1) == 1; // frame_mbs_only
    return s;
}

Pps parsePps(TrovBitReader *br)
{
    Pps p;
    // Both ids are dropped: walkStream keeps one SPS and one PPS, and the latest of each applies
    // to the slices that follow.
    ue(br);
    ue(br);
    p.entropy = u(br, 1);
    p.bottomFieldPicOrder = u(br, 1);
    if (ue(br) != 0)
        return p; // slice groups
    p.numRefDefault = ue(br) + 1;
    ue(br);
    // When the first flag is set, the two bits after it stay unread, which does not matter because
    // parsing stops here.
    if (u(br, 1) || u(br, 2))
        return p; // weighted prediction
    p.picInitQp = 26 + se(br);
    se(br);
    se(br);
    p.deblockingControl = u(br, 1);
    u(br, 1);
    p.redundant = u(br, 1);
    // The 8x8 transform flag is an optional tail, present only if data remains before the trailing
    // bits. When it is absent, transform8x8 stays 0. A scaling matrix flag of 1 leaves ok false.
    if (trovMoreRbspData(br)) {
        p.transform8x8 = u(br, 1);
        if (u(br, 1))
            return p;
    }
    p.ok = true;
    return p;
}

// An empty error means success. A parse failure ends the walk with the counters as they stood,
// while a rewritten slice that differs sets the error and lets the walk go on. coded8x8 counts
// coded luma quadrants that use the 8x8 transform, and qpDeltas counts nonzero deltas.
struct Walk {
    int slices = 0, pictures = 0, macroblocks = 0, skipped = 0, intra = 0, inter = 0, coded8x8 = 0, qpDeltas = 0;
    int rewritten = 0; // slices whose data our writers reproduced bit for bit
    std::string error;
    std::vector<uint8_t> stream; // the stream with every slice as our writers coded it
};

// One macroblock (not skipped); false on a parse failure.
bool walkMacroblock(TrovCodingContext *cc, TrovMacroblock *mb, TrovBitReader *br, bool cabac, bool iSlice,
                    int mbTypeValue, int numRef, const Pps &pps, Walk *w)
{
    // Normalise: inter P type 0..4, or intra value 0 (NxN), 1..24, 25 PCM.
    int pType = -1, iv = -1;
    if (iSlice)
        iv = mbTypeValue;
    else if (cabac)
        mbTypeValue >= 6 ? iv = mbTypeValue - 6 : pType = mbTypeValue - 1;
    else
        mbTypeValue >= 5 ? iv = mbTypeValue - 5 : pType = mbTypeValue;
    // PCM, value 25, is refused here, so the code below never has to step over raw samples.
    if (iv > 24 || iv < -1 || pType > 4)
        return false;
    TrovCabacDecoder *d = &cc->cabacDecoder;
    // Not every macroblock codes these two elements. An absent one counts as 0, so they are
    // cleared before any branch reads them.
    mb->transformSize8x8Flag = 0;
    mb->intraChromaPredMode = 0;
    if (pType >= 0) {
        ++w->inter;
        // Types 3 and 4 both split into four 8x8 parts. They differ only in that type 4 sends no
        // reference indices, which the condition on numRef below takes care of.
        static const int kType[] = {TROV_MB_P16x16, TROV_MB_P16x8, TROV_MB_P8x16, TROV_MB_P8x8, TROV_MB_P8x8};
        mb->mbType = kType[pType];
        int sub[4] = {0, 0, 0, 0};
        // The syntax sends all four sub types, then all reference indices, then all vectors, hence
        // three separate loops. For types 0 to 2, sub stays zero, which all8x8 relies on later.
        if (pType >= 3)
            for (int &s : sub) {
                s = cabac ? trovReadSubMbType_CABAC(cc) : rue(br);
                if (cabac)
                    rec(EV_SUBMB, s);
                if (s < 0 || s > 3)
                    return false;
            }
        // Each entry is x, y, width, height in units of 4x4 blocks. refParts has one entry per
        // reference index and mvParts one per vector. Quadrant 3 with sub type 1, for example,
        // gives {2, 2, 2, 1} and {2, 3, 2, 1}.
        std::vector<std::array<int, 4>> refParts, mvParts;
        if (pType == 0)
            refParts = {{0, 0, 4, 4}};
        else if (pType == 1)
            refParts = {{0, 0, 4, 2}, {0, 2, 4, 2}};
        else if (pType == 2)
            refParts = {{0, 0, 2, 4}, {2, 0, 2, 4}};
        else
            for (int q = 0; q < 4; ++q)
                refParts.push_back({2 * (q & 1), 2 * (q >> 1), 2, 2});
        if (pType < 3)
            mvParts = refParts;
        else
            for (int q = 0; q < 4; ++q) {
                const int x = 2 * (q & 1), y = 2 * (q >> 1);
                if (sub[q] == 0)
                    mvParts.push_back({x, y, 2, 2});
                else if (sub[q] == 1)
                    mvParts.insert(mvParts.end(), {{x, y, 2, 1}, {x, y + 1, 2, 1}});
                else if (sub[q] == 2)
                    mvParts.insert(mvParts.end(), {{x, y, 1, 2}, {x + 1, y, 1, 2}});
                else
                    for (int k = 0; k < 4; ++k)
                        mvParts.push_back({x + (k & 1), y + (k >> 1), 1, 1});
            }
        for (const auto &r : refParts) {
            int ref = 0;
            // With a single reference there is nothing to choose, so no index is coded and 0 is
            // implied.
            if (numRef > 1 && pType != 4) {
                if (cabac) {
                    ref = trovReadRefIdx_CABAC(cc, mb, r[0], r[1], r[2], r[3]);
                    rec(EV_REF, r[0], r[1], r[2], r[3], ref);
                } else {
                    // With exactly two references the index is one inverted bit: a 1 means
                    // reference 0. The raw bit is what gets recorded, so writing it back needs no
                    // inversion.
                    ref = numRef == 2 ? 1 - ru(br, 1) : rue(br);
                }
            }
            if (ref < 0 || ref >= numRef)
                return false;
            // Stored before the next partition is read, because the context of a CABAC reference
            // index depends on neighbouring partitions. rewriteSlice stores at the same point.
            storePartitionRefs(cc, mb, r[0], r[1], r[2], r[3], ref);
        }
        for (const auto &r : mvParts) {
            int32_t x, y;
            if (cabac) {
                if (trovReadMvd_CABAC(cc, mb, r[0], r[1], r[2], r[3], &x, &y) < 0)
                    return false;
                rec(EV_MVD, r[0], r[1], r[2], r[3], x, y);
            } else {
                // The horizontal and vertical differences are recorded and then dropped, as
                // nothing later in a CAVLC walk depends on them.
                rse(br);
                rse(br);
            }
        }
        mb->cbp = cabac ? trovReadCodedBlockPattern_CABAC(cc, mb) : trovReadCbpCavlc(br, 0);
        if (mb->cbp < 0)
            return false;
        // The CAVLC reader returns the pattern already mapped. The table turns it back into the
        // code number, which is what an EV_UE event must hold.
        if (cabac)
            rec(EV_CBP, mb->cbp);
        else
            rec(EV_UE, trovCodeFromCbpInter[mb->cbp]);
        const bool all8x8 = sub[0] == 0 && sub[1] == 0 && sub[2] == 0 && sub[3] == 0;
        // The flag is sent only when luma is coded, the PPS allows it and no 8x8 part is split
        // further. Reading it in any other case would take a bit that belongs to the next element.
        if ((mb->cbp & 15) && pps.transform8x8 && all8x8) {
            mb->transformSize8x8Flag = cabac ? trovReadTransform8x8Flag_CABAC(cc, mb) : ru(br, 1);
            if (cabac)
                rec(EV_T8, mb->transformSize8x8Flag);
        }
    } else if (iv == 0) {
        ++w->intra;
        mb->mbType = TROV_MB_I4x4;
        // Here the flag comes before the prediction modes, unlike in an inter macroblock, because
        // it decides whether 4 or 16 of them follow.
        if (pps.transform8x8) {
            const int t8 = cabac ? trovReadTransform8x8Flag_CABAC(cc, mb) : ru(br, 1);
            if (cabac)
                rec(EV_T8, t8);
            if (t8 == 1) {
                mb->mbType = TROV_MB_I8x8;
                mb->transformSize8x8Flag = 1;
            }
        }
        for (int i = 0; i < (mb->mbType == TROV_MB_I8x8 ? 4 : 16); ++i) {
            // In CAVLC a first bit of 1 means the predicted mode is used, and a 0 is followed by
            // three bits naming another. The CABAC reader returns one value covering both cases.
            if (cabac)
                rec(EV_MODE, trovReadIntraPredMode_CABAC(cc));
            else if (!ru(br, 1))
                ru(br, 3);
        }
        mb->intraChromaPredMode = cabac ? trovReadChromaPredMode_CABAC(cc, mb) : rue(br);
        if (cabac)
            rec(EV_CHROMA, mb->intraChromaPredMode);
        mb->cbp = cabac ? trovReadCodedBlockPattern_CABAC(cc, mb) : trovReadCbpCavlc(br, 1);
        if (mb->cbp < 0 || mb->intraChromaPredMode > 3)
            return false;
        if (cabac)
            rec(EV_CBP, mb->cbp);
        else
            rec(EV_UE, trovCodeFromCbpIntra[mb->cbp]);
    } else {
        ++w->intra;
        mb->mbType = TROV_MB_I16x16;
        // The type packs prediction mode, chroma pattern and a luma flag as mode + 4 * chroma + 12
        // * luma. For iv 18, iv - 1 is 17: luma is 15, chroma is 17 / 4 % 3 = 1, and cbp becomes
        // 31.
        mb->cbp = ((iv - 1) >= 12 ? 15 : 0) | ((((iv - 1) / 4) % 3) << 4);
        mb->intraChromaPredMode = cabac ? trovReadChromaPredMode_CABAC(cc, mb) : rue(br);
        if (mb->intraChromaPredMode > 3)
            return false;
        if (cabac)
            rec(EV_CHROMA, mb->intraChromaPredMode);
    }
    // A QP delta is sent only where residual data follows. An Intra 16x16 macroblock always has
    // its DC block, so it sends a delta even when cbp is 0.
    if (mb->cbp || mb->mbType == TROV_MB_I16x16) {
        int q;
        if (cabac) {
            if (trovReadQpDelta_CABAC(cc, mb, &q) < 0)
                return false;
            rec(EV_QP, q);
        } else {
            q = trovReadMbQpDeltaCavlc(br);
            if (q < -26 || q > 25)
                return false;
            rec(EV_SE, q);
        }
        w->qpDeltas += q != 0;
    }

    // Residual.
    int16_t coeffs[80], levels[16], runs[16];
    auto cabacBlock = [&](TrovCabacBlockType t, int plane, int x, int y) {
        const int n = readCabacBlockToScan(cc, mb, t, plane, x, y, coeffs);
        if (n >= 0) {
            Event &ev = rec(EV_RESID, t, plane, x, y);
            // An AC block leaves scan position 0 to the separately coded DC. Starting at 1 keeps
            // that empty position from being counted into the first run.
            const int first = (t == TROV_CABAC_I16_AC || t == TROV_CABAC_CHROMA_AC) ? 1 : 0;
            toRunLevels(coeffs, first, trovCabacBlockPositions(t), ev.levels, ev.runs);
        }
        return n;
    };
    // Returns the number of coefficients, or -1. The table class comes from the counts of
    // neighbouring blocks, except for chroma DC, where nC stays 0. count goes in as the number of
    // positions and comes back as the number of coefficients read.
    auto cavlcBlock = [&](TrovCavlcBlockKind kind, int positions, int plane, int x, int y) {
        int nC = 0;
        if (kind == TROV_CAVLC_4x4)
            nC = plane == 0 ? trovPredictTotalCoeffLumaDec(cc, mb, x, y)
                            : trovPredictTotalCoeffChroma420Dec(cc, mb, plane - 1, x, y);
        int count = positions;
        if (trovReadResidualBlockKind_CAVLC(br, kind, levels, runs, trovNcClassOf(nC), &count) < 0)
            return -1;
        Event &ev = rec(EV_CAVLC_BLOCK, kind, trovNcClassOf(nC), positions);
        for (int i = 0; i < count; ++i) {
            ev.levels[i] = levels[i];
            ev.runs[i] = runs[i];
        }
        return count;
    };
    // Blocks that cbp leaves out must count as 0 when a later block or macroblock predicts its nC,
    // so all counts are cleared before the first residual block.
    for (auto &t : mb->totalCoeff)
        for (auto &c : t)
            c = 0;
    // The DC block is read whatever cbp says. Its count is not stored: totalCoeff receives only
    // the counts of the AC blocks.
    if (mb->mbType == TROV_MB_I16x16) {
        if (cabac) {
            if (cabacBlock(TROV_CABAC_I16_DC, 0, 0, 0) < 0)
                return false;
        } else if (cavlcBlock(TROV_CAVLC_4x4, 16, 0, 0, 0) < 0) {
            return false;
        }
    }
    for (int q = 0; q < 4; ++q) {
        if (!((mb->cbp >> q) & 1))
            continue;
        // CABAC codes an 8x8 transform block as one unit. CAVLC splits it into four interleaved
        // 4x4 blocks of 16 coefficients, so that case falls through to the ordinary loop below.
        if (mb->transformSize8x8Flag) {
            ++w->coded8x8;
            if (cabac) {
                if (cabacBlock(TROV_CABAC_LUMA_8x8, 0, 2 * (q & 1), 2 * (q >> 1)) < 0)
                    return false;
                continue;
            }
        }
        for (int k = 0; k < 4; ++k) {
            // Blocks are visited quadrant by quadrant, not row by row. Quadrant 2 with k = 1 gives
            // x = 1, y = 2, and its count goes to index 1 + 4 * 2 = 9.
            const int x = 2 * (q & 1) + (k & 1), y = 2 * (q >> 1) + (k >> 1);
            const bool ac = mb->mbType == TROV_MB_I16x16;
            if (cabac) {
                if (cabacBlock(ac ? TROV_CABAC_I16_AC : TROV_CABAC_LUMA_4x4, 0, x, y) < 0)
                    return false;
            } else {
                const int n = cavlcBlock(TROV_CAVLC_4x4, ac ? 15 : 16, 0, x, y);
                if (n < 0)
                    return false;
                // Stored at once, because the next block in this macroblock may take its nC from
                // this count.
                mb->totalCoeff[0][x + 4 * y] = (uint8_t)n;
            }
        }
    }
    // A chroma pattern of 1 means DC only and 2 means DC and AC. The DC blocks of both planes come
    // before any AC block, so the loops cannot be merged.
    if (mb->cbp >> 4)
        for (int p = 1; p <= 2; ++p) {
            if (cabac ? cabacBlock(TROV_CABAC_CHROMA_DC, p, 0, 0) < 0
                      : cavlcBlock(TROV_CAVLC_CHROMA_DC_420, 4, p, 0, 0) < 0)
                return false;
        }
    if ((mb->cbp >> 4) == 2)
        for (int p = 1; p <= 2; ++p)
            for (int k = 0; k < 4; ++k) {
                if (cabac) {
                    if (cabacBlock(TROV_CABAC_CHROMA_AC, p, k & 1, k >> 1) < 0)
                        return false;
                } else {
                    const int n = cavlcBlock(TROV_CAVLC_4x4, 15, p, k & 1, k >> 1);
                    if (n < 0)
                        return false;
                    // Chroma has only 2x2 blocks per plane, but the row step is still 4: block 3
                    // goes to index 5.
                    mb->totalCoeff[p][(k & 1) + 4 * (k >> 1)] = (uint8_t)n;
                }
            }
    return !cabac || !d->failed;
}

// Codes a walked slice again with the writers: the header bits copied,
// then every recorded element. Returns the RBSP written.
std::vector<uint8_t> rewriteSlice(const std::vector<Event> &events, const uint8_t *rbsp, int headerBits, bool cabac,
                                  bool iSlice, int idc, int qp, int mbWidth, int mbHeight)
{
    WrittenBits out;
    // The header may end inside a byte, so it is copied bit by bit, highest bit first. Bit 10, for
    // instance, is byte 1 shifted right by 5.
    for (int i = 0; i < headerBits; ++i)
        trovPutBits((rbsp[i / 8] >> (7 - i % 8)) & 1, 1, &out.bw);
    CodingFixture f(mbWidth, mbHeight);
    TrovCodingContext *cc = f.cc.get();
    cc->sliceType = iSlice ? TROV_SLICE_I : TROV_SLICE_P;
    // This has to come after the header copy, since the arithmetic code starts at the next byte
    // boundary.
    if (cabac)
        trovCabacStartSlice(cc, &out.bw, idc, qp);
    TrovMacroblock *mb = nullptr;
    for (size_t k = 0; k < events.size(); ++k) {
        const Event &e = events[k];
        switch (e.kind) {
        case EV_UE: trovWriteSyntaxElementEnc("", (uint32_t)e.a, &out.bw); break;
        case EV_SE: trovWriteSeVEnc("", e.a, &out.bw); break;
        case EV_U: trovWriteBitsEnc(e.a, "", (uint32_t)e.b, &out.bw); break;
        // The recorded nC class is used as it stands, so the CAVLC rewrite depends on no neighbour
        // counts.
        case EV_CAVLC_BLOCK: {
            int count = e.c;
            writeCavlcBlockOfKind(&out.bw, (TrovCavlcBlockKind)e.a, e.levels, e.runs, e.b, &count);
            break;
        }
        case EV_MB_BEGIN: {
            // This macroblock stays current for all events up to the next EV_MB_BEGIN. Each one
            // gets slice number 1, as the fixture serves this slice alone.
            mb = &f.mbs[e.a];
            mb->sliceNumber = 1;
            trovSetMbAvailability(cc, mb);
            // The type as the walk found it (the skip flag and the residual
            // contexts read it before the elements that set it).
            for (size_t j = k; j < events.size(); ++j)
                if (events[j].kind == EV_MB_END) {
                    mb->mbType = events[j].snapshot.mbType;
                    mb->cbp = events[j].snapshot.cbp;
                    break;
                }
            break;
        }
        case EV_MB_END: {
            // The snapshot holds the walker's slice number, which grows through the file. The
            // local number is put back so that all macroblocks of this slice keep sharing one.
            const int slice = mb->sliceNumber;
            *mb = e.snapshot;
            mb->sliceNumber = slice;
            break;
        }
        case EV_SKIP: trovWriteSkipFlag_CABAC(cc, mb); break;
        case EV_MBTYPE: writeMB_typeInfo_CABAC(cc, mb, e.a); break;
        case EV_SUBMB: trovWriteSubMbType_CABAC(cc, e.a); break;
        case EV_REF:
            trovWriteRefIdx_CABAC(cc, mb, e.a, e.b, e.e);
            storePartitionRefs(cc, mb, e.a, e.b, e.c, e.d, e.e);
            break;
        case EV_MVD: trovWriteMvd_CABAC(cc, mb, e.a, e.b, e.c, e.d, e.e, e.f); break;
        case EV_T8:
            // The writers for this flag, the chroma mode, the coded block pattern and the QP delta
            // take their value from the macroblock, so the field must be set before the call.
            mb->transformSize8x8Flag = e.a;
            trovWriteTransform8x8Flag_CABAC(cc, mb);
            break;
        case EV_MODE: trovWriteIntraPredMode_CABAC(cc, e.a); break;
        case EV_CHROMA:
            mb->intraChromaPredMode = e.a;
            trovWriteChromaPredMode_CABAC(cc, mb);
            break;
        case EV_CBP:
            mb->cbp = e.a;
            trovWriteCodedBlockPattern_CABAC(cc, mb);
            break;
        case EV_QP:
            mb->mbQpDelta = e.a;
            trovWriteQpDelta_CABAC(cc, mb);
            break;
        case EV_RESID:
            trovWriteResidualBlock_CABAC(cc, mb, (TrovCabacBlockType)e.a, e.b, e.c, e.d, e.levels, e.runs);
            break;
        case EV_END: trovWriteEndOfSlice_CABAC(cc, e.a); break;
        }
    }
    // A CABAC slice gets its stop bit from the flush at the final EV_END, so adding trailing bits
    // there would put in a second one.
    if (!cabac)
        trovWriteRbspTrailingBits(&out.bw);
    std::vector<uint8_t> ebsp = out.ebsp();
    std::vector<uint8_t> rb(ebsp.size() + TROV_RBSP_SLACK);
    long n = trovEbspToRbsp(rb.data(), rb.size(), ebsp.data(), ebsp.size(), TROV_RBSP_SLACK);
    // A failed conversion gives an empty result, which then counts as a differing slice.
    rb.resize(n < 0 ? 0 : n);
    return rb;
}

// Our slice data against libx264's. CAVLC must match exactly. CABAC must
// match in every bit up to and including our rbsp_stop_one_bit: our engine
// ends the arithmetic code as the standard's flush does, with the stop bit
// as its last bit, while libx264 writes out its whole low register and
// puts a stop bit of its own behind it; a decoder reads neither past the
// point where the code ends.
bool sameCode(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs, bool cabac)
{
    if (!cabac || ours.empty())
        return ours == theirs;
    if (ours.size() != theirs.size())
        return false;
    const size_t last = ours.size() - 1;
    if (!std::equal(ours.begin(), ours.begin() + (long)last, theirs.begin()))
        return false;
    // The caller has stripped trailing zero bytes, so this byte is not zero. If it is 0x58, stop
    // is 0x08 and mask 0xf8; 0x5b on the other side then matches, since the three bits below the
    // stop bit are ignored.
    const uint8_t stop = ours[last] & (uint8_t)-ours[last]; // lowest set bit
    const uint8_t mask = (uint8_t) ~(stop - 1);
    return (ours[last] & mask) == (theirs[last] & mask);
}

// Walks every slice of an Annex-B file.
Walk walkStream(const std::vector<uint8_t> &file)
{
    Walk w;
    Sps sps;
    Pps pps;
    std::unique_ptr<CodingFixture> pic;
    // The slice number grows through the whole file and is not reset per picture, so macroblocks
    // of different slices never share one. expectFirstMb is where the next slice of the picture
    // must begin.
    int sliceNumber = 0, expectFirstMb = 0;
    size_t i = 0;
    auto nextStart = [&](size_t from) {
        for (size_t k = from; k + 2 < file.size(); ++k)
            if (file[k] == 0 && file[k + 1] == 0 && file[k + 2] == 1)
                return k;
        return file.size();
    };
    i = nextStart(0);
    while (i < file.size()) {
        const size_t start = i + 3;
        size_t end = nextStart(start);
        const size_t next = end;
        // A NAL unit does not end in a zero byte, so zeros here are padding or the first byte of a
        // four-byte start code.
        while (end > start && file[end - 1] == 0)
            --end;
        std::vector<uint8_t> rbsp(end - start + TROV_RBSP_SLACK);
        long n = trovEbspToRbsp(rbsp.data(), rbsp.size(), file.data() + start, end - start, TROV_RBSP_SLACK);
        i = next;
        if (n < 1)
            continue;
        // A header byte of 0x65 gives type 5, an IDR slice, and refIdc 3.
        const int type = rbsp[0] & 31, refIdc = (rbsp[0] >> 5) & 3;
        // Other units are copied unchanged, while slices are appended once rewritten. Doing both
        // in file order keeps each parameter set ahead of the slices that use it.
        if (type != 1 && type != 5)
            w.stream.insert(w.stream.end(), file.begin() + (long)start - 3, file.begin() + (long)end);
        TrovBitReader br;
        trovBitReaderInit(&br, rbsp.data() + 1, (int)n - 1);
        if (type == 7) {
            sps = parseSps(&br);
            if (!sps.ok || sps.chromaFormat != 1) {
                w.error = "unsupported SPS";
                return w;
            }
            continue;
        }
        if (type == 8) {
            pps = parsePps(&br);
            if (!pps.ok) {
                w.error = "unsupported PPS";
                return w;
            }
            continue;
        }
        if (type != 1 && type != 5)
            continue;
        const int firstMb = ue(&br);
        const int sliceType = ue(&br) % 5;
        ue(&br);
        if (sliceType != 0 && sliceType != 2) {
            w.error = "slice type";
            return w;
        }
        // Macroblock 0 starts a new picture, and the one before must be complete by then. The
        // fixture lives on across the slices of one picture.
        if (firstMb == 0) {
            if (pic && expectFirstMb != sps.mbWidth * sps.mbHeight) {
                w.error = "picture ended early";
                return w;
            }
            pic = std::make_unique<CodingFixture>(sps.mbWidth, sps.mbHeight);
            ++w.pictures;
            expectFirstMb = 0;
        }
        if (!pic || firstMb != expectFirstMb) {
            w.error = "slice does not continue the picture";
            return w;
        }
        u(&br, sps.log2MaxFrameNum);
        if (type == 5)
            ue(&br);
        if (sps.pocType == 0) {
            u(&br, sps.log2MaxPocLsb);
            if (pps.bottomFieldPicOrder)
                se(&br);
        }
        if (pps.redundant)
            ue(&br);
        int numRef = pps.numRefDefault;
        if (sliceType == 0) {
            if (u(&br, 1))
                numRef = ue(&br) + 1;
            // Each reordering command has one operand, and 3 ends the list.
            if (u(&br, 1))
                for (int idc = ue(&br); idc != 3; idc = ue(&br)) {
                    if (idc < 0 || idc > 3) {
                        w.error = "reordering";
                        return w;
                    }
                    ue(&br);
                }
        }
        if (refIdc) {
            if (type == 5) {
                u(&br, 2);
            } else if (u(&br, 1)) {
                // Operation 0 ends the list. Operation 3 has two operands, 5 has none and the
                // others have one; a miscount would shift every field after it.
                for (int op = ue(&br); op != 0; op = ue(&br)) {
                    if (op < 0 || op > 6) {
                        w.error = "marking";
                        return w;
                    }
                    if (op == 1 || op == 3 || op == 2 || op == 6 || op == 4)
                        ue(&br);
                    if (op == 3)
                        ue(&br);
                }
            }
        }
        int cabacIdc = 0;
        if (pps.entropy && sliceType == 0)
            cabacIdc = ue(&br);
        const int qp = pps.picInitQp + se(&br);
        // A value of 1 turns the deblocking filter off, and only then are the two offsets absent.
        if (pps.deblockingControl && ue(&br) != 1) {
            se(&br);
            se(&br);
        }

        // Counted from the byte after the NAL header, which is also where the pointer given to
        // rewriteSlice starts.
        const int headerBits = (int)br.position;
        std::vector<Event> events;
        gRec = &events;
        // events is local, so every early return below must clear gRec. The guard is declared
        // after events and is therefore destroyed first.
        struct Stop {
            ~Stop() { gRec = nullptr; }
        } stopRecording;
        TrovCodingContext *cc = pic->cc.get();
        cc->sliceType = sliceType == 2 ? TROV_SLICE_I : TROV_SLICE_P;
        cc->transform8x8Mode = pps.transform8x8;
        const bool iSlice = sliceType == 2, cabac = pps.entropy;
        ++sliceNumber;
        ++w.slices;
        if (cabac && trovCabacStartSliceDec(cc, &br, cabacIdc, qp) < 0) {
            w.error = "CABAC start";
            return w;
        }
        const int mbCount = sps.mbWidth * sps.mbHeight;
        int addr = firstMb;
        bool more = true;
        // The number is set before availability is worked out, since a neighbour counts as
        // available only within the same slice.
        auto enter = [&](TrovMacroblock *mb) {
            mb->sliceNumber = sliceNumber;
            trovSetMbAvailability(cc, mb);
        };
        while (more) {
            if (addr >= mbCount) {
                w.error = "past the picture at slice " + std::to_string(w.slices);
                return w;
            }
            TrovMacroblock *mb = &pic->mbs[addr];
            if (cabac) {
                enter(mb);
                rec(EV_MB_BEGIN, addr);
                bool skipped = !iSlice && trovReadSkipFlag_CABAC(cc, mb);
                if (!iSlice)
                    rec(EV_SKIP, skipped);
                if (skipped) {
                    mb->mbType = TROV_MB_P_SKIP;
                    ++w.skipped;
                } else {
                    const int v = trovReadMbType_CABAC(cc, mb);
                    rec(EV_MBTYPE, v);
                    if (!walkMacroblock(cc, mb, &br, true, iSlice, v, numRef, pps, &w)) {
                        w.error = "CABAC macroblock " + std::to_string(addr) + " slice " + std::to_string(w.slices);
                        return w;
                    }
                }
                // Taken after the whole macroblock is parsed, so that the rewrite can give later
                // macroblocks the neighbour data the walk had.
                rec(EV_MB_END).snapshot = *mb;
                ++w.macroblocks;
                ++addr;
                more = !trovReadEndOfSlice_CABAC(cc);
                rec(EV_END, !more);
                if (cc->cabacDecoder.failed) {
                    w.error = "CABAC engine failed";
                    return w;
                }
                // The position is rounded up to whole bytes, so in 100 bytes of data the code must
                // end between bits 793 and 800. This catches a walk that stops too early without
                // any other error.
                if (!more && (br.position + 7) / 8 != (uint32_t)br.length) {
                    w.error = "CABAC slice data does not end at the stop bit";
                    return w;
                }
                continue;
            }
            if (!iSlice) {
                const int run = rue(&br);
                if (run < 0 || addr + run > mbCount) {
                    w.error = "skip run";
                    return w;
                }
                for (int k = 0; k < run; ++k) {
                    TrovMacroblock *s = &pic->mbs[addr++];
                    enter(s);
                    s->mbType = TROV_MB_P_SKIP;
                    // Skipped macroblocks have no coefficients, and their neighbours read these
                    // counts when they predict nC.
                    for (auto &t : s->totalCoeff)
                        for (auto &c : t)
                            c = 0;
                    ++w.skipped;
                    ++w.macroblocks;
                }
                // A slice may end with a skip run. No macroblock type follows then, and addr may
                // already be one past the picture.
                if (run > 0 && !trovMoreRbspData(&br))
                    break;
                // The run has moved addr on, so the pointer taken at the top of the loop is out of
                // date.
                mb = &pic->mbs[addr];
            }
            enter(mb);
            const int v = rue(&br);
            if (!walkMacroblock(cc, mb, &br, false, iSlice, v, numRef, pps, &w)) {
                w.error = "CAVLC macroblock " + std::to_string(addr) + " slice " + std::to_string(w.slices);
                return w;
            }
            ++w.macroblocks;
            ++addr;
            // CAVLC has no end-of-slice flag; the slice lasts until only the trailing bits remain.
            more = trovMoreRbspData(&br);
        }
        expectFirstMb = addr;
        gRec = nullptr;
        std::vector<uint8_t> again =
            rewriteSlice(events, rbsp.data() + 1, headerBits, cabac, iSlice, cabacIdc, qp, sps.mbWidth, sps.mbHeight);
        // The NAL header byte is left out, as the rewrite does not produce it. Zero bytes behind
        // the stop bit are stripped from both sides, which sameCode needs to find its last set
        // bit.
        std::vector<uint8_t> original(rbsp.begin() + 1, rbsp.begin() + n);
        while (!original.empty() && original.back() == 0)
            original.pop_back();
        while (!again.empty() && again.back() == 0)
            again.pop_back();
        if (sameCode(again, original, cabac))
            ++w.rewritten;
        else if (w.error.empty())
            w.error = "rewritten slice " + std::to_string(w.slices) + " differs";
        // Escaping adds at most one byte for every two, so twice the size leaves room. The header
        // byte is reused, which keeps the unit's type and reference level.
        std::vector<uint8_t> ebsp(2 * again.size() + 16);
        const long len = trovRbspToEbsp(ebsp.data(), ebsp.size(), again.data(), again.size());
        const uint8_t head[] = {0, 0, 0, 1, rbsp[0]};
        w.stream.insert(w.stream.end(), head, head + 5);
        w.stream.insert(w.stream.end(), ebsp.begin(), ebsp.begin() + (len < 0 ? 0 : len));
    }
    if (pic && expectFirstMb != sps.mbWidth * sps.mbHeight)
        w.error = "last picture ended early";
    return w;
}

struct StreamCase {
    const char *name;
    const char *size;
    const char *options; // libx264's options as ffmpeg names them
};

class X264Walk : public ::testing::TestWithParam<StreamCase> { };

TEST_P(X264Walk, EverySliceParsesToItsEnd)
{
    const StreamCase &c = GetParam();
    std::string error;
    const std::vector<uint8_t> data =
        codec_streams::x264FromLavfi(std::string("testsrc2=size=") + c.size + ":rate=25", 8, c.options, &error);
    // If encoding failed, the walk would have nothing to say, so the test stops here and shows the
    // encoder's message.
    ASSERT_GT(data.size(), 100u) << error;
    Walk w = walkStream(data);
    EXPECT_EQ(w.error, "") << c.name;
    EXPECT_EQ(w.pictures, 8);
    EXPECT_EQ(w.rewritten, w.slices) << "slices our writers reproduce bit for bit";
    // libavcodec decodes the stream our writers coded to the same pictures.
    const codec_streams::Pictures expected = codec_streams::decodeLibav(data);
    EXPECT_EQ(expected.frames.size(), 8u) << expected.error;
    const codec_streams::Pictures again = codec_streams::decodeLibav(w.stream);
    EXPECT_EQ(again.width, expected.width);
    EXPECT_EQ(again.height, expected.height);
    EXPECT_TRUE(again.frames == expected.frames) << "libavcodec decodes our rewritten stream differently";
    EXPECT_GT(w.macroblocks, 0);
    std::printf("%s: %d pictures, %d slices (%d rewritten bit-exact), %d macroblocks (%d skipped, %d intra, %d inter, "
                "%d 8x8 blocks, %d "
                "qp deltas)\n",
                c.name, w.pictures, w.slices, w.rewritten, w.macroblocks, w.skipped, w.intra, w.inter, w.coded8x8,
                w.qpDeltas);
}

// The main and high profile entries switch off B-frames and weighted prediction, which the walker
// rejects; baseline has neither. All sizes are multiples of 16, and the QP extremes give very
// dense and very sparse residuals.
const StreamCase kStreams[] = {
    {"baseline_cavlc", "176x144", "-profile:v baseline -x264-params ref=3:keyint=4:slices=2"},
    {"baseline_cavlc_qp2", "96x80", "-profile:v baseline -qp 2 -x264-params keyint=4"},
    {"high_cavlc_8x8", "208x112", "-profile:v high -x264-params cabac=0:bframes=0:weightp=0:ref=2:keyint=5"},
    {"high_cavlc_8x8_qp1", "96x64", "-profile:v high -qp 1 -x264-params cabac=0:bframes=0:weightp=0:keyint=4"},
    {"high_cabac_idc0", "176x144", "-profile:v high -x264-params bframes=0:weightp=0:ref=3:keyint=5:cabac-idc=0"},
    {"high_cabac_idc2", "208x112", "-profile:v high -x264-params bframes=0:weightp=0:ref=3:slices=3:cabac-idc=2"},
    {"high_cabac_qp1", "96x64", "-profile:v high -qp 1 -x264-params bframes=0:weightp=0:keyint=4"},
    {"high_cabac_qp45", "176x144", "-profile:v high -qp 45 -x264-params bframes=0:weightp=0:ref=2:cabac-idc=0"},
    {"high_cabac_idc2_qp12", "144x96", "-profile:v high -qp 12 -x264-params bframes=0:weightp=0:ref=2:cabac-idc=2"},
    {"high_cabac_idc2_qp40", "240x160", "-profile:v high -qp 40 -x264-params bframes=0:weightp=0:slices=2:cabac-idc=2"},
    {"main_cabac_4x4", "160x96", "-profile:v main -x264-params bframes=0:weightp=0:ref=4:cabac-idc=2"},
    {"high_cabac_idc1_8x8", "176x144", "-profile:v high -x264-params bframes=0:weightp=0:ref=3:keyint=5:cabac-idc=1"},
    {"high_cabac_idc1_8x8_qp6", "96x64", "-profile:v high -qp 6 -x264-params bframes=0:weightp=0:cabac-idc=1"},
    {"high_cabac_idc1_8x8_qp38", "208x112",
     "-profile:v high -qp 38 -x264-params bframes=0:weightp=0:slices=2:cabac-idc=1"},
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, X264Walk, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

} // namespace

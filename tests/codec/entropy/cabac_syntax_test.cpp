// CABAC syntax elements: a slice of random macroblocks (every type, every
// element, every residual block type) written and read back with the
// neighbour-dependent contexts, binarisation lengths of known values, and
// refusal of hostile slice data.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cabac_syntax.h"
#include "entropy_fixture.h"

namespace {

// One residual block of a plan. The level list ends at the first zero level, so even a full 8x8
// block of 64 levels needs a 65th entry, and `runs[k]` is the number of zeros skipped in scan
// order before `levels[k]`.
struct Block {
    TrovCabacBlockType type;
    int plane, x, y;
    int16_t levels[66];
    int16_t runs[66];
};

// The expected content of one macroblock. `randomPlan` fills it before any coding, then `codeMb`
// takes it as the source when writing and as the reference when reading. `refs` and `mvd` are
// indexed by partition in coding order, not by 4x4 position, and `blocks` is kept in the order the
// blocks are coded.
struct MbPlan {
    int type = 0; // internal type
    int mbTypeValue = 0; // value of the mb_type element
    int sub[4] = {};
    int refs[4] = {};
    int mvd[16][2] = {};
    int modes[16] = {};
    int chromaMode = 0;
    int cbp = 0;
    int transform8x8 = 0;
    int qpDelta = 0;
    std::vector<Block> blocks;
};

// Partitions of an inter macroblock as (x, y, w, h) in 4x4 blocks.
std::vector<std::array<int, 4>> partitions(const MbPlan &p)
{
    // The result's order is the order in which the mvds are coded, so index k here matches
    // `mvd[k]`. The default case handles P_8x8, quadrant by quadrant: quadrant 3 with sub type 1
    // gives (2, 2, 2, 1) and (2, 3, 2, 1). Four quadrants of sub type 3 give the maximum of 16
    // partitions.
    switch (p.type) {
    case TROV_MB_P16x16: return {{0, 0, 4, 4}};
    case TROV_MB_P16x8: return {{0, 0, 4, 2}, {0, 2, 4, 2}};
    case TROV_MB_P8x16: return {{0, 0, 2, 4}, {2, 0, 2, 4}};
    default: {
        std::vector<std::array<int, 4>> parts;
        for (int q = 0; q < 4; ++q) {
            const int x = 2 * (q & 1), y = 2 * (q >> 1);
            switch (p.sub[q]) {
            case 0: parts.push_back({x, y, 2, 2}); break;
            case 1:
                parts.push_back({x, y, 2, 1});
                parts.push_back({x, y + 1, 2, 1});
                break;
            case 2:
                parts.push_back({x, y, 1, 2});
                parts.push_back({x + 1, y, 1, 2});
                break;
            default:
                for (int k = 0; k < 4; ++k)
                    parts.push_back({x + (k & 1), y + (k >> 1), 1, 1});
            }
        }
        return parts;
    }
    }
}

// Draws a plan whose fields agree with each other, since `codeMb` derives from them which elements
// are present. The draws come from one generator in a fixed order, so adding or moving a draw
// changes all later plans of the same seed.
MbPlan randomPlan(std::mt19937 &rng, bool iSlice)
{
    MbPlan p;
    const int types[] = {TROV_MB_P_SKIP, TROV_MB_P16x16, TROV_MB_P16x8,  TROV_MB_P8x16,
                         TROV_MB_P8x8,   TROV_MB_I4x4,   TROV_MB_I16x16, TROV_MB_I8x8};
    p.type = iSlice ? types[5 + rng() % 3] : types[rng() % 8];
    // Relies on the enumeration placing the intra types at or above TROV_MB_I4x4 and the inter
    // types below it; `codeMb` makes the same test.
    const bool intra = p.type >= TROV_MB_I4x4;
    // A skipped macroblock codes nothing beyond its skip flag, so the zero defaults and the empty
    // block list are already complete.
    if (p.type == TROV_MB_P_SKIP)
        return p;
    p.cbp = (int)(rng() % 48);
    if (p.type == TROV_MB_I16x16) {
        // I_16x16 has no coded block pattern element: prediction mode, chroma pattern and luma
        // flag are folded into mb_type, so luma is all or nothing. Mode 2, chroma 1 and luma 1
        // give cbp 31 and v = 1 + 2 + 4 + 12 = 19, which becomes 25 in a P slice, where the intra
        // values start 6 higher.
        const int luma = rng() & 1, chroma = (int)(rng() % 3), mode = (int)(rng() % 4);
        p.cbp = (luma ? 15 : 0) | (chroma << 4);
        const int v = 1 + mode + 4 * chroma + 12 * luma;
        p.mbTypeValue = iSlice ? v : v + 6;
    } else if (intra) {
        // I4x4 and I8x8 share this mb_type value; the transform flag coded after it tells them
        // apart.
        p.mbTypeValue = iSlice ? 0 : 6;
    } else {
        p.mbTypeValue = p.type == TROV_MB_P8x8 ? 4 : p.type;
    }
    // I8x8 implies the 8x8 transform. Of the inter types, just P16x16 with luma coefficients may
    // draw it; the others keep 0, which is still coded when they have luma coefficients.
    p.transform8x8 = p.type == TROV_MB_I8x8 ? 1 : 0;
    if (p.type == TROV_MB_P16x16 && (p.cbp & 15))
        p.transform8x8 = rng() & 1;
    for (int q = 0; q < 4; ++q) {
        p.sub[q] = (int)(rng() % 4);
        p.refs[q] = (int)(rng() % 3);
    }
    // Half of the vectors lie within 3 of zero, three in ten within 40 and the rest within 3000,
    // so short prefixes and long suffixes both occur. The remainder is cast to int before `range`
    // is subtracted, because the generator's unsigned result would wrap instead of going negative.
    for (auto &m : p.mvd) {
        const int r = (int)(rng() % 10);
        const int range = r < 5 ? 3 : (r < 8 ? 40 : 3000);
        m[0] = (int)(rng() % (2 * range + 1)) - range;
        m[1] = (int)(rng() % (2 * range + 1)) - range;
    }
    for (int &m : p.modes)
        m = (int)(rng() % 9) - 1;
    p.chromaMode = intra ? (int)(rng() % 4) : 0;
    // The range is -26 to 25. About a third of the deltas are then forced to 0, which would
    // otherwise be a rare draw.
    p.qpDelta = (int)(rng() % 52) - 26;
    if (rng() % 3 == 0)
        p.qpDelta = 0;

    auto add = [&](TrovCabacBlockType t, int plane, int x, int y, double density) {
        Block b;
        b.type = t;
        b.plane = plane;
        b.x = x;
        b.y = y;
        randomRunLevels(rng, trovCabacBlockPositions(t), density, 30, b.levels, b.runs, true);
        // For 4:2:0 the standard sends no coded block flag for an 8x8 luma block, so an empty one
        // cannot be expressed. An empty draw is replaced by a single level 1 at a random position
        // from 0 to 63, followed by the terminating zero.
        if (t == TROV_CABAC_LUMA_8x8 && b.levels[0] == 0) {
            b.levels[0] = 1;
            b.runs[0] = (int16_t)(rng() % 64);
            b.levels[1] = 0;
        }
        p.blocks.push_back(b);
    };
    const double dens[] = {0.0, 0.1, 0.5, 1.0};
    if (p.type == TROV_MB_I16x16) {
        // The DC block is present whatever the cbp says, and may itself be empty. The AC blocks
        // follow for all 16 positions or for none.
        add(TROV_CABAC_I16_DC, 0, 0, 0, dens[rng() % 4]);
        if (p.cbp & 15)
            for (int q = 0; q < 4; ++q)
                for (int k = 0; k < 4; ++k)
                    add(TROV_CABAC_I16_AC, 0, 2 * (q & 1) + (k & 1), 2 * (q >> 1) + (k >> 1), dens[rng() % 4]);
    } else {
        // Bit q of the cbp covers quadrant q: cbp 5 gives blocks in quadrants 0 and 2. Blocks go
        // quadrant by quadrant, not in raster order, so q = 1, k = 2 is the block at (2, 1).
        for (int q = 0; q < 4; ++q) {
            if (!((p.cbp >> q) & 1))
                continue;
            if (p.transform8x8)
                add(TROV_CABAC_LUMA_8x8, 0, 2 * (q & 1), 2 * (q >> 1), dens[rng() % 4]);
            else
                for (int k = 0; k < 4; ++k)
                    add(TROV_CABAC_LUMA_4x4, 0, 2 * (q & 1) + (k & 1), 2 * (q >> 1) + (k >> 1), dens[rng() % 4]);
        }
    }
    // The chroma part of the cbp is 0 for nothing, 1 for DC and 2 for DC with AC. Both planes' DC
    // blocks come before the first AC block.
    if (p.cbp >> 4)
        for (int c = 1; c <= 2; ++c)
            add(TROV_CABAC_CHROMA_DC, c, 0, 0, dens[rng() % 4]);
    if ((p.cbp >> 4) == 2)
        for (int c = 1; c <= 2; ++c)
            for (int k = 0; k < 4; ++k)
                add(TROV_CABAC_CHROMA_AC, c, k & 1, k >> 1, dens[rng() % 4]);
    return p;
}

// Writes the macroblock, or reads it and checks every element against the plan.
void codeMb(bool write, TrovCodingContext *cc, TrovMacroblock *mb, const MbPlan &p, bool iSlice, int activeRefs)
{
    // Skip flags exist in P slices alone. The writer takes the flag from `mbType`, so the type is
    // set before the call; the reader learns it from the stream.
    if (!iSlice) {
        if (write) {
            mb->mbType = p.type;
            trovWriteSkipFlag_CABAC(cc, mb);
        } else {
            ASSERT_EQ(trovReadSkipFlag_CABAC(cc, mb), p.type == TROV_MB_P_SKIP);
            if (p.type == TROV_MB_P_SKIP)
                mb->mbType = TROV_MB_P_SKIP;
        }
        if (p.type == TROV_MB_P_SKIP)
            return;
    }
    if (write) {
        mb->mbType = p.type;
        writeMB_typeInfo_CABAC(cc, mb, p.mbTypeValue);
    } else {
        // The reader returns the value of the element, not the internal type, so the type is
        // filled in from the plan for the elements and neighbours that follow.
        ASSERT_EQ(trovReadMbType_CABAC(cc, mb), p.mbTypeValue);
        mb->mbType = p.type;
    }
    const bool intra = p.type >= TROV_MB_I4x4;
    if (!intra) {
        if (p.type == TROV_MB_P8x8)
            for (int q = 0; q < 4; ++q) {
                if (write)
                    trovWriteSubMbType_CABAC(cc, p.sub[q]);
                else
                    ASSERT_EQ(trovReadSubMbType_CABAC(cc), p.sub[q]);
            }
        // ref_idx per partition (per quadrant for P_8x8), then the mvds.
        std::vector<std::array<int, 4>> refParts;
        // P_8x8 has one reference per quadrant however finely the quadrant is split, which is why
        // `refs` needs just four entries while `partitions` may return 16.
        if (p.type == TROV_MB_P8x8)
            for (int q = 0; q < 4; ++q)
                refParts.push_back({2 * (q & 1), 2 * (q >> 1), 2, 2});
        else
            refParts = partitions(p);
        // With a single active reference the index is implied and not coded. The plan's indices
        // run from 0 to 2, so a call that codes them needs three active references.
        if (activeRefs > 1)
            for (size_t k = 0; k < refParts.size(); ++k) {
                const auto &r = refParts[k];
                // The write call gets no partition size, so the reference is stored over the whole
                // partition separately, before the next partition is coded with contexts that
                // depend on its neighbours. The read call is given the size itself.
                if (write) {
                    trovWriteRefIdx_CABAC(cc, mb, r[0], r[1], p.refs[k]);
                    storePartitionRefs(cc, mb, r[0], r[1], r[2], r[3], p.refs[k]);
                } else
                    ASSERT_EQ(trovReadRefIdx_CABAC(cc, mb, r[0], r[1], r[2], r[3]), p.refs[k]);
            }
        auto parts = partitions(p);
        for (size_t k = 0; k < parts.size(); ++k) {
            const auto &r = parts[k];
            if (write) {
                trovWriteMvd_CABAC(cc, mb, r[0], r[1], r[2], r[3], p.mvd[k][0], p.mvd[k][1]);
            } else {
                int32_t x, y;
                ASSERT_EQ(trovReadMvd_CABAC(cc, mb, r[0], r[1], r[2], r[3], &x, &y), 0);
                ASSERT_EQ(x, p.mvd[k][0]);
                ASSERT_EQ(y, p.mvd[k][1]);
            }
        }
    } else if (p.type != TROV_MB_I16x16) {
        // Intra macroblocks code the transform flag here, ahead of the prediction modes, because
        // it decides whether 4 or 16 modes follow. Inter macroblocks code it after the coded block
        // pattern.
        mb->transformSize8x8Flag = p.transform8x8;
        if (write)
            trovWriteTransform8x8Flag_CABAC(cc, mb);
        else
            ASSERT_EQ(trovReadTransform8x8Flag_CABAC(cc, mb), p.transform8x8);
        const int n = p.type == TROV_MB_I8x8 ? 4 : 16;
        for (int i = 0; i < n; ++i) {
            if (write)
                trovWriteIntraPredMode_CABAC(cc, p.modes[i]);
            else
                ASSERT_EQ(trovReadIntraPredMode_CABAC(cc), p.modes[i]);
        }
    }
    if (intra) {
        mb->intraChromaPredMode = p.chromaMode;
        if (write)
            trovWriteChromaPredMode_CABAC(cc, mb);
        else
            ASSERT_EQ(trovReadChromaPredMode_CABAC(cc, mb), p.chromaMode);
    } else {
        // Inter macroblocks have no chroma mode; storing 0 keeps a defined value for later
        // macroblocks that use this one as a neighbour.
        mb->intraChromaPredMode = 0;
    }
    mb->cbp = p.cbp;
    if (p.type != TROV_MB_I16x16) {
        if (write)
            trovWriteCodedBlockPattern_CABAC(cc, mb);
        else
            ASSERT_EQ(trovReadCodedBlockPattern_CABAC(cc, mb), p.cbp);
        // An inter macroblock without luma coefficients has no transform to choose, so the flag is
        // absent and cleared instead.
        if (!intra && (p.cbp & 15)) {
            mb->transformSize8x8Flag = p.transform8x8;
            if (write)
                trovWriteTransform8x8Flag_CABAC(cc, mb);
            else
                ASSERT_EQ(trovReadTransform8x8Flag_CABAC(cc, mb), p.transform8x8);
        } else if (!intra) {
            mb->transformSize8x8Flag = 0;
        }
    }
    // A delta is coded when there is residual to quantise. I_16x16 codes it even with cbp 0,
    // because its DC block is always present.
    if (p.cbp != 0 || p.type == TROV_MB_I16x16) {
        mb->mbQpDelta = p.qpDelta;
        if (write) {
            trovWriteQpDelta_CABAC(cc, mb);
        } else {
            // 99 lies outside the planned range of -26 to 25, so a reader that left the output
            // untouched would not match.
            int v = 99;
            ASSERT_EQ(trovReadQpDelta_CABAC(cc, mb, &v), 0);
            ASSERT_EQ(v, p.qpDelta);
        }
    }
    for (const Block &b : p.blocks) {
        if (write) {
            ASSERT_GE(trovWriteResidualBlock_CABAC(cc, mb, b.type, b.plane, b.x, b.y, b.levels, b.runs), 0);
        } else {
            int16_t coeffs[65] = {};
            const int n = readCabacBlockToScan(cc, mb, b.type, b.plane, b.x, b.y, coeffs);
            ASSERT_GE(n, 0);
            int16_t expect[65] = {};
            // AC blocks leave position 0 to the separately coded DC coefficient. Levels 3, -1 with
            // runs 0, 2 in an AC block land at positions 1 and 4, and the count to match is 2.
            const int first = (b.type == TROV_CABAC_I16_AC || b.type == TROV_CABAC_CHROMA_AC) ? 1 : 0;
            int pos = first, count = 0;
            for (int k = 0; b.levels[k] != 0; ++k, ++count) {
                pos += b.runs[k];
                expect[pos++] = b.levels[k];
            }
            ASSERT_EQ(n, count);
            // Comparing the full array, zeros included, also catches coefficients written at wrong
            // positions.
            for (int i = 0; i < 65; ++i)
                ASSERT_EQ(coeffs[i], expect[i]) << "block type " << b.type << " position " << i;
        }
    }
}

// Writes two slices with one fixture and reads them back with another, so the decoder's neighbour
// data comes from its own pass and not from what the encoder stored.
void sliceRoundTrip(bool iSlice, int idc, int qp, uint32_t seed, int activeRefs)
{
    std::mt19937 rng(seed);
    const int w = 5, h = 4;
    CodingFixture enc(w, h), dec(w, h);
    // Two slices: the second starts in the middle of row 2.
    for (int a = 0; a < w * h; ++a)
        enc.mbs[a].sliceNumber = dec.mbs[a].sliceNumber = a < 12 ? 0 : 1;
    // Called once the slice numbers are in place. With a width of 5, macroblock 12 has its left
    // neighbour 11 and upper neighbour 7 in the other slice, while 17 has its upper neighbour 12
    // in its own.
    enc.setAvailability();
    dec.setAvailability();
    std::vector<MbPlan> plans;
    for (int a = 0; a < w * h; ++a)
        plans.push_back(randomPlan(rng, iSlice));

    WrittenBits out[2];
    for (TrovCodingContext *cc : {enc.cc.get(), dec.cc.get()})
        cc->sliceType = iSlice ? TROV_SLICE_I : TROV_SLICE_P;
    for (int s = 0; s < 2; ++s) {
        trovPutBits(5, 3, &out[s].bw); // a slice header's last bits
        ASSERT_EQ(trovCabacStartSlice(enc.cc.get(), &out[s].bw, idc, qp), 0);
        for (int a = s ? 12 : 0; a < (s ? w * h : 12); ++a) {
            codeMb(true, enc.cc.get(), &enc.mbs[a], plans[a], iSlice, activeRefs);
            // The flag follows each macroblock, skipped ones included, and is 1 just for the last
            // of its slice: 11 in the first, 19 in the second.
            trovWriteEndOfSlice_CABAC(enc.cc.get(), a == (s ? w * h : 12) - 1);
        }
    }
    for (int s = 0; s < 2; ++s) {
        TrovBitReader br;
        out[s].rbsp(&br);
        // Steps over the three header bits, leaving the reader at an unaligned position from which
        // the engine has to find its first byte.
        br.position = 3;
        ASSERT_EQ(trovCabacStartSliceDec(dec.cc.get(), &br, idc, qp), 0);
        for (int a = s ? 12 : 0; a < (s ? w * h : 12); ++a) {
            SCOPED_TRACE("macroblock " + std::to_string(a));
            codeMb(false, dec.cc.get(), &dec.mbs[a], plans[a], iSlice, activeRefs);
            ASSERT_EQ(trovReadEndOfSlice_CABAC(dec.cc.get()), a == (s ? w * h : 12) - 1);
        }
        EXPECT_EQ(dec.cc->cabacDecoder.failed, 0);
        // Rounded up to whole bytes, the final position must equal the RBSP length, so no byte is
        // left unread.
        EXPECT_EQ((int)((br.position + 7) / 8), br.length);
    }
}

TEST(CabacSyntax, SlicesOfRandomMacroblocksRoundTrip)
{
    // Each run gets its own seed. P slices run with one active reference, which leaves ref_idx
    // out, and with three, which codes it.
    uint32_t seed = 1;
    for (int qp : {12, 30, 45}) {
        sliceRoundTrip(true, 0, qp, seed++, 1);
        for (int idc : {0, 2}) {
            sliceRoundTrip(false, idc, qp, seed++, 1);
            sliceRoundTrip(false, idc, qp, seed++, 3);
        }
    }
}

// Bins of an element, counted by the encoder.
template<typename F> uint32_t binsOf(F code)
{
    // Each call starts a fresh P slice at QP 26 and hands over macroblock 0, which has no
    // neighbours. The counter is sampled after the start, so just the bins of `code` are counted;
    // the slice is never finished, as its bytes are not used.
    CodingFixture f(2, 2);
    WrittenBits w;
    f.cc->sliceType = TROV_SLICE_P;
    trovCabacStartSlice(f.cc.get(), &w.bw, 0, 26);
    const uint32_t before = f.cc->cabacEncoder.binCount;
    code(f.cc.get(), &f.mbs[0]);
    return f.cc->cabacEncoder.binCount - before;
}

TEST(CabacSyntax, BinarisationLengths)
{
    // For 17, nine prefix bins leave 8, which the third-order Exp-Golomb suffix codes as 1, 0 and
    // four zero bits; with the sign that is 9 + 6 + 1 = 16.
    struct Mvd {
        int v;
        uint32_t bins;
    };
    // 0 is one bin; 8 ends its prefix with a 0 after eight 1s, plus a sign;
    // 9 has nine prefix bins, four suffix bins (0000) and a sign.
    for (Mvd m : {Mvd{0, 1}, Mvd{1, 3}, Mvd{-8, 10}, Mvd{9, 14}, Mvd{-9, 14}, Mvd{17, 16}})
        EXPECT_EQ(
            binsOf([&](TrovCodingContext *cc, TrovMacroblock *mb) { trovWriteMvd_CABAC(cc, mb, 0, 0, 4, 4, m.v, 0); }),
            m.bins + 1)
            << m.v; // + the vertical 0
    // The delta is mapped to an unsigned number, 2v - 1 for positive v and -2v otherwise, then
    // coded in unary with a closing 0. So 2 maps to 3 and takes 4 bins, and -26 maps to 52 and
    // takes 53.
    struct Qp {
        int v;
        uint32_t bins;
    };
    for (Qp q : {Qp{0, 1}, Qp{1, 2}, Qp{-1, 3}, Qp{2, 4}, Qp{-26, 53}})
        EXPECT_EQ(binsOf([&](TrovCodingContext *cc, TrovMacroblock *mb) {
                      mb->mbQpDelta = q.v;
                      trovWriteQpDelta_CABAC(cc, mb);
                  }),
                  q.bins)
            << q.v;
    // A first macroblock with no neighbours codes mb_skip_flag with increment 0.
    CodingFixture f(2, 2);
    EXPECT_EQ(trovCabacCtxIncSkip(f.cc.get(), &f.mbs[0]), 0);
    f.mbs[0].mbType = TROV_MB_P16x16;
    // The left neighbour is now a macroblock that is not skipped, which adds 1; there is no row
    // above to add more.
    EXPECT_EQ(trovCabacCtxIncSkip(f.cc.get(), &f.mbs[1]), 1);
    // A coded 8x8 block marks its four 4x4 bits for the right neighbour.
    f.mbs[0].codedBlockFlags = trovCabacCodedBlockBit(TROV_CABAC_LUMA_8x8, 0, 2, 0);
    f.mbs[1].mbType = TROV_MB_P16x16;
    // The 8x8 block at (2, 0) covers columns 2 and 3 of rows 0 and 1. Block (0, 1) of the next
    // macroblock has (3, 1) on its left, so the left neighbour contributes 1, and the uncoded
    // block above it contributes 0.
    EXPECT_EQ(trovCabacCtxIncCodedBlockFlag(f.cc.get(), &f.mbs[1], TROV_CABAC_LUMA_4x4, 0, 0, 1), 1);
}

TEST(CabacSyntax, RefusesHostileSliceData)
{
    struct Row {
        const char *name;
        uint8_t fill;
        int what;
    };
    const Row rows[] = {
        {"mvd suffix of ones", 0xFF, 0}, {"level suffix of ones", 0xFF, 1}, {"qp delta of ones", 0xFF, 2},
        {"ref_idx of ones", 0xFF, 3},    {"data runs out", 0x5A, 4},
    };
    for (const Row &r : rows) {
        CodingFixture f(2, 2);
        TrovCodingContext *cc = f.cc.get();
        cc->sliceType = TROV_SLICE_P;
        // The last row gets 6 bytes so that the data ends early; the others get 400 so that the
        // ones last. The slack is appended as zeros and left out of the length given to the
        // reader.
        std::vector<uint8_t> data(r.what == 4 ? 6 : 400, r.fill);
        data.resize(data.size() + TROV_RBSP_SLACK, 0);
        TrovBitReader br;
        trovBitReaderInit(&br, data.data(), (int)data.size() - TROV_RBSP_SLACK);
        ASSERT_EQ(trovCabacStartSliceDec(cc, &br, 0, 26), 0);
        TrovMacroblock *mb = &f.mbs[0];
        mb->mbType = TROV_MB_P16x16;
        int16_t coeffs[65];
        int32_t x, y;
        int v;
        bool refused = false;
        // One element may still decode to a legal value, so the same element is read repeatedly
        // until a refusal or the limit of 2000.
        for (int i = 0; i < 2000 && !refused; ++i) {
            switch (r.what) {
            case 0: refused = trovReadMvd_CABAC(cc, mb, 0, 0, 4, 4, &x, &y) < 0; break;
            case 1: refused = readCabacBlockToScan(cc, mb, TROV_CABAC_LUMA_8x8, 0, 0, 0, coeffs) < 0; break;
            case 2: refused = trovReadQpDelta_CABAC(cc, mb, &v) < 0; break;
            case 3: refused = trovReadRefIdx_CABAC(cc, mb, 0, 0, 4, 4) < 0; break;
            default: refused = readCabacBlockToScan(cc, mb, TROV_CABAC_LUMA_4x4, 0, 0, 0, coeffs) < 0; break;
            }
            // Running out of data may show in the engine's flag rather than in a return value, so
            // either one counts as a refusal.
            refused = refused || cc->cabacDecoder.failed;
        }
        EXPECT_TRUE(refused) << r.name;
    }
    // 4:4:4 chroma in CABAC is refused (the encoder codes 4:2:0 only).
    CodingFixture f(1, 1);
    f.cc->yuv444 = 1;
    f.mbs[0].cbp = 0x2F;
    std::vector<uint8_t> data(64, 0x33);
    TrovBitReader br;
    trovBitReaderInit(&br, data.data(), 60);
    // The engine must start properly here, so that the -1 below comes from the block reader and
    // not from a failed start.
    ASSERT_EQ(trovCabacStartSliceDec(f.cc.get(), &br, 0, 26), 0);
    int16_t coeffs[65];
    EXPECT_EQ(readCabacBlockToScan(f.cc.get(), &f.mbs[0], TROV_CABAC_CHROMA_DC, 1, 0, 0, coeffs), -1);
}

} // namespace

// Fuzz target: arbitrary bytes as CAVLC residual data or as CABAC slice
// data, parsed by the entropy readers as a macroblock parser would, over a
// small picture. Nothing may crash, hang or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cabac_syntax.h"
#include "cavlc_dec.h"
#include "cavlc_tables.h"
#include "neighbour.h"
#include "vlc_dec.h"

namespace {

// Parses arbitrary bytes with the CAVLC or the CABAC readers, chosen by the top bit of the first
// byte, over a picture of a few macroblocks. The picture owns the arrays and the coding context
// holds raw pointers into them, so they must keep their size once the constructor has run. The
// parsers store types, coefficient counts and coded block patterns in the macroblocks as they go,
// which gives later blocks neighbours to predict from. A negative result from a checked reader
// ends the input, since the position in the stream means nothing after that.
struct Picture {
    std::unique_ptr<TrovCodingContext> cc = std::make_unique<TrovCodingContext>();
    std::vector<TrovMacroblock> mbs;
    std::vector<int32_t> refs, mvs;
    Picture(int w, int h)
    {
        cc->mbWidth = w;
        cc->mbHeight = h;
        cc->mbCount = w * h;
        cc->blockColumns = 4 * w;
        cc->blockRows = 4 * h;
        cc->chromaMbSize = 8;
        mbs.resize(w * h);
        refs.assign(16 * w * h, 0);
        mvs.assign(32 * w * h, 0);
        cc->macroblocks = mbs.data();
        cc->refIndices = refs.data();
        // The flat array holds 32 integers per macroblock, seen here as 16 pairs, one for each 4x4
        // block.
        cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
        for (int a = 0; a < w * h; ++a) {
            mbs[a].mbX = a % w;
            mbs[a].mbY = a / w;
            mbs[a].mbAddr = a;
            // Splits the picture into two slices, so some neighbours lie across a slice border: in
            // the 3x2 picture addresses 0 to 2 are slice 0 and 3 to 5 slice 1.
            mbs[a].sliceNumber = a < w * h / 2 ? 0 : 1;
        }
        // Runs only after every macroblock has its address and slice number.
        for (auto &m : mbs)
            trovSetMbAvailability(cc.get(), &m);
    }
};

void fuzzCavlc(const uint8_t *data, size_t size, int mode)
{
    std::vector<uint8_t> rbsp(data, data + size);
    // Zeroed slack follows the data, while the reader is told the length without it.
    rbsp.resize(size + TROV_RBSP_SLACK, 0);
    TrovBitReader br;
    trovBitReaderInit(&br, rbsp.data(), (int)size);
    Picture pic(2, 2);
    TrovCodingContext *cc = pic.cc.get();
    // Ends when the bits are used up, or after 4096 blocks at the latest.
    for (int blocks = 0; blocks < 4096 && br.position < 8u * size; ++blocks) {
        // Sixteen blocks go to each macroblock in turn, and block 64 returns to the first, which
        // still holds the counts of the earlier round.
        TrovMacroblock *mb = &pic.mbs[(blocks / 16) % 4];
        mb->mbType = (blocks & 1) ? TROV_MB_I4x4 : TROV_MB_P16x16;
        const int x = blocks % 4, y = (blocks / 4) % 4;
        int16_t levels[16], runs[16], coeffs[64] = {};
        // The kind changes with every block. Since 64 % 3 is 1, a position gets the next kind each
        // time its macroblock comes round again.
        TrovCavlcBlockKind kind = (TrovCavlcBlockKind)((mode + blocks) % 3);
        const int positions = kind == TROV_CAVLC_CHROMA_DC_420 ? 4 : ((blocks % 5) == 0 ? 15 : 16);
        const int nC = kind == TROV_CAVLC_4x4 ? trovPredictTotalCoeffLumaDec(cc, mb, x, y) : 0;
        // Passed in as the number of positions, and used afterwards as the number of coefficients
        // read.
        int count = positions;
        if (trovReadResidualBlockKind_CAVLC(&br, kind, levels, runs, trovNcClassOf(nC), &count) < 0)
            return;
        // A block of 15 positions has no DC coefficient, so its scan starts at 1.
        trovRunLevelToScan(levels, runs, count, positions == 15 ? 1 : 0, coeffs);
        // Kept for the prediction of nC in later blocks, which is made for this kind only.
        if (kind == TROV_CAVLC_4x4)
            mb->totalCoeff[0][x + 4 * y] = (uint8_t)count;
    }
}

void fuzzCabac(const uint8_t *data, size_t size, int mode)
{
    if (size < 3)
        return;
    Picture pic(3, 2);
    TrovCodingContext *cc = pic.cc.get();
    const bool iSlice = mode & 1;
    cc->sliceType = iSlice ? TROV_SLICE_I : TROV_SLICE_P;
    cc->transform8x8Mode = (mode >> 1) & 1;
    cc->yuv444 = (mode & 8) ? 1 : 0;
    const int idc = data[0] % 3, qp = data[1] % 52, refs = 1 + data[2] % 3;
    std::vector<uint8_t> rbsp(data + 3, data + size);
    rbsp.resize(size - 3 + TROV_RBSP_SLACK, 0);
    TrovBitReader br;
    trovBitReaderInit(&br, rbsp.data(), (int)(size - 3));
    if (trovCabacStartSliceDec(cc, &br, idc, qp) < 0)
        return;
    TrovCabacDecoder *d = &cc->cabacDecoder;
    // The decoder's failed flag is looked at between macroblocks, which covers the readers whose
    // results are not checked below.
    for (int a = 0; a < cc->mbCount && !d->failed; ++a) {
        TrovMacroblock *mb = &pic.mbs[a];
        if (!iSlice && trovReadSkipFlag_CABAC(cc, mb)) {
            mb->mbType = TROV_MB_P_SKIP;
        } else {
            int v = trovReadMbType_CABAC(cc, mb);
            // In a P slice 8 becomes intra value 2 and 3 becomes -3, so the sign separates inter
            // from intra below.
            if (!iSlice)
                v = v >= 6 ? v - 6 : -v; // intra values, or minus the P type
            if (v == 25)
                return; // I_PCM is refused by the macroblock parser
            int16_t levels[64];
            uint8_t positions[64];
            // Starts the residual anew for each block. All blocks share the two arrays, so each
            // overwrites the one before.
            auto block = [&](TrovCabacBlockType t, int plane, int x, int y) {
                trovCabacStartResidualDec(cc, mb);
                return trovReadResidualBlock_CABAC(cc, mb, t, plane, x, y, levels, positions);
            };
            if (v < 0) {
                const int t = -v;
                mb->mbType = t == 4 ? TROV_MB_P8x8 : t;
                const int parts = t == 1 ? 1 : (t == 4 ? 4 : 2);
                for (int k = 0; k < parts; ++k) {
                    if (t == 4)
                        trovReadSubMbType_CABAC(cc);
                    // With a single reference there is no index in the stream to read. Part k sits
                    // at (2 * (k & 1), 2 * (k >> 1)) in 4x4 units, so part 3 is at (2, 2).
                    if (refs > 1 && trovReadRefIdx_CABAC(cc, mb, 2 * (k & 1), 2 * (k >> 1), 2, 2) < 0)
                        return;
                    int32_t x, y;
                    if (trovReadMvd_CABAC(cc, mb, 2 * (k & 1), 2 * (k >> 1), 2, 2, &x, &y) < 0)
                        return;
                }
            } else if (v == 0) {
                mb->mbType = TROV_MB_I4x4;
                if (cc->transform8x8Mode && trovReadTransform8x8Flag_CABAC(cc, mb))
                    mb->mbType = TROV_MB_I8x8;
                for (int i = 0; i < (mb->mbType == TROV_MB_I8x8 ? 4 : 16); ++i)
                    trovReadIntraPredMode_CABAC(cc);
                mb->intraChromaPredMode = trovReadChromaPredMode_CABAC(cc, mb);
            } else {
                mb->mbType = TROV_MB_I16x16;
                mb->intraChromaPredMode = trovReadChromaPredMode_CABAC(cc, mb);
                int q;
                // For this type the QP delta and the DC block are read whatever the pattern is;
                // the other types read a delta only when their pattern is not zero.
                if (trovReadQpDelta_CABAC(cc, mb, &q) < 0)
                    return;
                if (block(TROV_CABAC_I16_DC, 0, 0, 0) < 0)
                    return;
            }
            if (mb->mbType != TROV_MB_I16x16) {
                mb->cbp = trovReadCodedBlockPattern_CABAC(cc, mb);
                int q;
                if (mb->cbp && trovReadQpDelta_CABAC(cc, mb, &q) < 0)
                    return;
            } else {
                // The pattern is part of the 16x16 type, not read separately. For v = 18, v - 1 is
                // 17: luma 15, chroma (17 / 4) % 3 = 1, giving 31.
                mb->cbp = ((v - 1) >= 12 ? 15 : 0) | ((((v - 1) / 4) % 3) << 4);
            }
            for (int b = 0; b < 16; ++b) {
                if (!((mb->cbp >> (b / 4)) & 1))
                    continue;
                // Blocks run in 8x8 groups, not in raster order: b = 6 is at (2, 1) and b = 13 at
                // (3, 2).
                const int x = 2 * ((b / 4) & 1) + (b & 1), y = 2 * (b / 8) + ((b >> 1) & 1);
                TrovCabacBlockType t = mb->mbType == TROV_MB_I16x16 ? TROV_CABAC_I16_AC
                                       : mb->mbType == TROV_MB_I8x8 ? TROV_CABAC_LUMA_8x8
                                                                    : TROV_CABAC_LUMA_4x4;
                // One 8x8 block stands for its group of four, so only b = 0, 4, 8 and 12 are read.
                if (t == TROV_CABAC_LUMA_8x8 && (b & 3))
                    continue;
                if (block(t, 0, x, y) < 0)
                    return;
            }
            // A chroma part of 1 brings the DC blocks of both planes; 2 brings the AC blocks as
            // well, after both DC blocks.
            if (mb->cbp >> 4)
                for (int p = 1; p <= 2; ++p)
                    if (block(TROV_CABAC_CHROMA_DC, p, 0, 0) < 0)
                        return;
            if ((mb->cbp >> 4) == 2)
                for (int p = 1; p <= 2; ++p)
                    for (int k = 0; k < 4; ++k)
                        if (block(TROV_CABAC_CHROMA_AC, p, k & 1, k >> 1) < 0)
                            return;
        }
        // Read after skipped macroblocks too, so it stands outside the branch above.
        if (trovReadEndOfSlice_CABAC(cc))
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The mode byte must exist before it is read; an input of that byte alone reaches a parser
    // with size 0.
    if (size < 1)
        return 0;
    const int mode = data[0];
    if (mode & 0x80)
        fuzzCabac(data + 1, size - 1, mode);
    else
        fuzzCavlc(data + 1, size - 1, mode);
    return 0;
}

/*
 * Builds the inputs and reference results that entropy tests compare against. CodingFixture owns
 * the picture arrays and lends raw pointers to its context, so those vectors must keep their size
 * while the context is in use. Random run/level lists go through the CAVLC block writer into
 * WrittenBits, whose bytes rbsp() turns into a reader; CABAC blocks are instead read straight into
 * scan order.
 */
#include "entropy_fixture.h"

#include "kernel_table.h"
#include "neighbour.h"

void storePartitionRefs(TrovCodingContext *cc, const TrovMacroblock *mb, int blockX, int blockY, int w4, int h4,
                        int refIdx)
{
    // The array is stored column by column: with 12 block rows, block (1, 0) of macroblock (1, 1)
    // is column 5, row 4, so index 5 * 12 + 4 = 64.
    for (int x = 0; x < w4; ++x)
        for (int y = 0; y < h4; ++y)
            cc->refIndices[(4 * mb->mbX + blockX + x) * cc->blockRows + 4 * mb->mbY + blockY + y] = refIdx;
}

void WrittenBits::rbsp(TrovBitReader *br)
{
    rbspBytes.assign(bw.length + TROV_RBSP_SLACK, 0);
    long n = trovEbspToRbsp(rbspBytes.data(), rbspBytes.size(), buffer.data(), bw.length, TROV_RBSP_SLACK);
    // A failed conversion gives a reader of length zero rather than a negative one.
    trovBitReaderInit(br, rbspBytes.data(), (int)(n < 0 ? 0 : n));
}

CodingFixture::CodingFixture(int mbWidth, int mbHeight)
{
    cc->mbWidth = mbWidth;
    cc->mbHeight = mbHeight;
    cc->mbCount = mbWidth * mbHeight;
    cc->blockColumns = 4 * mbWidth;
    cc->blockRows = 4 * mbHeight;
    cc->chromaMbSize = 8;
    mbs.resize(cc->mbCount);
    refs.assign(cc->blockColumns * cc->blockRows, 0);
    mvs.assign(2 * cc->blockColumns * cc->blockRows, 0);
    cc->intraModeStride = cc->blockColumns + 2;
    grid.assign(cc->intraModeStride * (cc->blockRows + 1), 2);
    cc->intraModeMap = grid.data();
    cc->macroblocks = mbs.data();
    cc->refIndices = refs.data();
    // Each vector is a pair of int32_t, hence the factor 2 in the size of mvs.
    cc->motionVectors = reinterpret_cast<int32_t(*)[2]>(mvs.data());
    for (int y = 0; y < mbHeight; ++y)
        for (int x = 0; x < mbWidth; ++x) {
            TrovMacroblock *m = mb(x, y);
            m->mbX = x;
            m->mbY = y;
            m->mbAddr = y * mbWidth + x;
        }
    // Runs last because it works on the records through the context, whose sizes and pointers must
    // be set.
    setAvailability();
}

void CodingFixture::setAvailability()
{
    for (auto &m : mbs)
        trovSetMbAvailability(cc.get(), &m);
}

void randomRunLevels(std::mt19937 &rng, int positions, double density, int maxLevel, int16_t *levels, int16_t *runs,
                     bool bigLevels)
{
    std::uniform_real_distribution<double> u(0, 1);
    int n = 0, run = 0;
    for (int i = 0; i < positions; ++i) {
        if (u(rng) < density) {
            int mag;
            double r = u(rng);
            if (r < 0.6)
                mag = 1;
            else if (r < 0.85)
                mag = 2 + (int)(u(rng) * 3);
            else if (bigLevels && r > 0.97)
                mag = 1 + (int)(u(rng) * 30000);
            else
                mag = 1 + (int)(u(rng) * maxLevel);
            levels[n] = (int16_t)(u(rng) < 0.5 ? -mag : mag);
            // The run counts zeros since the previous level: 0 0 5 0 -1 0 gives levels 5, -1 and
            // runs 2, 1; the last zero is not recorded.
            runs[n] = (int16_t)run;
            ++n;
            run = 0;
        } else {
            ++run;
        }
    }
    // The terminator needs a slot of its own, so both arrays must hold positions + 1 entries.
    levels[n] = 0;
    runs[n] = 0;
}

int writeCavlcBlockOfKind(TrovBitWriter *bw, TrovCavlcBlockKind kind, const int16_t *levels, const int16_t *runs,
                          int nCClass, int *maxCount)
{
    static TrovKernelTable tables[2];
    static const bool ready = [] {
        for (int yuv444 = 0; yuv444 < 2; ++yuv444) {
            auto cc = std::make_unique<TrovCodingContext>();
            cc->yuv444 = yuv444;
            cc->yuvFormat = yuv444 ? TROV_YUV444 : TROV_YUV420;
            trovInitCavlcWriterKernels(cc.get(), &tables[yuv444]);
        }
        return true;
    }();
    (void)ready;
    TrovKernelTable *kt = &tables[kind == TROV_CAVLC_CHROMA_DC_444 ? 1 : 0];
    // Selected on every call, since 4x4 and 4:2:0 chroma DC blocks share table 0.
    trovSelectCavlcBlockWriters(kt, kind != TROV_CAVLC_4x4);
    return trovWriteResidualBlock_CAVLC(kt, bw, levels, runs, nCClass, maxCount);
}

int readCabacBlockToScan(TrovCodingContext *cc, TrovMacroblock *mb, TrovCabacBlockType type, int plane, int blockX,
                         int blockY, int16_t *coeffs)
{
    int16_t levels[64];
    uint8_t positions[64];
    trovCabacStartResidualDec(cc, mb);
    const int first = (type == TROV_CABAC_I16_AC || type == TROV_CABAC_CHROMA_AC) ? 1 : 0;
    for (int i = 0; i < trovCabacBlockPositions(type); ++i)
        coeffs[first + i] = 0;
    const int n = trovReadResidualBlock_CABAC(cc, mb, type, plane, blockX, blockY, levels, positions);
    // Position 0 of an AC block lands in coeffs[1], and coeffs[0] is left untouched. When n is -1
    // nothing is placed.
    for (int k = 0; k < n; ++k)
        coeffs[first + positions[k]] = levels[k];
    return n;
}

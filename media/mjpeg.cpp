#include "mjpeg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Natural (row-major) position of each zig-zag index.
constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// 1024 x cos(k pi / 16), with 1024 / sqrt(2) for k = 0: the row and column
// factors that fold the transform's scaling into the dequantisation.
constexpr int kAanScale[8] = {724, 1004, 946, 851, 724, 569, 392, 200};

// The body of a DHT segment with the four tables of T.81 Annex K.3, for
// the many cameras whose frames carry none.
constexpr uint8_t kDefaultDht[] = {
    // luminance DC
    0x00,
    0,
    1,
    5,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    // chrominance DC
    0x01,
    0,
    3,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    2,
    3,
    4,
    5,
    6,
    7,
    8,
    9,
    10,
    11,
    // luminance AC
    0x10,
    0,
    2,
    1,
    3,
    3,
    2,
    4,
    3,
    5,
    5,
    4,
    4,
    0,
    0,
    1,
    0x7d,
    0x01,
    0x02,
    0x03,
    0x00,
    0x04,
    0x11,
    0x05,
    0x12,
    0x21,
    0x31,
    0x41,
    0x06,
    0x13,
    0x51,
    0x61,
    0x07,
    0x22,
    0x71,
    0x14,
    0x32,
    0x81,
    0x91,
    0xa1,
    0x08,
    0x23,
    0x42,
    0xb1,
    0xc1,
    0x15,
    0x52,
    0xd1,
    0xf0,
    0x24,
    0x33,
    0x62,
    0x72,
    0x82,
    0x09,
    0x0a,
    0x16,
    0x17,
    0x18,
    0x19,
    0x1a,
    0x25,
    0x26,
    0x27,
    0x28,
    0x29,
    0x2a,
    0x34,
    0x35,
    0x36,
    0x37,
    0x38,
    0x39,
    0x3a,
    0x43,
    0x44,
    0x45,
    0x46,
    0x47,
    0x48,
    0x49,
    0x4a,
    0x53,
    0x54,
    0x55,
    0x56,
    0x57,
    0x58,
    0x59,
    0x5a,
    0x63,
    0x64,
    0x65,
    0x66,
    0x67,
    0x68,
    0x69,
    0x6a,
    0x73,
    0x74,
    0x75,
    0x76,
    0x77,
    0x78,
    0x79,
    0x7a,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x8a,
    0x92,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x99,
    0x9a,
    0xa2,
    0xa3,
    0xa4,
    0xa5,
    0xa6,
    0xa7,
    0xa8,
    0xa9,
    0xaa,
    0xb2,
    0xb3,
    0xb4,
    0xb5,
    0xb6,
    0xb7,
    0xb8,
    0xb9,
    0xba,
    0xc2,
    0xc3,
    0xc4,
    0xc5,
    0xc6,
    0xc7,
    0xc8,
    0xc9,
    0xca,
    0xd2,
    0xd3,
    0xd4,
    0xd5,
    0xd6,
    0xd7,
    0xd8,
    0xd9,
    0xda,
    0xe1,
    0xe2,
    0xe3,
    0xe4,
    0xe5,
    0xe6,
    0xe7,
    0xe8,
    0xe9,
    0xea,
    0xf1,
    0xf2,
    0xf3,
    0xf4,
    0xf5,
    0xf6,
    0xf7,
    0xf8,
    0xf9,
    0xfa,
    // chrominance AC
    0x11,
    0,
    2,
    1,
    2,
    4,
    4,
    3,
    4,
    7,
    5,
    4,
    4,
    0,
    1,
    2,
    0x77,
    0x00,
    0x01,
    0x02,
    0x03,
    0x11,
    0x04,
    0x05,
    0x21,
    0x31,
    0x06,
    0x12,
    0x41,
    0x51,
    0x07,
    0x61,
    0x71,
    0x13,
    0x22,
    0x32,
    0x81,
    0x08,
    0x14,
    0x42,
    0x91,
    0xa1,
    0xb1,
    0xc1,
    0x09,
    0x23,
    0x33,
    0x52,
    0xf0,
    0x15,
    0x62,
    0x72,
    0xd1,
    0x0a,
    0x16,
    0x24,
    0x34,
    0xe1,
    0x25,
    0xf1,
    0x17,
    0x18,
    0x19,
    0x1a,
    0x26,
    0x27,
    0x28,
    0x29,
    0x2a,
    0x35,
    0x36,
    0x37,
    0x38,
    0x39,
    0x3a,
    0x43,
    0x44,
    0x45,
    0x46,
    0x47,
    0x48,
    0x49,
    0x4a,
    0x53,
    0x54,
    0x55,
    0x56,
    0x57,
    0x58,
    0x59,
    0x5a,
    0x63,
    0x64,
    0x65,
    0x66,
    0x67,
    0x68,
    0x69,
    0x6a,
    0x73,
    0x74,
    0x75,
    0x76,
    0x77,
    0x78,
    0x79,
    0x7a,
    0x82,
    0x83,
    0x84,
    0x85,
    0x86,
    0x87,
    0x88,
    0x89,
    0x8a,
    0x92,
    0x93,
    0x94,
    0x95,
    0x96,
    0x97,
    0x98,
    0x99,
    0x9a,
    0xa2,
    0xa3,
    0xa4,
    0xa5,
    0xa6,
    0xa7,
    0xa8,
    0xa9,
    0xaa,
    0xb2,
    0xb3,
    0xb4,
    0xb5,
    0xb6,
    0xb7,
    0xb8,
    0xb9,
    0xba,
    0xc2,
    0xc3,
    0xc4,
    0xc5,
    0xc6,
    0xc7,
    0xc8,
    0xc9,
    0xca,
    0xd2,
    0xd3,
    0xd4,
    0xd5,
    0xd6,
    0xd7,
    0xd8,
    0xd9,
    0xda,
    0xe2,
    0xe3,
    0xe4,
    0xe5,
    0xe6,
    0xe7,
    0xe8,
    0xe9,
    0xea,
    0xf2,
    0xf3,
    0xf4,
    0xf5,
    0xf6,
    0xf7,
    0xf8,
    0xf9,
    0xfa,
};
static_assert(sizeof kDefaultDht == 416, "the Annex K tables");

constexpr int kLookaheadBits = 10;

// One Huffman table: a 10-bit look-ahead (symbol and code length, 0 when
// the code is longer) and the canonical limits for the longer codes.
struct HuffmanTable {
    uint16_t lookahead[1 << kLookaheadBits]; // (length << 8) | symbol
    int32_t maxCode[18]; // largest code of each length, -1 when none
    int32_t valueOffset[17]; // symbol index minus first code of each length
    uint8_t symbols[256];
    bool defined;
};

struct Component {
    int id;
    int sampling; // (H << 4) | V
    int quantId;
};

struct ScanComponent {
    int frameIndex;
    int dcTable;
    int acTable;
    int dcPredictor;
};

// Reads entropy-coded bits: removes the 00 stuffed after FF, stops at any
// other marker and delivers zero bits from then on; never reads past end.
struct BitReader {
    const uint8_t *p;
    const uint8_t *end;
    uint64_t buffer = 0; // bits left-aligned
    int count = 0;
    bool atMarker = false;

    void fill()
    {
        while (count <= 56) {
            uint32_t byte = 0;
            if (!atMarker && p < end) {
                byte = *p;
                if (byte == 0xFF) {
                    if (p + 1 < end && p[1] == 0x00) {
                        p += 2;
                    } else {
                        atMarker = true;
                        byte = 0;
                    }
                } else {
                    ++p;
                }
            }
            buffer |= uint64_t(byte) << (56 - count);
            count += 8;
        }
    }
    uint32_t peek(int n)
    {
        if (count < n)
            fill();
        return uint32_t(buffer >> (64 - n));
    }
    void skip(int n)
    {
        buffer <<= n;
        count -= n;
    }
    uint32_t get(int n)
    {
        if (n == 0)
            return 0;
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // Drops the buffered bits before a marker is read from p.
    void restart()
    {
        buffer = 0;
        count = 0;
        atMarker = false;
    }
};

struct Decoder {
    uint8_t quant[4][64] = {}; // zig-zag order as stored
    HuffmanTable huffman[4]; // DC 0, DC 1, AC 0, AC 1
    Component frame[4] = {};
    int frameCount = 0;
    ScanComponent scan[4] = {};
    int scanCount = 0;
    int restartInterval = 0;
    int width = 0;
    int height = 0;
    bool haveDht = false;
    bool broken = false;
    int32_t scaledQuant[3][64]; // natural order, scan components 0..2
};

HuffmanTable defaultTables[4];
std::once_flag defaultTablesOnce;
std::atomic<bool> driNoted{false};
std::atomic<bool> notSequentialNoted{false};

// Builds a table from the 16 code counts and the symbols; false when the
// counts do not form a canonical code of lengths 1..16 or name more than
// 256 symbols.
bool buildTable(HuffmanTable &t, const uint8_t counts[16], const uint8_t *symbols, int total)
{
    if (total > 256)
        return false;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.symbols, symbols, size_t(total));
    int code = 0;
    int index = 0;
    for (int len = 1; len <= 16; ++len) {
        const int n = counts[len - 1];
        t.valueOffset[len] = index - code;
        if (n == 0) {
            t.maxCode[len] = -1;
        } else {
            if (code + n > (1 << len))
                return false; // over-full: the codes of this length do not fit
            for (int i = 0; i < n; ++i, ++code, ++index) {
                if (len <= kLookaheadBits) {
                    const int shift = kLookaheadBits - len;
                    const int first = code << shift;
                    for (int k = 0; k < (1 << shift); ++k)
                        t.lookahead[first + k] = uint16_t((len << 8) | t.symbols[index]);
                }
            }
            t.maxCode[len] = code - 1;
        }
        code <<= 1;
    }
    t.maxCode[17] = 0x7FFFFFFF;
    t.defined = true;
    return true;
}

// One symbol; a code longer than 16 bits marks the stream broken and gives 0.
int decodeSymbol(BitReader &bits, const HuffmanTable &t, bool &broken)
{
    const uint32_t look = bits.peek(kLookaheadBits);
    const uint16_t entry = t.lookahead[look];
    if (entry) {
        bits.skip(entry >> 8);
        return entry & 0xFF;
    }
    uint32_t code = bits.peek(16);
    for (int len = kLookaheadBits + 1; len <= 16; ++len) {
        const int32_t c = int32_t(code >> (16 - len));
        if (t.maxCode[len] >= 0 && c <= t.maxCode[len]) {
            bits.skip(len);
            const int index = c + t.valueOffset[len];
            return index >= 0 && index < 256 ? t.symbols[index] : 0;
        }
    }
    broken = true;
    bits.skip(16);
    return 0;
}

inline int extend(uint32_t v, int size)
{
    if (size == 0)
        return 0;
    return v < (1u << (size - 1)) ? int(v) - (1 << size) + 1 : int(v);
}

// Parses DHT bodies into tables; false on a refused segment.
bool parseDht(Decoder &d, const uint8_t *p, size_t n, HuffmanTable *tables)
{
    while (n > 0) {
        if (n < 17)
            return false;
        const int cls = p[0] >> 4, id = p[0] & 15;
        if (cls > 1 || id > 1)
            return false;
        int total = 0;
        for (int i = 0; i < 16; ++i)
            total += p[1 + i];
        if (size_t(17 + total) > n)
            return false;
        if (!buildTable(tables[id + 2 * cls], p + 1, p + 17, total))
            return false;
        p += 17 + total;
        n -= size_t(17 + total);
    }
    (void)d;
    return true;
}

bool parseDqt(Decoder &d, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const int precision = p[0] >> 4, id = p[0] & 15;
        if (precision != 0 || id > 3 || n < 65)
            return false;
        std::memcpy(d.quant[id], p + 1, 64);
        p += 65;
        n -= 65;
    }
    return true;
}

void buildDefaultTables()
{
    Decoder scratch;
    parseDht(scratch, kDefaultDht, sizeof kDefaultDht, defaultTables);
}

// Separable 8-point integer IDCT of the AAN family in 11-bit fixed point:
// columns, then rows, each row's outputs shifted right by 11. The inputs
// are prescaled by the dequantisation tables; 64-bit arithmetic keeps
// hostile coefficients from overflowing.
inline int64_t mul(int64_t x, int c) { return (x * c) >> 11; }

template<int Stride> inline void idct1d(int64_t *v)
{
    const int64_t x0 = v[0], x1 = v[Stride], x2 = v[2 * Stride], x3 = v[3 * Stride];
    const int64_t x4 = v[4 * Stride], x5 = v[5 * Stride], x6 = v[6 * Stride], x7 = v[7 * Stride];
    // Even part.
    const int64_t t10 = x0 + x4, t11 = x0 - x4;
    const int64_t t13 = x2 + x6;
    const int64_t t12 = mul(x2 - x6, 2896) - t13;
    const int64_t e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
    // Odd part.
    const int64_t z13 = x5 + x3, z10 = x3 - x5, z11 = x1 + x7, z12 = x1 - x7;
    const int64_t o7 = z11 + z13;
    const int64_t o11 = mul(z11 - z13, 2896);
    const int64_t z5 = mul(z12 - z10, 1567);
    const int64_t o10 = mul(z10, 2217) - z5;
    const int64_t o12 = mul(z12, 5351) - z5;
    const int64_t o6 = o12 - o7;
    const int64_t o5 = o11 - o6;
    const int64_t o4 = o10 + o5;
    v[0] = e0 + o7;
    v[7 * Stride] = e0 - o7;
    v[Stride] = e1 + o6;
    v[6 * Stride] = e1 - o6;
    v[2 * Stride] = e2 + o5;
    v[5 * Stride] = e2 - o5;
    v[4 * Stride] = e3 + o4;
    v[3 * Stride] = e3 - o4;
}

// Coefficients (natural order, dequantised) to 8x8 samples in 0..255 minus
// nothing: luma carries the level shift in its bias, chroma gets 128 added
// by the writers, so both come out as 0..255 here. The coefficients are
// transformed in place.
void inverseTransform(int64_t *w, int lastIndex, int64_t bias, int add, uint8_t *out)
{
    if (lastIndex == 0) {
        const int64_t dc = (bias + w[0]) >> 11;
        int v = int(dc < -512 ? -512 : dc > 512 ? 512 : dc) + add;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        std::memset(out, v, 64);
        return;
    }
    w[0] += bias;
    // A column with nothing but its first coefficient transforms to that
    // coefficient in all eight places (most columns of a camera's blocks).
    // When every column is such, the eight rows are equal and one row's
    // transform serves them all.
    bool rowsEqual = true;
    for (int c = 0; c < 8; ++c) {
        int64_t *col = w + c;
        if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) == 0) {
            col[8] = col[16] = col[24] = col[32] = col[40] = col[48] = col[56] = col[0];
            continue;
        }
        rowsEqual = false;
        idct1d<8>(col);
    }
    if (rowsEqual) {
        idct1d<1>(w);
        for (int r = 1; r < 8; ++r)
            std::memcpy(w + r * 8, w, 8 * sizeof *w);
    } else {
        for (int r = 0; r < 8; ++r)
            idct1d<1>(w + r * 8);
    }
    for (int i = 0; i < 64; ++i) {
        const int64_t s = w[i] >> 11;
        int v = int(s < -512 ? -512 : s > 512 ? 512 : s) + add;
        out[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// Decodes one block of a scan component into samples.
void decodeBlock(Decoder &d, BitReader &bits, ScanComponent &sc, int scanIndex, uint8_t *samples)
{
    int64_t coef[64] = {};
    const HuffmanTable &dc = d.huffman[sc.dcTable];
    const HuffmanTable &ac = d.huffman[2 + sc.acTable];
    const int32_t *q = d.scaledQuant[scanIndex < 3 ? scanIndex : 2];
    const int s = decodeSymbol(bits, dc, d.broken) & 15;
    // Predictors wrap in 16 bits as the coefficients do, whatever the data.
    sc.dcPredictor = int16_t(uint16_t(sc.dcPredictor + extend(bits.get(s), s)));
    coef[0] = int64_t(sc.dcPredictor) * q[0];
    int last = 0;
    for (int k = 1; k < 64;) {
        const int rs = decodeSymbol(bits, ac, d.broken);
        const int run = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (run != 15)
                break;
            k += 16;
            continue;
        }
        k += run;
        if (k > 63)
            break;
        const int pos = kZigZag[k];
        coef[pos] = int64_t(extend(bits.get(size), size)) * q[pos];
        last = k;
        ++k;
    }
    const bool luma = scanIndex == 0;
    inverseTransform(coef, last, luma ? 0x40400 : 1024, luma ? 0 : 128, samples);
}

// Reads the marker at the reader's position (after its buffered bits are
// dropped); -1 when none is there.
int readMarkerAt(BitReader &bits)
{
    bits.restart();
    const uint8_t *p = bits.p;
    if (p >= bits.end || *p != 0xFF)
        return -1;
    while (p < bits.end && *p == 0xFF)
        ++p;
    if (p >= bits.end)
        return -1;
    const int marker = *p++;
    bits.p = p;
    return marker;
}

// The blocks of an MCU: each scan component's blocks in raster order
// (H x V of them in an interleaved scan, one in a scan of one component).
struct McuLayout {
    int width = 8, height = 8;
    int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
};

// The layout from every scan component's sampling factors. The first
// component is the luma, with factors 1 or 2 each way; each other one's
// factors must divide the luma's (its samples cover whole luma samples).
bool mcuLayout(const Decoder &d, McuLayout &layout)
{
    if (d.scanCount == 1)
        return true; // non-interleaved: one block per MCU
    const int sampling0 = d.frame[d.scan[0].frameIndex].sampling;
    const int lh = sampling0 >> 4, lv = sampling0 & 15;
    if (lh < 1 || lh > 2 || lv < 1 || lv > 2)
        return false;
    for (int i = 0; i < d.scanCount; ++i) {
        const int sampling = d.frame[d.scan[i].frameIndex].sampling;
        const int ch = sampling >> 4, cv = sampling & 15;
        if (ch < 1 || cv < 1 || lh % ch || lv % cv)
            return false;
        layout.h[i] = ch;
        layout.v[i] = cv;
    }
    layout.width = 8 * lh;
    layout.height = 8 * lv;
    return true;
}

// Writes one MCU of samples into the packed 4:2:2 output, clipped to the
// picture. blocks[c]: component c's blocks in raster order; Cb and Cr are
// null for a grey picture. A pixel pair takes the chroma samples under its
// first pixel.
void writeMcu(Decoder &d, uint8_t *out, int mcuX, int mcuY, const McuLayout &l, const uint8_t (*blocks[3])[64])
{
    const int x0 = mcuX * l.width, y0 = mcuY * l.height;
    const int w = std::min(l.width, d.width - x0), h = std::min(l.height, d.height - y0);
    // Each chroma sample covers one or two luma samples each way.
    int shiftX[3], shiftY[3];
    for (int c = 1; c < 3; ++c) {
        shiftX[c] = l.h[0] / l.h[c] == 2 ? 1 : 0;
        shiftY[c] = l.v[0] / l.v[c] == 2 ? 1 : 0;
    }
    for (int y = 0; y < h; ++y) {
        uint8_t *row = out + (size_t(y0 + y) * d.width + x0) * 2;
        const uint8_t(*lumaRow)[64] = blocks[0] + (y >> 3) * l.h[0];
        for (int x = 0; x < w; x += 2) {
            const uint8_t *block = lumaRow[x >> 3];
            row[x * 2] = block[(y & 7) * 8 + (x & 7)];
            row[x * 2 + 2] = block[(y & 7) * 8 + ((x + 1) & 7)];
            for (int c = 1; c < 3; ++c) {
                uint8_t v = 128;
                if (blocks[c]) {
                    const int cx = x >> shiftX[c], cy = y >> shiftY[c];
                    v = blocks[c][(cy >> 3) * l.h[c] + (cx >> 3)][(cy & 7) * 8 + (cx & 7)];
                }
                row[x * 2 + (c == 1 ? 1 : 3)] = v;
            }
        }
    }
}

int decodeScan(Decoder &d, BitReader &bits, uint8_t *out)
{
    McuLayout layout;
    if (!mcuLayout(d, layout))
        return JpegBadScan;
    for (int i = 0; i < d.scanCount && i < 3; ++i) {
        const uint8_t *q = d.quant[d.frame[d.scan[i].frameIndex].quantId];
        for (int k = 0; k < 64; ++k) {
            const int pos = kZigZag[k];
            d.scaledQuant[i][pos] = q[k] * ((kAanScale[pos >> 3] * kAanScale[pos & 7]) >> 11);
        }
    }
    for (int i = 0; i < d.scanCount; ++i)
        d.scan[i].dcPredictor = 0;
    const int mcusX = (d.width + layout.width - 1) / layout.width;
    const int mcusY = (d.height + layout.height - 1) / layout.height;
    int expectedRst = 0;
    long mcu = 0;
    // Up to 2 x 2 blocks of each of the first three components; a fourth
    // component's blocks are decoded and dropped.
    uint8_t samples[3][4][64];
    uint8_t discard[64];
    const uint8_t(*blocks[3])[64] = {samples[0], d.scanCount > 1 ? samples[1] : nullptr,
                                     d.scanCount > 2 ? samples[2] : nullptr};
    for (int my = 0; my < mcusY; ++my) {
        for (int mx = 0; mx < mcusX; ++mx, ++mcu) {
            if (d.restartInterval && mcu > 0 && mcu % d.restartInterval == 0) {
                const int marker = readMarkerAt(bits);
                if (d.broken || marker != 0xD0 + expectedRst)
                    return JpegMissingRestart;
                expectedRst = (expectedRst + 1) & 7;
                for (int i = 0; i < d.scanCount; ++i)
                    d.scan[i].dcPredictor = 0;
            }
            for (int i = 0; i < d.scanCount; ++i)
                for (int b = 0; b < layout.h[i] * layout.v[i]; ++b)
                    decodeBlock(d, bits, d.scan[i], i, i < 3 ? samples[i][b] : discard);
            writeMcu(d, out, mx, my, layout, blocks);
        }
    }
    const int marker = readMarkerAt(bits);
    return !d.broken && marker == 0xD9 ? JpegOk : JpegMissingEnd;
}

// Cursor over the marker segments before the entropy-coded data.
struct SegmentReader {
    const uint8_t *p;
    const uint8_t *end;
    // The next marker; -1 when the bytes there are not a marker.
    int nextMarker()
    {
        if (p >= end || *p != 0xFF)
            return -1;
        while (p < end && *p == 0xFF)
            ++p;
        if (p >= end)
            return -1;
        return *p++;
    }
    // The segment body after its length field; false when it runs past end.
    bool body(const uint8_t *&start, size_t &n)
    {
        if (end - p < 2)
            return false;
        const size_t len = size_t(p[0]) << 8 | p[1];
        if (len < 2 || size_t(end - p) < len)
            return false;
        start = p + 2;
        n = len - 2;
        p += len;
        return true;
    }
};

bool standalone(int marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0xD8; }

// Reads segments until one of the wanted markers; handles DHT, DQT and DRI
// on the way and skips the others. The marker found, or a negative error.
int readSegmentsUntil(Decoder &d, SegmentReader &r, int wantA, int wantB)
{
    while (true) {
        const int marker = r.nextMarker();
        if (marker < 0 || marker == 0xD9)
            return -JpegBadHeader;
        if (marker == wantA || marker == wantB)
            return marker;
        if (standalone(marker))
            continue;
        const uint8_t *body = nullptr;
        size_t n = 0;
        if (!r.body(body, n))
            return -JpegBadHeader;
        if (marker == 0xC4) {
            if (!parseDht(d, body, n, d.huffman))
                return -JpegBadHeader;
            d.haveDht = true;
        } else if (marker == 0xDB) {
            if (!parseDqt(d, body, n))
                return -JpegBadHeader;
        } else if (marker == 0xDD) {
            if (n < 2)
                return -JpegBadHeader;
            d.restartInterval = body[0] << 8 | body[1];
            if (!driNoted.exchange(true))
                std::fprintf(stdout, "find DRI \n");
        }
    }
}

} // namespace

void initDecoderTables() { std::call_once(defaultTablesOnce, buildDefaultTables); }

int jpegDecode(std::vector<uint8_t> &out, const uint8_t *data, size_t length, int &width, int &height)
{
    if (!data || length < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return JpegNotJpeg;
    initDecoderTables();
    Decoder d;
    for (HuffmanTable &t : d.huffman)
        t.defined = false;
    SegmentReader r{data + 2, data + length};

    int marker = readSegmentsUntil(d, r, 0xC0, 0xC2);
    if (marker < 0)
        return -marker;
    const uint8_t *body = nullptr;
    size_t n = 0;
    if (!r.body(body, n) || n < 6)
        return JpegBadHeader;
    if (body[0] != 8)
        return JpegBadPrecision;
    d.height = body[1] << 8 | body[2];
    d.width = body[3] << 8 | body[4];
    if (d.width == 0 || d.height == 0 || (d.width & 7) || (d.height & 7))
        return JpegBadSize;
    d.frameCount = body[5];
    if (d.frameCount > 4)
        return JpegTooManyComponents;
    if (n < size_t(6 + 3 * d.frameCount))
        return JpegBadHeader;
    for (int i = 0; i < d.frameCount; ++i) {
        const uint8_t *c = body + 6 + 3 * i;
        d.frame[i] = {c[0], c[1], c[2]};
        if ((c[1] >> 4) > 3 || (c[1] & 15) > 3)
            return JpegBadSampling;
        if (c[2] > 3)
            return JpegBadTableId;
    }

    marker = readSegmentsUntil(d, r, 0xDA, 0xC2);
    if (marker < 0)
        return -marker;
    if (!r.body(body, n) || n < 1)
        return JpegBadHeader;
    d.scanCount = body[0];
    if (d.scanCount == 0) {
        std::fprintf(stdout, "info ns %d/n", 0);
        return JpegBadScan;
    }
    if (d.scanCount > 4)
        return JpegTooManyComponents;
    if (n < size_t(1 + 2 * d.scanCount + 3))
        return JpegBadHeader;
    for (int i = 0; i < d.scanCount; ++i) {
        const int id = body[1 + 2 * i], tables = body[2 + 2 * i];
        int index = -1;
        for (int k = 0; k < d.frameCount; ++k)
            if (d.frame[k].id == id)
                index = k;
        if (index < 0)
            return JpegUnknownComponent;
        if ((tables >> 4) > 1 || (tables & 15) > 1)
            return JpegBadTableId;
        d.scan[i] = {index, tables >> 4, tables & 15, 0};
    }
    const uint8_t *spectral = body + 1 + 2 * d.scanCount;
    if ((spectral[0] != 0 || spectral[1] != 63 || spectral[2] != 0) && !notSequentialNoted.exchange(true))
        std::fprintf(stdout, "hmm FW error,not seq DCT ??\n");
    McuLayout layout;
    if (!mcuLayout(d, layout))
        return JpegBadScan;

    if (!d.haveDht) {
        for (int i = 0; i < 4; ++i)
            d.huffman[i] = defaultTables[i];
    }
    // A selector naming a table neither the image nor the defaults defined.
    for (int i = 0; i < d.scanCount; ++i)
        if (!d.huffman[d.scan[i].dcTable].defined || !d.huffman[2 + d.scan[i].acTable].defined)
            return JpegBadHeader;

    if (d.width != width || d.height != height) {
        width = d.width;
        height = d.height;
        return JpegOtherSize;
    }
    const size_t need = size_t(width) * (height + 8) * 2;
    if (out.size() < need)
        out.resize(need, 0);

    BitReader bits{r.p, r.end};
    return decodeScan(d, bits, out.data());
}

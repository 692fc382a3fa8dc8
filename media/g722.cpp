// G.722 encoder and decoder, block by block as the Recommendation's
// fixed-point description reads: quantiser, inverse quantisers, scale-factor
// adaptation and the pole/zero predictor of each sub-band, and the two QMF
// banks around them. Every step goes through the saturating basic operators
// so that the arithmetic is the reference's, not C's.
#include "g722.h"

#include <cstring>

// ---- basic operators ----

namespace {
inline int16_t sat16(int32_t v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : int16_t(v)); }
} // namespace

int16_t g722Add(int16_t a, int16_t b) { return sat16(int32_t(a) + b); }
int16_t g722Sub(int16_t a, int16_t b) { return sat16(int32_t(a) - b); }
int16_t g722Negate(int16_t a) { return a == -32768 ? 32767 : int16_t(-a); }

int16_t g722Shl(int16_t a, int n)
{
    if (n < 0)
        return g722Shr(a, -n);
    if (n > 15)
        return a == 0 ? 0 : (a > 0 ? 32767 : -32768);
    return sat16(int32_t(a) * (int32_t(1) << n));
}

int16_t g722Shr(int16_t a, int n)
{
    if (n < 0)
        return g722Shl(a, -n);
    if (n > 15)
        return a < 0 ? -1 : 0;
    return int16_t(a >> n);
}

int16_t g722Mult(int16_t a, int16_t b) { return sat16((int32_t(a) * b) >> 15); }

int32_t g722LAdd(int32_t a, int32_t b)
{
    const int64_t v = int64_t(a) + b;
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : int32_t(v));
}

int32_t g722LShr(int32_t a, int n)
{
    if (n >= 0)
        return n > 31 ? (a < 0 ? -1 : 0) : (a >> n);
    // A left shift, saturating like the reference's L_shl.
    int64_t v = a;
    for (int i = 0; i < -n; ++i) {
        v *= 2;
        if (v > INT32_MAX)
            return INT32_MAX;
        if (v < INT32_MIN)
            return INT32_MIN;
    }
    return int32_t(v);
}

namespace {

// ---- the Recommendation's tables ----

// Transmit and receive QMF coefficients h(0)..h(23), doubled as the
// reference keeps them so that one 32-bit sum serves both banks.
const int16_t kQmf[24] = {3 * 2,    -11 * 2,  -11 * 2,  53 * 2,   12 * 2,   -156 * 2, 32 * 2,   362 * 2,
                          -210 * 2, -805 * 2, 951 * 2,  3876 * 2, 3876 * 2, 951 * 2,  -805 * 2, -210 * 2,
                          362 * 2,  32 * 2,   -156 * 2, 12 * 2,   53 * 2,   -11 * 2,  -11 * 2,  3 * 2};

// Low band: decision levels of the 6-bit quantiser and the code of each
// interval for a negative and a positive difference.
const int16_t kQ6[32] = {0,   35,  72,  110,  150,  190,  233,  276,  323,  370,  422,  473,  530,  587,  650, 714,
                         786, 858, 940, 1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,   0};
const int16_t kIln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                          18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
const int16_t kIlp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                          46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
// Inverse quantisers: 4 bits (predictor path) and 6 bits (mode 1 output).
const int16_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                          20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
const int16_t kQm6[64] = {-136,   -136,   -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
                          -11192, -10232, -9360, -8576, -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
                          -4008,  -3576,  -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
                          21904,  19008,  16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
                          7192,   6576,   6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
                          2032,   1688,   1360,  1040,  728,    432,    136,    -432,   -136};
// Scale-factor adaptation of the low band.
const int16_t kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
const int16_t kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
// High band: 2-bit codes, inverse quantiser and scale-factor steps.
const int16_t kIhn[3] = {0, 1, 0};
const int16_t kIhp[3] = {0, 3, 2};
const int16_t kQm2[4] = {-7408, -1616, 7408, 1616};
const int16_t kRh2[4] = {2, 1, 2, 1};
const int16_t kWh[3] = {0, -214, 798};
// Inverse logarithm (the mantissa of the linear scale factor).
const int16_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                          2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                          3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

inline int16_t limit14(int16_t x) { return x > 16383 ? 16383 : (x < -16384 ? -16384 : x); }
inline int16_t signOf(int16_t x) { return g722Shr(x, 15); }
// MAG as the quantisers take it: a negative difference counts one less.
inline int16_t magnitude(int16_t e) { return e >= 0 ? e : int16_t(32767 - (e & 32767)); }

// ---- blocks shared by both bands and both directions ----

void resetBand(G722Band &b, int16_t det)
{
    b = G722Band();
    b.det = det;
}

// UPZERO: sign-sign update of the six zero-predictor coefficients, then the
// difference line moves on by one.
void upzero(G722Band &b)
{
    const int16_t wd1 = b.d[0] == 0 ? 0 : 128;
    const int16_t sg0 = signOf(b.d[0]);
    for (int i = 6; i > 0; --i) {
        const int16_t sgi = signOf(b.d[i]);
        const int16_t wd2 = sg0 == sgi ? wd1 : g722Negate(wd1);
        const int16_t wd3 = g722Mult(b.b[i], 32640);
        b.b[i] = g722Add(wd2, wd3);
        b.d[i] = b.d[i - 1];
    }
}

// UPPOL2: the second pole coefficient, limited to +-12288.
void uppol2(G722Band &b)
{
    const int16_t sg0 = signOf(b.p[0]), sg1 = signOf(b.p[1]), sg2 = signOf(b.p[2]);
    const int16_t wd1 = g722Shl(b.a[1], 2);
    int16_t wd2 = sg0 == sg1 ? g722Negate(wd1) : wd1;
    wd2 = g722Shr(wd2, 7);
    const int16_t wd3 = sg0 == sg2 ? 128 : -128;
    const int16_t wd4 = g722Add(wd2, wd3);
    const int16_t wd5 = g722Mult(b.a[2], 32512);
    int16_t apl2 = g722Add(wd4, wd5);
    if (apl2 > 12288)
        apl2 = 12288;
    if (apl2 < -12288)
        apl2 = -12288;
    b.a[2] = apl2;
}

// UPPOL1: the first pole coefficient, bounded by 15360 minus the new second
// one; the partial-reconstruction line moves on.
void uppol1(G722Band &b)
{
    const int16_t sg0 = signOf(b.p[0]), sg1 = signOf(b.p[1]);
    const int16_t wd1 = sg0 == sg1 ? 192 : -192;
    const int16_t wd2 = g722Mult(b.a[1], 32640);
    int16_t apl1 = g722Add(wd1, wd2);
    const int16_t wd3 = g722Sub(15360, b.a[2]);
    if (apl1 > wd3)
        apl1 = wd3;
    else if (apl1 < g722Negate(wd3))
        apl1 = g722Negate(wd3);
    b.p[2] = b.p[1];
    b.p[1] = b.p[0];
    b.a[1] = apl1;
}

// FILTEZ: the zero section's prediction, summed with saturation per term.
int16_t filtez(const G722Band &b)
{
    int16_t sz = 0;
    for (int i = 6; i > 0; --i) {
        int16_t wd = g722Add(b.d[i], b.d[i]);
        wd = g722Mult(wd, b.b[i]);
        sz = g722Add(sz, wd);
    }
    return sz;
}

// FILTEP: the pole section's prediction; the reconstruction line moves on.
int16_t filtep(G722Band &b)
{
    b.r[2] = b.r[1];
    b.r[1] = b.r[0];
    int16_t wd1 = g722Add(b.r[1], b.r[1]);
    wd1 = g722Mult(b.a[1], wd1);
    int16_t wd2 = g722Add(b.r[2], b.r[2]);
    wd2 = g722Mult(b.a[2], wd2);
    return g722Add(wd1, wd2);
}

// The adaptation common to encoder and decoder once the quantised
// difference d[0] of this sample is known: reconstruction, predictor update
// and the prediction for the next sample.
void adapt(G722Band &b)
{
    b.p[0] = g722Add(b.d[0], b.sz); // PARREC
    b.r[0] = g722Add(b.s, b.d[0]); // RECONS
    upzero(b);
    uppol2(b);
    uppol1(b);
    b.sz = filtez(b);
    const int16_t sp = filtep(b);
    b.s = g722Add(sp, b.sz); // PREDIC
}

// ---- low band ----

// QUANTL: the 6-bit code of the difference el.
int16_t quantl(int16_t el, int16_t det)
{
    const int16_t wd = magnitude(el);
    int mil = 1;
    for (; mil < 30; ++mil) {
        const int32_t decis = (int32_t(kQ6[mil]) * det) >> 12;
        if (wd < decis)
            break;
    }
    return el < 0 ? kIln[mil] : kIlp[mil];
}

// INVQAL: the 4-bit quantised difference the predictor runs on.
int16_t invqal(int16_t il, int16_t det) { return g722Mult(det, kQm4[il >> 2]); }

// LOGSCL/SCALEL and LOGSCH/SCALEH are one adaptation: the logarithmic
// scale factor leaks, takes the code's weight and stays within the band's
// ceiling; the quantiser scale follows from it through the one table, each
// band with its own shift.
void adaptScale(G722Band &b, int16_t weight, int16_t ceiling, int16_t shift)
{
    const int16_t wd = g722Mult(b.nb, 32512);
    int16_t nbp = g722Add(wd, weight);
    if (nbp < 0)
        nbp = 0;
    if (nbp > ceiling)
        nbp = ceiling;
    b.nb = nbp;
    const int16_t wd1 = g722Shr(nbp, 6) & 31;
    const int16_t wd2 = g722Shr(nbp, 11);
    const int16_t wd3 = g722Shr(kIlb[wd1], g722Sub(shift, wd2));
    b.det = g722Shl(wd3, 2);
}

// LOGSCL and SCALEL: the scale factor after code il.
void scaleLow(G722Band &b, int16_t il) { adaptScale(b, kWl[kRl42[il >> 2]], 18432, 8); }

int16_t encodeLow(G722Band &b, int16_t xl)
{
    const int16_t el = g722Sub(xl, b.s);
    const int16_t il = quantl(el, b.det);
    b.d[0] = invqal(il, b.det);
    scaleLow(b, il);
    adapt(b);
    return il;
}

int16_t decodeLow(G722Band &b, int16_t il)
{
    const int16_t dl = g722Mult(b.det, kQm6[il]);
    const int16_t rl = limit14(g722Add(b.s, dl));
    b.d[0] = invqal(il, b.det);
    scaleLow(b, il);
    adapt(b);
    return rl;
}

// ---- high band ----

// QUANTH: the 2-bit code of the difference eh.
int16_t quanth(int16_t eh, int16_t det)
{
    const int16_t wd = magnitude(eh);
    const int32_t wd1 = (int32_t(564) * det) >> 12;
    const int mih = wd >= wd1 ? 2 : 1;
    return eh < 0 ? kIhn[mih] : kIhp[mih];
}

// LOGSCH and SCALEH.
void scaleHigh(G722Band &b, int16_t ih) { adaptScale(b, kWh[kRh2[ih]], 22528, 10); }

int16_t encodeHigh(G722Band &b, int16_t xh)
{
    const int16_t eh = g722Sub(xh, b.s);
    const int16_t ih = quanth(eh, b.det);
    b.d[0] = g722Mult(b.det, kQm2[ih]);
    scaleHigh(b, ih);
    adapt(b);
    return ih;
}

int16_t decodeHigh(G722Band &b, int16_t ih)
{
    const int16_t dh = g722Mult(b.det, kQm2[ih]);
    const int16_t rh = limit14(g722Add(b.s, dh));
    b.d[0] = dh;
    scaleHigh(b, ih);
    adapt(b);
    return rh;
}

// ---- QMF banks ----

// Transmit QMF: s1 is the newest sample, s0 the one before it.
void qmfTransmit(G722State &st, int16_t s0, int16_t s1, int16_t &xl, int16_t &xh)
{
    if (!st.txInitialised) {
        std::memset(st.txDelay, 0, sizeof st.txDelay);
        st.txInitialised = true;
    }
    std::memmove(st.txDelay + 2, st.txDelay, 22 * sizeof(int16_t));
    st.txDelay[1] = s0;
    st.txDelay[0] = s1;
    int32_t xa = 0, xb = 0;
    for (int i = 0; i < 24; i += 2) {
        xa = g722LAdd(xa, int32_t(kQmf[i]) * st.txDelay[i]);
        xb = g722LAdd(xb, int32_t(kQmf[i + 1]) * st.txDelay[i + 1]);
    }
    int32_t low = g722LAdd(xa, xb);
    low = g722LAdd(low, low);
    int32_t high = g722LAdd(xa, -xb);
    high = g722LAdd(high, high);
    xl = limit14(sat16(g722LShr(low, 16)));
    xh = limit14(sat16(g722LShr(high, 16)));
}

// Receive QMF: the two output samples of one band pair, first then second.
void qmfReceive(G722State &st, int16_t rl, int16_t rh, int16_t &out1, int16_t &out2)
{
    if (!st.rxInitialised) {
        std::memset(st.rxDelay, 0, sizeof st.rxDelay);
        st.rxInitialised = true;
    }
    std::memmove(st.rxDelay + 2, st.rxDelay, 22 * sizeof(int16_t));
    st.rxDelay[1] = g722Add(rl, rh);
    st.rxDelay[0] = g722Sub(rl, rh);
    int32_t xa = 0, xb = 0;
    for (int i = 0; i < 24; i += 2) {
        xa = g722LAdd(xa, int32_t(kQmf[i]) * st.rxDelay[i]);
        xb = g722LAdd(xb, int32_t(kQmf[i + 1]) * st.rxDelay[i + 1]);
    }
    out1 = sat16(g722LShr(g722LShr(xa, -4), 16));
    out2 = sat16(g722LShr(g722LShr(xb, -4), 16));
}

} // namespace

void g722EncoderReset(G722State *state)
{
    resetBand(state->encLow, 32);
    resetBand(state->encHigh, 8);
    state->txInitialised = false;
}

int g722Encode(const int16_t *samples, uint8_t *out, int n, G722State *state)
{
    if (n < 2)
        return 0;
    const int bytes = n / 2;
    for (int k = 0; k < bytes; ++k) {
        int16_t xl, xh;
        qmfTransmit(*state, samples[2 * k], samples[2 * k + 1], xl, xh);
        const int16_t il = encodeLow(state->encLow, xl);
        const int16_t ih = encodeHigh(state->encHigh, xh);
        out[k] = uint8_t(ih * 64 + il);
    }
    return bytes;
}

void g722DecoderReset(G722State *state)
{
    resetBand(state->decLow, 32);
    resetBand(state->decHigh, 8);
    state->rxInitialised = false;
}

int g722Decode(const uint8_t *bytes, int16_t *out, int mode, int n, G722State *state)
{
    if (mode != 1 || n <= 0)
        return 0;
    for (int k = 0; k < n; ++k) {
        const int16_t il = bytes[k] & 0x3F;
        const int16_t ih = bytes[k] >> 6;
        const int16_t rl = decodeLow(state->decLow, il);
        const int16_t rh = decodeHigh(state->decHigh, ih);
        qmfReceive(*state, rl, rh, out[2 * k], out[2 * k + 1]);
    }
    return 2 * n;
}

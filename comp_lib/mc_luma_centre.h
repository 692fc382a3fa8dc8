// The centre filter's vertical taps over 16-bit horizontal sums, written
// once for 128-bit (SSE2) and 256-bit (AVX2) registers: the row pairs
// (-2, -1), (0, 1), (2, 3) interleaved and multiplied by (1, -5), (20, 20),
// (-5, 1) in 32-bit lanes, rounded, packed back to 16 bits with signed
// saturation (clamped to bytes by the caller's pack).  The unpacks work per
// 128-bit half, and the pack puts the columns back in order.  Inline, so
// each file compiles it with its own options; an AVX2 file defines
// TROV_MC_CENTRE_TARGET as its target attribute before the include and
// brings its own Ops types (of its anonymous namespace, so that no
// instantiation built for AVX2 is shared with a file built without).
#pragma once

#include <emmintrin.h>

#include <cstdint>

#ifndef TROV_MC_CENTRE_TARGET
#define TROV_MC_CENTRE_TARGET
#endif

namespace trovmc {

struct Sse2CentreOps {
    using V = __m128i;
    static V unpackLo(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V unpackHi(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V madd(V a, V w) { return _mm_madd_epi16(a, w); }
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V round10(V a) { return _mm_srai_epi32(_mm_add_epi32(a, _mm_set1_epi32(512)), 10); }
    static V packs(V lo, V hi) { return _mm_packs_epi32(lo, hi); }
    static V taps(int32_t pair) { return _mm_set1_epi32(pair); }
};

// One half: the three interleaved row pairs, multiplied, summed, rounded.
template<class Ops>
TROV_MC_CENTRE_TARGET inline typename Ops::V centreHalf(typename Ops::V ab, typename Ops::V cd, typename Ops::V ef)
{
    // (low word, high word) = (1, -5), (20, 20), (-5, 1).
    const typename Ops::V wAB = Ops::taps(static_cast<int32_t>(0xFFFB0001u));
    const typename Ops::V wCD = Ops::taps(0x00140014);
    const typename Ops::V wEF = Ops::taps(0x0001FFFB);
    return Ops::round10(Ops::add32(Ops::add32(Ops::madd(ab, wAB), Ops::madd(cd, wCD)), Ops::madd(ef, wEF)));
}

template<class Ops>
TROV_MC_CENTRE_TARGET inline typename Ops::V centreTaps(typename Ops::V a, typename Ops::V b, typename Ops::V c,
                                                        typename Ops::V d, typename Ops::V e, typename Ops::V f)
{
    return Ops::packs(centreHalf<Ops>(Ops::unpackLo(a, b), Ops::unpackLo(c, d), Ops::unpackLo(e, f)),
                      centreHalf<Ops>(Ops::unpackHi(a, b), Ops::unpackHi(c, d), Ops::unpackHi(e, f)));
}

} // namespace trovmc

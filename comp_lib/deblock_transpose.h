// The byte transpositions of the deblocking passes (16 lines of 8 samples to
// 8 vectors of 16, and back), written once for any vector type whose unpack
// operations work within 128-bit lanes: SSE2's, and AVX2's, which transpose
// both lanes at once. Ops names the unpacks: lo8 / hi8 ... lo64 / hi64.
#pragma once

// The including file's target for these functions (the AVX2 pass defines
// it as the AVX2 target before it includes this header).
#ifndef TROV_DEBLOCK_TARGET
#define TROV_DEBLOCK_TARGET
#endif

template<typename Ops, typename V>
inline __attribute__((always_inline)) TROV_DEBLOCK_TARGET void trovDeblockTranspose16x8(const V r[16], V col[8])
{
    V a[8], b[8], c[8];
    for (int i = 0; i < 8; ++i)
        a[i] = Ops::lo8(r[2 * i], r[2 * i + 1]);
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = Ops::lo16(a[2 * i], a[2 * i + 1]);
        b[2 * i + 1] = Ops::hi16(a[2 * i], a[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        const V *bb = b + 4 * h;
        c[4 * h + 0] = Ops::lo32(bb[0], bb[2]);
        c[4 * h + 1] = Ops::hi32(bb[0], bb[2]);
        c[4 * h + 2] = Ops::lo32(bb[1], bb[3]);
        c[4 * h + 3] = Ops::hi32(bb[1], bb[3]);
    }
    for (int i = 0; i < 4; ++i) {
        col[2 * i] = Ops::lo64(c[i], c[4 + i]);
        col[2 * i + 1] = Ops::hi64(c[i], c[4 + i]);
    }
}

// 8 vectors of 16 bytes -> 16 lines of 8 bytes (in the low half of each lane).
template<typename Ops, typename V>
inline __attribute__((always_inline)) TROV_DEBLOCK_TARGET void trovDeblockTranspose8x16(const V col[8], V r[16])
{
    for (int half = 0; half < 2; ++half) {
        V a[4], b[4], d[4];
        for (int i = 0; i < 4; ++i)
            a[i] = half ? Ops::hi8(col[2 * i], col[2 * i + 1]) : Ops::lo8(col[2 * i], col[2 * i + 1]);
        b[0] = Ops::lo16(a[0], a[1]);
        b[1] = Ops::hi16(a[0], a[1]);
        b[2] = Ops::lo16(a[2], a[3]);
        b[3] = Ops::hi16(a[2], a[3]);
        d[0] = Ops::lo32(b[0], b[2]);
        d[1] = Ops::hi32(b[0], b[2]);
        d[2] = Ops::lo32(b[1], b[3]);
        d[3] = Ops::hi32(b[1], b[3]);
        for (int i = 0; i < 4; ++i) {
            r[8 * half + 2 * i] = d[i];
            r[8 * half + 2 * i + 1] = Ops::hi64(d[i], d[i]);
        }
    }
}

// Code tables of CAVLC residual coding (clause 9.2 of H.264): coeff_token
// (Table 9-5), total_zeros (Tables 9-7, 9-8, 9-9a) and run_before
// (Table 9-10), as (length, code) pairs, plus the nC class of a count.
#pragma once

#include <cstdint>

// coeff_token by nC class 0..2, [TrailingOnes][TotalCoeff]; length 0 marks
// an impossible pair. Class 3 is a 6-bit fixed-length code.
extern const uint8_t trovCoeffTokenLength[3][4][17];
extern const uint8_t trovCoeffTokenCode[3][4][17];
// coeff_token of the 4:2:0 chroma DC block (nC = -1), [TrailingOnes][TotalCoeff].
extern const uint8_t trovChromaDcCoeffTokenLength[4][5];
extern const uint8_t trovChromaDcCoeffTokenCode[4][5];
// total_zeros of 4x4 blocks, [TotalCoeff - 1][total_zeros].
extern const uint8_t trovTotalZerosLength[15][16];
extern const uint8_t trovTotalZerosCode[15][16];
// total_zeros of the 4:2:0 chroma DC block, [TotalCoeff - 1][total_zeros].
extern const uint8_t trovChromaDcTotalZerosLength[3][4];
extern const uint8_t trovChromaDcTotalZerosCode[3][4];
// run_before, [min(zerosLeft, 7) - 1][run_before].
extern const uint8_t trovRunBeforeLength[7][15];
extern const uint8_t trovRunBeforeCode[7][15];

// nC class by nC 0..16: 0 for 0-1, 1 for 2-3, 2 for 4-7, 3 for 8 and above.
extern const uint8_t trovNcClass[17];
inline int trovNcClassOf(int nC) { return nC < 0 ? 0 : (nC > 16 ? 3 : trovNcClass[nC]); }
// nC of a block from the total coefficients of its left (nA) and upper
// (nB) blocks, -1 for a block that is not available: the reader and the
// writer predict through this one rule.
inline int trovCombineNc(int nA, int nB)
{
    if (nA >= 0 && nB >= 0)
        return (nA + nB + 1) >> 1;
    if (nA >= 0)
        return nA;
    if (nB >= 0)
        return nB;
    return 0;
}

// The element record shared by the CAVLC writers and readers.
#pragma once

#include <cstdint>

struct TrovSyntaxElement;
// A mapping of value1 to a code length and information bits.
using TrovSyntaxMappingFn = void (*)(int value, int *len, int *info);

struct TrovSyntaxElement {
    int type = 0; // always 0
    int value1 = 0;
    int value2 = 0;
    int len = 0; // code length in bits
    int info = 0; // information bits (or the code value of a table writer)
    int bitPattern = 0; // the bits written, right-aligned
    TrovSyntaxMappingFn mapping = nullptr;
};

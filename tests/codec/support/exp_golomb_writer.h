// An MSB-first bit writer with the Exp-Golomb codes, for the tests that
// craft H.264 syntax or rewrite it in existing streams.
#pragma once

#include <cstdint>
#include <vector>

namespace codec_support {

struct ExpGolombWriter {
    std::vector<uint8_t> bytes;
    int bit = 0; // bits used in the last byte (0: it is full, or none yet)

    void u(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (bit == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - bit));
            bit = (bit + 1) & 7;
        }
    }
    void ue(uint32_t v)
    {
        const uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        u(0, len);
        u(static_cast<uint32_t>(x), len + 1);
    }
    void se(int v) { ue(v > 0 ? 2u * v - 1 : static_cast<uint32_t>(-2 * v)); }
};

} // namespace codec_support

// Bounded driver for the parse fuzz target: random inputs and mutations of
// valid parameter sets, for a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "parset.h"

// Feeds a fixed corpus through the fuzz entry point once, then keeps calling it with fresh inputs
// until a time or run limit is reached. About a quarter of these are biased random bytes; the
// others are copies of corpus entries altered by one to eight small edits. Nothing the parsers
// return is checked, so only a crash or a sanitizer report makes the test fail.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds()
{
    std::vector<std::vector<uint8_t>> out;
    const int sizes[][2] = {{320, 192}, {1920, 1080}, {100, 60}};
    for (auto &s : sizes) {
        for (int entropy = 0; entropy < 2; ++entropy) {
            TrovParameterSetConfig cfg;
            cfg.width = s[0];
            cfg.height = s[1];
            cfg.entropyMode = entropy;
            cfg.transform8x8 = entropy;
            cfg.scalingMatrices = entropy;
            TrovSps sps;
            TrovPps pps;
            trovFillParameterSets(cfg, &sps, &pps);
            for (int i = 0; i < 8; ++i)
                sps.scalingListPresent[i] = entropy && (i % 2 == 0);
            // Entries stay within 1 to 255, so none is zero: i = 5, k = 15 gives 260 % 255 = 5,
            // stored as 6.
            for (int i = 0; i < 6; ++i)
                for (int k = 0; k < 16; ++k)
                    sps.scalingLists.list4x4[i][k] = static_cast<uint8_t>(1 + (k * 17 + i) % 255);
            for (int k = 0; k < 64; ++k)
                sps.scalingLists.list8x8[0][k] = static_cast<uint8_t>(1 + k * 3);
            std::vector<uint8_t> buf(4096);
            const long n = trovWriteParameterSetsToBuffer(&sps, &pps, buf.data(), buf.size());
            // A failed write leaves an empty seed rather than 4096 zero bytes.
            buf.resize(n > 0 ? n : 0);
            out.push_back(buf);
        }
    }
    // A slice-like unit and a configuration text.
    out.push_back({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0, 0, 0, 3, 1, 0x80});
    const char cfg[] = "INTRA4X4_LUMA_INTRA = 1,2,3 4 5 6 7 8 9 10 11 12 13 14 15 16\n# c\n\"INTER8X8_LUMA_INTERP\" =";
    // The terminating zero is left out, so the target has to end the text itself.
    out.push_back(std::vector<uint8_t>(cfg, cfg + sizeof cfg - 1));
    return out;
}

void mutate(std::vector<uint8_t> &d, std::mt19937 &rng)
{
    const int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 6) {
        case 0:
            if (!d.empty())
                d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!d.empty())
                d[rng() % d.size()] = static_cast<uint8_t>(rng());
            break;
        case 2:
            // The new length is always below the old one and may be 0, which is why the other
            // edits check for an empty vector before taking a remainder.
            if (!d.empty())
                d.resize(rng() % d.size());
            break;
        // Values 0 to 3 are the ones that form start codes and emulation prevention sequences.
        case 3: d.insert(d.begin() + (d.empty() ? 0 : rng() % d.size()), static_cast<uint8_t>(rng() % 4)); break;
        case 4: {
            static const uint8_t sc[] = {0, 0, 1};
            const size_t at = d.empty() ? 0 : rng() % d.size();
            // A start code in the middle of a unit splits it, and the byte after it is then read
            // as a unit header.
            d.insert(d.begin() + at, sc, sc + 3);
            break;
        }
        default:
            if (d.size() > 4) {
                const size_t a = rng() % d.size(), b = rng() % d.size();
                std::swap(d[a], d[b]);
            }
            break;
        }
    }
}

} // namespace

TEST(FuzzCodecParse, RandomAndMutatedInputsForABoundedTime)
{
    const auto corpus = seeds();
    for (const auto &s : corpus)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    // The fixed seed repeats the same input sequence, but a slower machine may stop earlier in it.
    std::mt19937 rng(20261215);
    const auto start = std::chrono::steady_clock::now();
    long runs = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8) && runs < 400000) {
        std::vector<uint8_t> d;
        if (rng() % 4 == 0) {
            d.resize(rng() % 256);
            for (auto &b : d)
                b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 4);
            if (d.size() > 4 && rng() % 2) {
                d[0] = d[1] = d[2] = 0;
                d[3] = 1;
                // The low five bits are the unit type: 0x67 is an SPS, 0x68 a PPS.
                d[4] = static_cast<uint8_t>(0x60 | (7 + rng() % 2));
            }
        } else {
            d = corpus[rng() % corpus.size()];
            mutate(d, rng);
        }
        LLVMFuzzerTestOneInput(d.data(), d.size());
        ++runs;
    }
    RecordProperty("runs", static_cast<int>(runs));
    SUCCEED();
}

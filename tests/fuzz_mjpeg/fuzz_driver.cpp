// Bounded driver of the MJPEG fuzz target: frames libjpeg makes in every
// layout the decoder knows (with and without Huffman tables and restart
// markers), mutated by a fixed-seed generator for a bounded number of runs,
// so every CI run is the same and short. FUZZ_MJPEG_RUNS asks for another
// number of runs, FUZZ_MJPEG_SEED for another seed. Each input is copied
// into a buffer of exactly its length, so ASan sees any read past it.
#include "video_support.h"

#include "bounded_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> mutate(std::vector<uint8_t> input, std::mt19937 &rng)
{
    return fuzzsupport::mutateBytes(std::move(input), rng, 6, 4, [&rng](std::vector<uint8_t> &in, size_t at, int kind) {
        switch (kind) {
        case 0: in[at] = 0xFF; break;
        case 1: in.insert(in.begin() + long(at), {0xFF, uint8_t(0xC0 + rng() % 64)}); break;
        case 2: fuzzsupport::eraseRun(in, at, 16, rng); break;
        default: {
            // Repeat a run of bytes: long segments, many components.
            const size_t n = std::min<size_t>(in.size() - at, 1 + rng() % 32);
            std::vector<uint8_t> run(in.begin() + long(at), in.begin() + long(at + n));
            in.insert(in.begin() + long(at), run.begin(), run.end());
        }
        }
    });
}

TEST(FuzzMjpeg, BoundedRunIsClean)
{
    using namespace videotest;
    std::vector<std::vector<uint8_t>> seeds;
    const JpegOptions options[] = {
        {16, 16, 3, 2, 2},
        {24, 8, 3, 1, 1},
        {32, 16, 3, 2, 1},
        {16, 16, 1, 1, 1},
        {32, 32, 3, 2, 2, 1},
        {48, 16, 3, 2, 1, 2, 50},
        {16, 24, 3, 2, 2, 0, 20, true},
    };
    for (const JpegOptions &o : options) {
        seeds.push_back(makeJpeg(o));
        seeds.push_back(stripDht(seeds.back()));
    }
    fuzzsupport::runBounded(seeds, "FUZZ_MJPEG", 30000, mutate);
}

} // namespace

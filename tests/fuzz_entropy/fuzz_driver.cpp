// A small driver of the fuzz target: random inputs, inputs written by the
// entropy writers (CAVLC blocks, CABAC slices) and mutations of them, for a
// bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "bit_writer.h"
#include "cabac_engine.h"
#include "kernel_table.h"
#include "mb_write_coef.h"

// Feeds the entropy fuzz target in a loop until a deadline, taking its input from four sources in
// turn: raw random bytes, a mutated CAVLC stream, a mutated CABAC stream, and an unmutated stream
// of either kind. One random generator is passed through the seed makers and the mutator, so the
// order of its calls decides every input. The seed makers put the target's header bytes before the
// coded data, and the top bit of the first byte picks the parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<uint8_t> cavlcSeed(std::mt19937 &rng)
{
    std::vector<uint8_t> buf(1 << 14);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    // The 4x4 blocks' writers, as the macroblock writer's luma group
    // chooses them.
    TrovKernelTable kt;
    trovSelectCavlcBlockWriters(&kt, false);
    for (int b = 0; b < 60; ++b) {
        int16_t levels[17] = {}, runs[17] = {};
        int n = 0, run = 0;
        // Walks 16 positions and turns them into level and run pairs: a third of them carry a
        // level, the others lengthen the run before the next one. With levels only at positions 2
        // and 3, runs becomes {2, 0}.
        for (int i = 0; i < 16; ++i) {
            if (rng() % 3 == 0) {
                levels[n] = (int16_t)((int)(rng() % 9) - 4);
                if (!levels[n])
                    levels[n] = 1;
                runs[n++] = (int16_t)run;
                run = 0;
            } else {
                ++run;
            }
        }
        int count = 16;
        trovWriteResidualBlock_CAVLC(&kt, &bw, levels, runs, (int)(rng() % 4), &count);
    }
    trovWriteRbspTrailingBits(&bw);
    // Below 0x80, so the target takes the CAVLC path; only the bytes the writer filled follow it.
    std::vector<uint8_t> out = {(uint8_t)(rng() % 0x80)};
    out.insert(out.end(), buf.begin(), buf.begin() + bw.length);
    return out;
}

std::vector<uint8_t> cabacSeed(std::mt19937 &rng)
{
    std::vector<uint8_t> buf(1 << 14);
    TrovBitWriter bw;
    trovBitWriterInit(&bw, buf.data(), buf.size());
    TrovCabacContext ctx[16];
    for (int i = 0; i < 16; ++i)
        trovCabacInitContext(26, &ctx[i], 0, 64 + i);
    TrovCabacEncoder e;
    trovCabacStartSliceWriter(&e, &bw);
    // The bins are random and follow no macroblock syntax, so the reader meets valid arithmetic
    // code with arbitrary meaning.
    for (int i = 0; i < 3000; ++i) {
        if (rng() % 4)
            trovCabacEncodeBin(&e, rng() % 5 == 0, &ctx[rng() % 16]);
        else
            trovCabacEncodeBypass(&e, rng() & 1);
    }
    // The terminating bin has to be coded as 1 before the slice is finished, as CABAC ends a slice
    // that way.
    trovCabacEncodeTerminate(&e, 1);
    trovCabacFinishSlice(&e);
    // Top bit set for the CABAC path, then the three bytes the target reduces to context table
    // index, QP and reference count.
    std::vector<uint8_t> out = {(uint8_t)(0x80 | (rng() & 0x7F)), (uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng()};
    out.insert(out.end(), buf.begin(), buf.begin() + bw.length);
    return out;
}

void mutate(std::mt19937 &rng, std::vector<uint8_t> *d)
{
    const int edits = 1 + (int)(rng() % 8);
    for (int k = 0; k < edits && !d->empty(); ++k) {
        // Index 0 can be hit too, so an edit may change the mode byte and send CAVLC data to the
        // CABAC parser or the other way round.
        const size_t at = rng() % d->size();
        switch (rng() % 5) {
        case 0: (*d)[at] ^= (uint8_t)(1u << (rng() % 8)); break;
        case 1: (*d)[at] = (uint8_t)rng(); break;
        case 2: d->resize(at + 1); break; // truncation
        case 3: d->insert(d->begin() + (long)at, (uint8_t)(rng() % 2 ? 0x00 : 0xFF)); break;
        default: std::fill(d->begin() + (long)at, d->begin() + (long)std::min(d->size(), at + 8), 0xFF); break;
        }
    }
}

TEST(FuzzEntropy, RandomAndMutatedInputsForABoundedTime)
{
    const char *env = std::getenv("KORVALIN_FUZZ_SECONDS");
    const double seconds = env ? std::atof(env) : 8.0;
    // Without the variable the seed is fixed and the inputs come in the same order; only how many
    // fit in the time differs.
    std::mt19937 rng(env ? (uint32_t)std::time(nullptr) : 20261215u);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long runs = 0;
    while (std::chrono::steady_clock::now() < stop) {
        std::vector<uint8_t> input;
        switch (runs % 4) {
        case 0: {
            input.resize(1 + rng() % 600);
            for (auto &b : input)
                b = (uint8_t)rng();
            break;
        }
        case 1:
            input = cavlcSeed(rng);
            mutate(rng, &input);
            break;
        case 2:
            input = cabacSeed(rng);
            mutate(rng, &input);
            break;
        // Reached when runs % 4 is 3: run 3 gives a CAVLC stream, run 7 a CABAC one, both
        // unmutated.
        default: input = runs % 8 == 3 ? cavlcSeed(rng) : cabacSeed(rng); break;
        }
        // The clock is read only between inputs, so one slow input can overrun the deadline.
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("fuzz_entropy: %ld inputs in %.0f s\n", runs, seconds);
    EXPECT_GT(runs, 0);
}

} // namespace

// The bounded run of the fuzz drivers: each seed in turn, mutated by a
// fixed-seed generator, for a bounded number of runs, then the seeds as
// they are. Each input is copied into a buffer of exactly its length, so
// ASan sees any read past it. <PREFIX>_RUNS asks for another number of
// runs, <PREFIX>_SEED for another generator seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzzsupport {

inline long envLong(const std::string &name, long fallback)
{
    const char *v = std::getenv(name.c_str());
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

template<class Mutate>
void runBounded(const std::vector<std::vector<uint8_t>> &seeds, const std::string &prefix, long runs, Mutate mutate)
{
    std::mt19937 rng(uint32_t(envLong(prefix + "_SEED", 12345)));
    runs = envLong(prefix + "_RUNS", runs);
    for (long i = 0; i < runs && !seeds.empty(); ++i) {
        const std::vector<uint8_t> input = mutate(seeds[size_t(i) % seeds.size()], rng);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() ? input.size() : 1]);
        std::copy(input.begin(), input.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), input.size());
    }
    for (const auto &s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
}

} // namespace fuzzsupport

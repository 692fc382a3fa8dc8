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

// One mutation of a seed: 1 to maxEdits edits at random places, each a bit
// flipped, a byte replaced, the input cut short there, or one of the
// format's own kinds of edit, extra(input, place, kind) with kind below
// extraKinds.
template<class Extra>
std::vector<uint8_t> mutateBytes(std::vector<uint8_t> in, std::mt19937 &rng, int maxEdits, int extraKinds, Extra extra)
{
    const int edits = 1 + int(rng() % uint32_t(maxEdits));
    for (int e = 0; e < edits && !in.empty(); ++e) {
        const size_t at = rng() % in.size();
        const int kind = int(rng() % uint32_t(3 + extraKinds));
        if (kind == 0)
            in[at] ^= uint8_t(1u << (rng() % 8));
        else if (kind == 1)
            in[at] = uint8_t(rng());
        else if (kind == 2)
            in.resize(at);
        else
            extra(in, at, kind - 3);
    }
    return in;
}

// Takes out 1 to maxRun bytes from that place on.
inline void eraseRun(std::vector<uint8_t> &in, size_t at, size_t maxRun, std::mt19937 &rng)
{
    in.erase(in.begin() + long(at), in.begin() + long(std::min(in.size(), at + 1 + rng() % maxRun)));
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

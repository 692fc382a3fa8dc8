// Bounded driver of the fuzz target: seeds from libx264 streams (made with
// ffmpeg) and a few hand-made payloads, mutated by a fixed-seed generator
// for a bounded number of runs, so every CI run is the same and short.
// FUZZ_DECODER_RUNS in the environment asks for a longer run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> x264Seed(const std::string& name, const std::string& options)
{
    const char* base = std::getenv("KORVALIN_TEST_TMP");
    const std::string dir = base && *base ? base : "/tmp";
    if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0)
        return {};
    const std::string out = dir + "/" + name + ".h264";
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                            "-frames:v 3 -pix_fmt yuv420p -c:v libx264 " + options + " '" + out + "'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void mutate(std::vector<uint8_t>& v, std::mt19937& rng)
{
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        const uint32_t kind = rng() % 5;
        const size_t at = v.empty() ? 0 : rng() % v.size();
        switch (kind) {
        case 0:
            if (!v.empty())
                v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!v.empty())
                v[at] = static_cast<uint8_t>(rng());
            break;
        case 2:
            v.insert(v.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
            break;
        case 3:
            if (!v.empty())
                v.erase(v.begin() + static_cast<long>(at));
            break;
        default:
            if (v.size() > 4)
                v.resize(v.size() - rng() % (v.size() / 2));
            break;
        }
    }
}

TEST(FuzzDecoder, MutatedStreamsNeverCrash)
{
    std::vector<std::vector<uint8_t>> seeds = {
        {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e},
        {24, 0, 2, 0x67, 0x42, 0, 40, 0x68},
        {28, 0x85, 1, 2, 3, 28, 0x45, 4},
        {'s', 'p', 'r', 'o', 'p', '-', 'p', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r', '-', 's', 'e', 't', 's', '=',
         'Z', '0', 'L', 'A', ',', 'a', 'M', '4', '='},
    };
    for (auto* opts : {"-profile:v baseline", "-profile:v high -x264-params bframes=0:weightp=0:slices=2:ref=2"}) {
        auto s = x264Seed(std::string("fuzz_seed_") + std::to_string(seeds.size()), opts);
        if (!s.empty())
            seeds.push_back(s);
    }
    for (const auto& s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());

    long runs = 600;
    if (const char* r = std::getenv("FUZZ_DECODER_RUNS"))
        runs = std::atol(r);
    std::mt19937 rng(12345);
    for (long i = 0; i < runs; ++i) {
        std::vector<uint8_t> v = seeds[static_cast<size_t>(i) % seeds.size()];
        mutate(v, rng);
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    SUCCEED();
}

}  // namespace

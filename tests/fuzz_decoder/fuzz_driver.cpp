// Bounded driver of the fuzz target: seeds made at run time by libx264,
// OpenH264 and TROV's own encoder (Annex-B streams, and the same streams cut
// into the target's length-prefixed RTP payload form) plus a few hand-made
// payloads, mutated by a fixed-seed generator for a bounded number of runs,
// so every CI run is the same and short.
//
// The target's decoders live across inputs and are renewed every
// kInputsPerDecoder inputs. FUZZ_DECODER_RUNS asks for another number of
// runs, FUZZ_DECODER_SEED for another generator seed; with FUZZ_DECODER_SAVE
// set to a directory, the inputs since the last renewal are kept there as
// input-NN.bin (NN in order), so a crash leaves the inputs that led to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "conformance_harness.h"
#include "rtp_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" void fuzzDecoderReset();

namespace {

constexpr long kInputsPerDecoder = 100;

using namespace conformance;

// The target reads RTP payloads as (marker << 7 | length) bytes, each
// followed by that many payload bytes: cut the stream that way, with
// payloads small enough for a 7-bit length.
std::vector<uint8_t> rtpForm(const Stream &s, size_t maxUnits)
{
    std::vector<uint8_t> out;
    RtpH264Context *pk = rtpH264Create(127 + RTP_H264_HEADER_RESERVE, 1, 1);
    if (!pk)
        return out;
    for (size_t i = 0; i < s.accessUnits.size() && i < maxUnits; ++i) {
        const uint8_t *payloads = nullptr;
        const int *sizes = nullptr;
        if (rtpH264Packetize(pk, s.accessUnits[i].data(), s.accessUnits[i].size(), &payloads, &sizes) != 0)
            continue;
        for (const int *n = sizes; *n; ++n) {
            out.push_back(static_cast<uint8_t>((n[1] == 0 ? 0x80 : 0) | *n));
            out.insert(out.end(), payloads, payloads + *n);
            payloads += *n;
        }
    }
    rtpH264Destroy(pk);
    return out;
}

std::vector<std::vector<uint8_t>> makeSeeds()
{
    std::vector<std::vector<uint8_t>> seeds = {
        {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e},
        {24, 0, 2, 0x67, 0x42, 0, 40, 0x68},
        {28, 0x85, 1, 2, 3, 28, 0x45, 4},
        {'s', 'p', 'r', 'o', 'p', '-', 'p', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r',
         '-', 's', 'e', 't', 's', '=', 'Z', '0', 'L', 'A', ',', 'a', 'M', '4', '='},
    };
    std::vector<Stream> streams;
    const std::vector<Picture> small = makeSequence(64, 48, 3);
    const std::vector<Picture> odd = makeSequence(90, 50, 3, Content::Noise);
    X264Options baseline;
    streams.push_back(encodeX264(small, baseline));
    X264Options high;
    high.profile = "high";
    high.cabac = true;
    high.transform8x8 = true;
    high.sliceCount = 2;
    high.refs = 2;
    high.allPartitions = true;
    streams.push_back(encodeX264(small, high));
    X264Options cropped = high;
    cropped.sliceCount = 0;
    cropped.cropLeft = 4;
    cropped.cropBottom = 6;
    cropped.jvtMatrices = true;
    streams.push_back(encodeX264(odd, cropped));
    X264Options cavlc8x8 = high;
    cavlc8x8.cabac = false;
    streams.push_back(encodeX264(odd, cavlc8x8));
    streams.push_back(encodeOpenH264(small, OpenH264Options{}));
    OpenH264Options sliced;
    sliced.sliceMode = 1;
    sliced.sliceArgument = 2;
    streams.push_back(encodeOpenH264(odd, sliced));
    // A sender that restarts at another size: the decoder plans again.
    Stream restart = encodeX264(small, baseline);
    const Stream bigger = encodeX264(makeSequence(96, 64, 2), high);
    if (restart.error.empty() && bigger.error.empty()) {
        restart.accessUnits.insert(restart.accessUnits.end(), bigger.accessUnits.begin(), bigger.accessUnits.end());
        streams.push_back(restart);
    }
    for (TrovConfig c : {TrovConfig::Camera, TrovConfig::Sip, TrovConfig::Share}) {
        TrovOptions o;
        o.config = c;
        o.qp = 28;
        o.sliceArgument = 300;
        streams.push_back(encodeTrov(small, o));
    }
    for (const Stream &s : streams) {
        EXPECT_TRUE(s.error.empty()) << s.name << ": " << s.error;
        if (!s.error.empty())
            continue;
        seeds.push_back(joinAccessUnits(s));
        seeds.push_back(rtpForm(s, 2));
    }
    return seeds;
}

void mutate(std::vector<uint8_t> &v, std::mt19937 &rng)
{
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        const uint32_t kind = rng() % 6;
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
        case 2: v.insert(v.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        case 3:
            if (!v.empty())
                v.erase(v.begin() + static_cast<long>(at));
            break;
        case 4:
            // A run of bytes copied from elsewhere in the input: moves
            // whole units and start codes around.
            if (v.size() > 8) {
                const size_t from = rng() % v.size();
                const size_t n = std::min<size_t>(1 + rng() % 64, v.size() - from);
                std::vector<uint8_t> run(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
                v.insert(v.begin() + static_cast<long>(at), run.begin(), run.end());
            }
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
    const std::vector<std::vector<uint8_t>> seeds = makeSeeds();
    const char *save = std::getenv("FUZZ_DECODER_SAVE");
    long count = 0;
    auto run = [&](const std::vector<uint8_t> &v) {
        const long slot = count % kInputsPerDecoder;
        if (slot == 0)
            fuzzDecoderReset();
        if (save && *save) {
            char name[32];
            std::snprintf(name, sizeof name, "/input-%02ld.bin", slot);
            if (slot == 0)
                for (long k = 1; k < kInputsPerDecoder; ++k) {
                    char old[32];
                    std::snprintf(old, sizeof old, "/input-%02ld.bin", k);
                    std::remove((std::string(save) + old).c_str());
                }
            if (FILE *f = std::fopen((std::string(save) + name).c_str(), "wb")) {
                std::fwrite(v.data(), 1, v.size(), f);
                std::fclose(f);
            }
        }
        LLVMFuzzerTestOneInput(v.data(), v.size());
        ++count;
    };
    for (const auto &s : seeds)
        run(s);

    long runs = 4000;
    if (const char *r = std::getenv("FUZZ_DECODER_RUNS"))
        runs = std::atol(r);
    uint32_t seed = 12345;
    if (const char *s = std::getenv("FUZZ_DECODER_SEED"))
        seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    std::mt19937 rng(seed);
    for (long i = 0; i < runs; ++i) {
        std::vector<uint8_t> v = seeds[static_cast<size_t>(i) % seeds.size()];
        mutate(v, rng);
        run(v);
    }
    fuzzDecoderReset();
    std::printf("fuzz_decoder: %zu seeds, %ld mutated inputs\n", seeds.size(), runs);
}

} // namespace

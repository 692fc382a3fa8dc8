// Runs the fuzz target on random and mutated inputs for a bounded time, so
// it runs under the sanitizers in every CI build without libFuzzer.
// The codec first: its kernel table has a member Qt's keywords would rewrite.
#include "trov.h"

#include "MessageFormat.h"
#include "ParticipantTable.h"
#include "PayloadCipher.h"
#include "RemoteControl.h"
#include "ShareStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds()
{
    std::vector<std::vector<uint8_t>> out;
    setPayloadKeyOverride("fuzz-key-0123456789abcdefghijklm");
    const uint32_t bob = nameHash("bob"), me = nameHash("me");
    const int types[] = {2,  3,  4,  5,  6,  7,  8,  10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25,
                         27, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 46, 47, 48, 50, 51, 54, 128};
    for (int t : types) {
        std::vector<uint8_t> payload;
        appendText(payload, t == 35 || t == 29 ? "127.0.0.1" : "bob");
        appendText(payload, t == 35 || t == 29 ? "127.0.0.1" : "text");
        appendU32(payload, 64);
        for (uint32_t w1 : {bob, me, 7000u | 7001u << 16}) {
            std::vector<uint8_t> clear = buildMessage(uint8_t(t), w1, 3u | 7000u << 16, payload);
            for (uint8_t mode = 0; mode < 5; ++mode) {
                // Modes 0, 3 and 4 come from the relay: its stamp first.
                std::vector<uint8_t> in{mode};
                if (mode == 0 || mode >= 3)
                    appendU32(in, bob);
                if (mode < 2) {
                    in.insert(in.end(), clear.begin(), clear.end());
                } else {
                    in.insert(in.end(), clear.begin(), clear.begin() + 12);
                    std::vector<uint8_t> wire(clear.size() + 17);
                    size_t w = 0;
                    encryptPayload(clear.data() + 12, clear.size() - 12, wire.data(), &w);
                    in.insert(in.end(), wire.begin(), wire.begin() + long(w));
                }
                out.push_back(in);
            }
        }
    }
    // Share data and remote control as a sharer sends them: the fragments
    // of a real share picture (key and new-size modes), the window-state
    // packets, the cursor shape (a PNG), and every remote-control kind.
    std::vector<std::vector<uint8_t>> share;
    setAppShareTransport([&share](const uint8_t *m, size_t n, int, bool) { share.emplace_back(m, m + n); });
    std::vector<uint8_t> picture(64 * 48 * 3 / 2);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 7 + (i >> 6));
    if (TrovHandle encoder = createShareEncoder(64, 48)) {
        sendAppShareFrame(encoder, 64, 48, picture.data(), SHARE_MODE_NEW_SIZE, 16, 24, 0);
        sendAppShareFrame(encoder, 64, 48, picture.data(), SHARE_MODE_NORMAL, 16, 24, 0);
        sendAppShareFrame(encoder, 64, 48, picture.data(), SHARE_MODE_KEY, 16, 24, 5);
        trovEncoderDestroy(encoder);
    }
    const uint8_t state[16] = {};
    for (int kind : {SHARE_MINIMISED, SHARE_RESTORED, SHARE_FOREGROUND, SHARE_STOPPED})
        sendAppShareFrame(nullptr, 4, 4, state, 0, kShareControlValue, kind, 0);
    sendCursorShape(nullptr, 0);
    setAppShareTransport(nullptr);
    for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 200}) {
        std::vector<uint8_t> m(12, 0);
        m[0] = 11;
        writeLe32(&m[4], uint32_t(kind == 1 || kind == 2 ? 0x41 : 100));
        writeLe32(&m[8], uint32_t(kind) | (kind == 1 || kind == 2 ? 0xE9u : 120u) << 16);
        share.push_back(m);
    }
    for (const std::vector<uint8_t> &m : share)
        for (uint8_t mode : {uint8_t(0), uint8_t(1), uint8_t(5), uint8_t(6)}) {
            // Modes 5 and 6 are 0 and 1 on a machine that shares a window.
            std::vector<uint8_t> in{mode};
            if (mode % 5 == 0)
                appendU32(in, bob);
            in.insert(in.end(), m.begin(), m.end());
            out.push_back(in);
        }
    return out;
}

// The checked-in seed corpus that the libFuzzer run starts from, so both
// runs begin at the same inputs.
void appendCheckedInCorpus(std::vector<std::vector<uint8_t>> &out)
{
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(KORVALIN_FUZZ_ENGINE_CORPUS, error))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // In name order, so every run mutates the same inputs.
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

void mutate(std::vector<uint8_t> &v, std::mt19937 &rng)
{
    int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 6) {
        case 0:
            if (!v.empty())
                v[rng() % v.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (!v.empty())
                v[rng() % v.size()] = uint8_t(rng());
            break;
        case 2:
            if (v.size() > 1)
                v.resize(rng() % v.size());
            break;
        case 3:
            for (int i = int(rng() % 40); i > 0; --i)
                v.push_back(uint8_t(rng()));
            break;
        case 4: // length field extremes
            if (v.size() > 12) {
                uint32_t w2 = readLe32(&v[9]);
                w2 = (w2 & ~0xFFFu) | (rng() % 2 ? 0xFFFu : uint32_t(rng() % 64));
                writeLe32(&v[9], w2);
            }
            break;
        default: // the type byte
            if (v.size() > 1)
                v[1] = uint8_t(rng());
            break;
        }
    }
}

} // namespace

TEST(FuzzEngine, RandomAndMutatedInputsNeverCrash)
{
    const char *env = std::getenv("KORVALIN_FUZZ_SECONDS");
    const double seconds = env ? std::atof(env) : 15.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> corpus = seeds();
    const size_t built = corpus.size();
    appendCheckedInCorpus(corpus);
    ASSERT_GT(corpus.size(), built) << "no checked-in corpus in " << KORVALIN_FUZZ_ENGINE_CORPUS;
    for (const auto &s : corpus)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    long runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<uint8_t> input;
        if (rng() % 4 == 0) {
            input.resize(rng() % 300);
            for (auto &b : input)
                b = uint8_t(rng());
        } else {
            input = corpus[rng() % corpus.size()];
            mutate(input, rng);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("fuzz runs: %ld\n", runs);
    SUCCEED();
}

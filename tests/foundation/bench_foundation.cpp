// The payload cipher's block work and the password digest, timed.
#include "AesCipher.h"
#include "md5.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Does the work for both benchmarks. The key is expanded before the timed loop, so the figures
// cover block work alone.
void aesCbc(benchmark::State &state, bool encrypt)
{
    const int bytes = int(state.range(0));
    std::vector<char> in(static_cast<size_t>(bytes), 'k');
    std::vector<char> out(static_cast<size_t>(bytes));
    // 32 key characters for a 256-bit key, plus the terminator that the literal brings.
    const char key[33] = "0123456789abcdef0123456789abcdef";
    AesCipher aes;
    aes.setSizes(256, 128);
    if (encrypt)
        aes.setEncryptKey(key);
    else
        aes.setDecryptKey(key);
    for (auto _ : state) {
        // Lengths go in as whole blocks: 1344 / 16 = 84. An argument that is no multiple of 16
        // would leave its tail unprocessed yet still counted in the byte rate.
        if (encrypt)
            aes.encrypt(in.data(), out.data(), bytes / 16, AesCipher::AES_MODE_CBC);
        else
            aes.decrypt(in.data(), out.data(), bytes / 16, AesCipher::AES_MODE_CBC);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_Aes256CbcEncrypt(benchmark::State &state) { aesCbc(state, true); }
void BM_Aes256CbcDecrypt(benchmark::State &state) { aesCbc(state, false); }

// 1344 bytes: the largest video payload padded to whole blocks.
BENCHMARK(BM_Aes256CbcEncrypt)->Arg(16)->Arg(1344);
BENCHMARK(BM_Aes256CbcDecrypt)->Arg(16)->Arg(1344);

void BM_Md5(benchmark::State &state)
{
    std::vector<char> data(size_t(state.range(0)), 'p');
    for (auto _ : state) {
        // A finalized digest is not reused: each pass builds its own, so the 32-byte case mostly
        // shows the fixed cost.
        Md5 md5;
        md5.update(data.data(), data.size());
        md5.finalize();
        benchmark::DoNotOptimize(md5.digest());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(32)->Arg(65536);

} // namespace

BENCHMARK_MAIN();

/*
 * Checks AesCipher from three sides: published vectors, OpenSSL as a second implementation, and
 * properties such as round trips, in-place decryption and calls that must do nothing. Cipher
 * objects are prepared in one order throughout: sizes first, then the key for one direction, then
 * whole blocks in ECB or CBC mode. Separate objects serve encryption and decryption wherever real
 * data is decrypted. Random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include "AesCipher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time, so "69c4" gives the bytes 0x69 and 0xc4. An odd last digit is
// dropped, and an empty string gives an empty vector; writing the bound as i + 1 avoids the
// unsigned wrap of size() - 1.
Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const char *asChars(const Bytes &b) { return reinterpret_cast<const char *>(b.data()); }

char *asChars(Bytes &b) { return reinterpret_cast<char *>(b.data()); }

// The strings are hex; keyBits has to match the key's length, since the cipher receives only a
// pointer: 128 bits are 32 digits.
struct FipsVector {
    const char *name;
    int keyBits;
    const char *key;
    const char *cipher;
};

// FIPS-197 appendix C: plaintext 00112233445566778899aabbccddeeff.
const FipsVector fipsVectors[] = {
    {"AES128", 128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES192", 192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES256", 256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

class AesFips : public testing::TestWithParam<FipsVector> { };

TEST_P(AesFips, EcbBothWays)
{
    const FipsVector &v = GetParam();
    const Bytes key = fromHex(v.key);
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes expected = fromHex(v.cipher);

    AesCipher enc;
    // The sizes come before the key because setEncryptKey gets no length and so cannot tell how
    // many bytes to read.
    enc.setSizes(v.keyBits, 128);
    enc.setEncryptKey(asChars(key));
    Bytes out(16);
    enc.encrypt(asChars(plain), asChars(out), 1, AesCipher::AES_MODE_ECB);
    EXPECT_EQ(out, expected);

    AesCipher dec;
    dec.setSizes(v.keyBits, 128);
    dec.setDecryptKey(asChars(key));
    Bytes back(16);
    // Decrypts the published ciphertext rather than the output above, so an encryption error
    // cannot hide or cause a decryption error.
    dec.decrypt(asChars(expected), asChars(back), 1, AesCipher::AES_MODE_ECB);
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(Appendix, AesFips, testing::ValuesIn(fipsVectors),
                         [](const testing::TestParamInfo<FipsVector> &i) { return std::string(i.param.name); });

// Anything but AES_MODE_ECB selects CBC, and any key size other than 128 or 192 selects the
// 256-bit cipher, so callers must pass valid cases.
const EVP_CIPHER *opensslCipher(int keyBits, int mode)
{
    if (mode == AesCipher::AES_MODE_ECB)
        return keyBits == 128 ? EVP_aes_128_ecb() : keyBits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    return keyBits == 128 ? EVP_aes_128_cbc() : keyBits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// Produces the reference result, in either direction, for input made of whole blocks. Key and mode
// must agree with keyBits, as the key's own size is not consulted.
Bytes opensslRun(bool encrypt, int keyBits, int mode, const Bytes &key, const Bytes &in)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // CBC here starts from a zero vector, because AesCipher takes none and the outputs could not
    // match otherwise. ECB ignores it.
    const unsigned char iv[16] = {};
    EVP_CipherInit_ex(ctx, opensslCipher(keyBits, mode), nullptr, key.data(), iv, encrypt ? 1 : 0);
    // With padding on, OpenSSL would append a full extra block when encrypting whole blocks, and
    // would look for padding to strip when decrypting.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // One block of slack covers what the update and final calls may write; the resize below cuts
    // the buffer to the n + tail bytes really produced.
    Bytes out(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + tail));
    return out;
}

struct ModeCase {
    int keyBits;
    int mode;
};

class AesVsOpenssl : public testing::TestWithParam<ModeCase> { };

TEST_P(AesVsOpenssl, RandomKeysAndData)
{
    const ModeCase c = GetParam();
    // Each case gets its own repeatable sequence: 128-bit keys with mode 1 start from 1234 + 128 +
    // 1 = 1363.
    std::mt19937 rng(1234u + unsigned(c.keyBits) + unsigned(c.mode));
    for (int round = 0; round < 40; ++round) {
        Bytes key(size_t(c.keyBits / 8));
        for (auto &b : key)
            b = static_cast<unsigned char>(rng());
        // Between 1 and 20 blocks, thus 16 to 320 bytes, so that chaining is tested both absent
        // and over long runs.
        const int blocks = 1 + int(rng() % 20);
        Bytes plain(size_t(blocks) * 16);
        for (auto &b : plain)
            b = static_cast<unsigned char>(rng());

        AesCipher enc;
        enc.setSizes(c.keyBits, 128);
        enc.setEncryptKey(asChars(key));
        Bytes ours(plain.size());
        enc.encrypt(asChars(plain), asChars(ours), blocks, c.mode);
        // ASSERT ends the case at the first mismatch, and the round number together with the fixed
        // seed is enough to find the data again.
        ASSERT_EQ(ours, opensslRun(true, c.keyBits, c.mode, key, plain)) << "round " << round;

        AesCipher dec;
        dec.setSizes(c.keyBits, 128);
        dec.setDecryptKey(asChars(key));
        Bytes back(plain.size());
        dec.decrypt(asChars(ours), asChars(back), blocks, c.mode);
        ASSERT_EQ(back, plain) << "round " << round;
        // Decrypting our output with OpenSSL completes the cross-check: the round trip above would
        // also pass with two matching errors.
        ASSERT_EQ(opensslRun(false, c.keyBits, c.mode, key, ours), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AesVsOpenssl,
                         testing::Values(ModeCase{128, 0}, ModeCase{192, 0}, ModeCase{256, 0}, ModeCase{128, 1},
                                         ModeCase{192, 1}, ModeCase{256, 1}),
                         [](const testing::TestParamInfo<ModeCase> &i) {
                             // Test names must be unique and alphanumeric; mode 1 with 256 bits
                             // becomes "CBC256".
                             return std::string(i.param.mode ? "CBC" : "ECB") + std::to_string(i.param.keyBits);
                         });

// CBC encrypts the plaintext XORed with the previous block. With a zero start vector the first
// block is XORed with nothing, so it equals ECB. The second CBC call repeats the first on the same
// object: had the last ciphertext block been kept as the next start vector, cbc2 would differ.
TEST(AesCipher, CbcOverOneBlockEqualsEcbAndNoChainSurvivesACall)
{
    const Bytes key(32, 0x42);
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    AesCipher c;
    c.setSizes(256, 128);
    c.setEncryptKey(asChars(key));
    Bytes ecb(16), cbc1(16), cbc2(16);
    c.encrypt(asChars(plain), asChars(ecb), 1, AesCipher::AES_MODE_ECB);
    c.encrypt(asChars(plain), asChars(cbc1), 1, AesCipher::AES_MODE_CBC);
    c.encrypt(asChars(plain), asChars(cbc2), 1, AesCipher::AES_MODE_CBC);
    EXPECT_EQ(cbc1, ecb);
    EXPECT_EQ(cbc2, cbc1);
}

// CBC decryption needs each ciphertext block again for the block after it. When input and output
// are the same buffer, that block may already have been overwritten by plaintext, so the cipher
// has to keep a copy or work in a suitable order. Nine blocks give eight such dependencies.
TEST(AesCipher, CbcDecryptsInPlace)
{
    std::mt19937 rng(7);
    Bytes key(32), plain(16 * 9);
    for (auto &b : key)
        b = static_cast<unsigned char>(rng());
    for (auto &b : plain)
        b = static_cast<unsigned char>(rng());
    AesCipher enc, dec;
    enc.setSizes(256, 128);
    enc.setEncryptKey(asChars(key));
    dec.setSizes(256, 128);
    dec.setDecryptKey(asChars(key));
    Bytes buf(plain.size());
    enc.encrypt(asChars(plain), asChars(buf), 9, AesCipher::AES_MODE_CBC);
    dec.decrypt(asChars(buf), asChars(buf), 9, AesCipher::AES_MODE_CBC);
    EXPECT_EQ(buf, plain);
}

// The wider Rijndael blocks have no OpenSSL counterpart: they must at least
// be permutations that their inverse undoes, in both modes.
TEST(AesCipher, WideBlocksRoundTrip)
{
    std::mt19937 rng(99);
    for (int keyBits : {128, 192, 256})
        for (int blockBits : {192, 256})
            for (int mode : {0, 1}) {
                // Five blocks of the chosen width: 24 * 5 = 120 bytes for 192-bit blocks, 32 * 5 =
                // 160 for 256-bit ones.
                Bytes key(size_t(keyBits / 8)), plain(size_t(blockBits / 8) * 5);
                for (auto &b : key)
                    b = static_cast<unsigned char>(rng());
                for (auto &b : plain)
                    b = static_cast<unsigned char>(rng());
                AesCipher enc, dec;
                enc.setSizes(keyBits, blockBits);
                enc.setEncryptKey(asChars(key));
                dec.setSizes(keyBits, blockBits);
                dec.setDecryptKey(asChars(key));
                Bytes cipher(plain.size()), back(plain.size());
                enc.encrypt(asChars(plain), asChars(cipher), 5, mode);
                // A cipher that merely copied its input would pass the round trip, so the
                // ciphertext must also differ.
                EXPECT_NE(cipher, plain);
                dec.decrypt(asChars(cipher), asChars(back), 5, mode);
                EXPECT_EQ(back, plain) << keyBits << "/" << blockBits << " mode " << mode;
            }
}

// Published known answers for the wider blocks (B. Gladman's Rijndael set,
// and the 0x80-key vector of the candidates' variable-key tables). A wrong
// row-shift offset survives the round trip above; it does not survive these.
TEST(AesCipher, WideBlocksMatchPublishedKnownAnswers)
{
    // Each case cuts its key and text from these two strings by hex digits, four bits apiece:
    // substr(0, 48) is 24 bytes, or 192 bits.
    const std::string gladmanKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
    const std::string gladmanText = "3243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c8";
    struct Case {
        int keyBits, blockBits;
        std::string key, plain, cipher;
    } cases[] = {
        {128, 192, gladmanKey.substr(0, 32), gladmanText.substr(0, 48),
         "b24d275489e82bb8f7375e0d5fcdb1f481757c538b65148a"},
        {256, 192, gladmanKey, gladmanText.substr(0, 48), "0ebacf199e3315c2e34b24fcc7c46ef4388aa475d66c194c"},
        {128, 256, gladmanKey.substr(0, 32), gladmanText,
         "7d15479076b69a46ffb3b3beae97ad8313f622f67fedb487de9f06b9ed9c8f19"},
        {192, 256, gladmanKey.substr(0, 48), gladmanText,
         "5d7101727bb25781bf6715b0e6955282b9610e23a43c2eb062699f0ebf5887b2"},
        {256, 256, gladmanKey, gladmanText, "a49406115dfb30a40418aafa4869b7c6a886ff31602a7dd19c889dc64f7e4e7a"},
        {256, 256, "80" + std::string(62, '0'), std::string(64, '0'),
         "e62abce069837b65309be4eda2c0e149fe56c07b7082d3287f592c4a4927a277"},
    };
    auto bytes = [](const std::string &hex) {
        Bytes b(hex.size() / 2);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return b;
    };
    // Each vector is one block in ECB mode, so no chaining affects the comparison, and the
    // decryption starts from the published ciphertext.
    for (const Case &c : cases) {
        const Bytes key = bytes(c.key), plain = bytes(c.plain), expected = bytes(c.cipher);
        AesCipher enc, dec;
        enc.setSizes(c.keyBits, c.blockBits);
        enc.setEncryptKey(asChars(key));
        dec.setSizes(c.keyBits, c.blockBits);
        dec.setDecryptKey(asChars(key));
        Bytes out(plain.size()), back(plain.size());
        enc.encrypt(asChars(plain), asChars(out), 1, AesCipher::AES_MODE_ECB);
        EXPECT_EQ(out, expected) << c.keyBits << "-bit key, " << c.blockBits << "-bit block";
        dec.decrypt(asChars(expected), asChars(back), 1, AesCipher::AES_MODE_ECB);
        EXPECT_EQ(back, plain) << c.keyBits << "-bit key, " << c.blockBits << "-bit block";
    }
}

// Unsupported sizes, block counts below one and an unknown mode must all leave the output buffer
// untouched, in both directions and without any error being reported to the caller.
TEST(AesCipher, InertOrEmptyCallsWriteNothing)
{
    const Bytes key(32, 1);
    // 32 bytes hold the two 16-byte blocks that most cases ask for, so a call that wrongly ran
    // would stay within the buffers.
    const Bytes plain(32, 2);
    struct Case {
        const char *what;
        int keyBits, blockBits, blocks, mode;
    } cases[] = {
        {"block size 100", 256, 100, 2, AesCipher::AES_MODE_CBC},
        {"key size 64", 64, 128, 2, AesCipher::AES_MODE_ECB},
        {"zero blocks", 256, 128, 0, AesCipher::AES_MODE_CBC},
        {"negative blocks", 256, 128, -1, AesCipher::AES_MODE_ECB},
        {"unknown mode", 256, 128, 2, 7},
    };
    for (const Case &c : cases) {
        AesCipher a;
        a.setSizes(c.keyBits, c.blockBits);
        a.setEncryptKey(asChars(key));
        // The fill value differs from both the key and the plaintext bytes, so even a plain copy
        // of the input would show.
        Bytes out(32, 0xEE);
        a.encrypt(asChars(plain), asChars(out), c.blocks, c.mode);
        EXPECT_EQ(out, Bytes(32, 0xEE)) << c.what;
        a.decrypt(asChars(plain), asChars(out), c.blocks, c.mode);
        EXPECT_EQ(out, Bytes(32, 0xEE)) << c.what;
    }
}

} // namespace

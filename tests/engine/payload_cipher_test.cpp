// The payload cipher checked against OpenSSL's AES-256-CBC.
#include "PayloadCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// AES-256 takes 32 key bytes, which is the length of this text without its terminator.
const char kKey[] = "0123456789abcdefghijklmnopqrstuv";

// Independent decryption with a zero initialization vector. The input must be whole blocks of 16,
// so callers leave off the last byte of the wire form, which holds the pad count.
std::vector<uint8_t> opensslDecrypt(const uint8_t *in, size_t n)
{
    uint8_t iv[16] = {};
    std::vector<uint8_t> out(n + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t *>(kKey), iv);
    // The wire form pads with zeros and keeps the count outside the ciphertext. With its default
    // padding on, OpenSSL would look for PKCS#7 bytes and fail.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &l1, in, int(n));
    EVP_DecryptFinal_ex(ctx, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(l1 + l2));
    return out;
}

// Installs the test key for each test and removes it afterwards, so that no later test runs under
// it by accident.
class PayloadCipher : public ::testing::Test {
protected:
    void SetUp() override { setPayloadKeyOverride(kKey); }
    void TearDown() override { setPayloadKeyOverride(nullptr); }
};

} // namespace

TEST_F(PayloadCipher, WireFormDecryptsWithOpenSslToTheClearPayload)
{
    // A fixed seed gives the same payload bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const size_t sizes[] = {1, 2, 15, 16, 17, 31, 32, 33, 100, 1338, 2012};
    for (size_t n : sizes) {
        std::vector<uint8_t> clear(n);
        for (auto &b : clear)
            b = uint8_t(rng());
        // Padding adds at most 15 bytes and the count one more, so n + 17 is enough for any size.
        std::vector<uint8_t> wire(n + 17);
        size_t w = 0;
        ASSERT_TRUE(encryptPayload(clear.data(), n, wire.data(), &w));
        ASSERT_EQ(16 * ((n + 15) / 16) + 1, w) << n;
        // For n = 100 the wire form has 7 blocks and the count, 113 bytes, with a pad of 16 - 4 =
        // 12. The outer remainder turns 16 into 0 when n already fills its blocks.
        EXPECT_EQ((16 - n % 16) % 16, wire[w - 1]) << n;
        std::vector<uint8_t> plain = opensslDecrypt(wire.data(), w - 1);
        ASSERT_EQ(w - 1, plain.size());
        EXPECT_EQ(0, std::memcmp(plain.data(), clear.data(), n)) << n;
        for (size_t i = n; i < plain.size(); ++i)
            EXPECT_EQ(0, plain[i]) << "pad byte " << i;
        std::vector<uint8_t> back(w);
        size_t c = 0;
        ASSERT_TRUE(decryptPayload(wire.data(), w, back.data(), &c));
        ASSERT_EQ(n, c);
        EXPECT_EQ(0, std::memcmp(back.data(), clear.data(), n));
    }
}

TEST_F(PayloadCipher, PadCountsAtTheBlockEdges)
{
    // A full block gets no extra padding block: 16 clear bytes give 17 on the wire, while 17 need
    // a second block and give 33.
    const struct {
        size_t n, wire;
        int pad;
    } rows[] = {{1, 17, 15}, {16, 17, 0}, {17, 33, 15}, {32, 33, 0}};
    for (auto r : rows) {
        std::vector<uint8_t> clear(r.n, 0x5A), wire(r.n + 17);
        size_t w = 0;
        ASSERT_TRUE(encryptPayload(clear.data(), r.n, wire.data(), &w));
        EXPECT_EQ(r.wire, w);
        EXPECT_EQ(r.pad, wire[w - 1]);
    }
}

TEST_F(PayloadCipher, SamePayloadGivesSameWireBytes)
{
    const uint8_t clear[] = "the zero vector every time";
    uint8_t a[64], b[64];
    size_t wa = 0, wb = 0;
    ASSERT_TRUE(encryptPayload(clear, sizeof clear, a, &wa));
    ASSERT_TRUE(encryptPayload(clear, sizeof clear, b, &wb));
    ASSERT_EQ(wa, wb);
    EXPECT_EQ(0, std::memcmp(a, b, wa));
}

TEST_F(PayloadCipher, MalformedWireFormsAreRefused)
{
    uint8_t wire[49] = {};
    uint8_t out[64];
    size_t c = 0;
    // Valid lengths are a multiple of 16 plus one, with at least one block. A single byte would be
    // a count with no data, and 16 or 32 lack the count.
    const size_t badLengths[] = {0, 1, 16, 18, 32, 48};
    for (size_t n : badLengths)
        EXPECT_FALSE(decryptPayload(wire, n, out, &c)) << n;
    wire[16] = 16; // pad count over 15
    EXPECT_FALSE(decryptPayload(wire, 17, out, &c));
    wire[16] = 15;
    EXPECT_TRUE(decryptPayload(wire, 17, out, &c));
    // One block less a pad of 15 leaves one clear byte.
    EXPECT_EQ(1u, c);
}

TEST(PayloadCipherKey, WithoutAValidKeyNothingIsEncrypted)
{
    // Five characters are no AES-256 key, and encryption must report failure instead of sending
    // clear bytes. This test has no fixture, so it clears the override itself.
    setPayloadKeyOverride("short");
    uint8_t clear[4] = {1, 2, 3, 4}, wire[17];
    size_t w = 0;
    EXPECT_FALSE(encryptPayload(clear, 4, wire, &w));
    setPayloadKeyOverride(nullptr);
}

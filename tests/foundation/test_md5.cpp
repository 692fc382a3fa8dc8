/*
 * Compares the project's MD5 with the RFC 1321 suite and with OpenSSL. One path goes through the
 * one-call helper md5Hex, the other through update, finalize and digest in that order, with the
 * input split at random points.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>

namespace {

// Writes the high half of each byte first, so 0xd4 becomes "d4", in lower case like the strings it
// is compared with.
std::string opensslMd5Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

struct Rfc1321Case {
    const char *input;
    const char *digest;
};

// RFC 1321, appendix A.5.
const Rfc1321Case rfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite)
{
    for (const Rfc1321Case &c : rfcSuite)
        EXPECT_EQ(md5Hex(c.input).toStdString(), c.digest) << '"' << c.input << '"';
}

// The text has bytes above 0x7f, which are negative where char is signed; they must reach the
// digest unconverted.
TEST(Md5, NonAsciiBytesAreDigestedAsTheyAre)
{
    const std::string utf8 = "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac";
    EXPECT_EQ(md5Hex(utf8.c_str()).toStdString(), opensslMd5Hex(utf8));
}

// Lengths 0 to 300 cross the 64-byte block size several times, and also the point at 56 bytes
// where the padding and length no longer fit in the last block. Length 0 is finalized without any
// update.
TEST(Md5, AgreesWithOpensslAcrossBlockBoundariesAndSplitUpdates)
{
    std::mt19937 rng(5);
    for (size_t len = 0; len <= 300; ++len) {
        std::string data(len, '\0');
        for (auto &ch : data)
            ch = char(rng());
        Md5 md5;
        size_t pos = 0;
        while (pos < len) {
            // Steps of 1 to 70 bytes, capped by what is left: some only part-fill a block, others
            // run past the end of one.
            const size_t step = std::min(len - pos, size_t(1 + rng() % 70));
            md5.update(data.data() + pos, step);
            pos += step;
        }
        md5.finalize();
        ASSERT_EQ(md5DigestToHex(md5.digest()).toStdString(), opensslMd5Hex(data)) << "length " << len;
    }
}

} // namespace

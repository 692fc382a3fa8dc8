/*
 * Computes MD5 digests over input that may arrive in pieces of any size. update gathers bytes in a
 * 64-byte buffer and hands each full block to transform, which folds it into four state words;
 * finalize pads through update itself, then writes the state out as the digest. The bit count
 * doubles as the buffer's fill level, so no separate position is kept. finalize clears the state
 * without reloading the starting values, so an object serves one message.
 */
#include "md5.h"

#include <cstring>

namespace {

const uint32_t sineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const int rotations[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 is undefined; the rotations table holds 4 to
// 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void reset(uint32_t state[4], uint32_t bitCount[2])
{
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    bitCount[0] = bitCount[1] = 0;
}

} // namespace

Md5::Md5()
{
    reset(state, bitCount);
    std::memset(buffer, 0, sizeof buffer);
    std::memset(digestBytes, 0, sizeof digestBytes);
}

void Md5::transform(const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; ++step) {
        const int round = step / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = step;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // From the second round on, the sixteen words are visited in another order: here step
            // 16 reads word 1, step 17 word 6 and step 18 word 11.
            k = (5 * step + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * step + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * step) % 16;
            break;
        }
        const uint32_t next = b + rotl(a + f + x[k] + sineTable[step], rotations[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5::update(const void *bytes, size_t length)
{
    const auto *in = static_cast<const uint8_t *>(bytes);
    size_t used = (bitCount[0] >> 3) & 63;
    // The sum is made in 64 bits so that a carry reaches the upper word. The fill level has to be
    // read before this, as the new count already includes the incoming bytes.
    const uint64_t bits = (uint64_t(bitCount[1]) << 32 | bitCount[0]) + uint64_t(length) * 8;
    bitCount[0] = uint32_t(bits);
    bitCount[1] = uint32_t(bits >> 32);
    while (length > 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(buffer + used, in, take);
        used += take;
        in += take;
        length -= take;
        if (used == 64) {
            transform(buffer);
            used = 0;
        }
    }
}

void Md5::finalize()
{
    // The message length is saved before padding, because update counts the padding bytes too.
    uint8_t lengthBytes[8];
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = uint8_t(bitCount[0] >> (8 * i));
        lengthBytes[4 + i] = uint8_t(bitCount[1] >> (8 * i));
    }
    const size_t used = (bitCount[0] >> 3) & 63;
    // Padding is 1 to 64 bytes and leaves 56 in the buffer, with room for the 8 length bytes: 3
    // used bytes take 53 more, while 56 used take 64 and run into another block.
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    static const uint8_t padding[64] = {0x80};
    update(padding, padLength);
    update(lengthBytes, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digestBytes[4 * i + j] = uint8_t(state[i] >> (8 * j));
    std::memset(state, 0, sizeof state);
    std::memset(bitCount, 0, sizeof bitCount);
    std::memset(buffer, 0, sizeof buffer);
}

QString md5DigestToHex(const uint8_t digest[16])
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(32);
    for (int i = 0; i < 16; ++i) {
        text.append(QLatin1Char(digits[digest[i] >> 4]));
        text.append(QLatin1Char(digits[digest[i] & 15]));
    }
    return text;
}

QString md5Hex(const char *text)
{
    Md5 md5;
    // A null text gives the digest of empty input.
    if (text)
        md5.update(text, std::strlen(text));
    md5.finalize();
    return md5DigestToHex(md5.digest());
}

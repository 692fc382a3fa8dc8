/*
 * Runs Rijndael through lookup tables that the first AesCipher constructor fills once for the
 * process and that are only read afterwards. setSizes must come first, then setEncryptKey or
 * setDecryptKey, which expand the key into roundKeys; until then the block calls return without
 * writing. encryptBlock and decryptBlock go through cryptAny to the cryptBlock instance for the
 * sizes in use, and encrypt and decrypt add ECB or CBC on top. encryptFrame and decryptFrame wrap
 * CBC in a padded format with a trailing count byte.
 */
#include "AesCipher.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct AesTables {
    uint8_t inverse[256];
    uint8_t sbox[256];
    uint8_t invSbox[256];
    uint32_t rcon[60];
    uint32_t t[4][256];
    uint32_t t4[4][256];
    uint32_t i[4][256];
    uint32_t i4[4][256];
};

AesTables tables;
std::once_flag tablesReady;

// Doubles a in GF(2^8): a carry out of bit 7 is folded back as 0x1B. For 0x80 the shift gives
// 0x100, the XOR 0x11B, and the cast keeps 0x1B.
uint8_t xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00)); }

uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// Zero is handled apart because shifting a 32-bit value right by 32 is undefined, and buildTables
// does pass 0 for k = 0.
uint32_t rotl(uint32_t w, int bits) { return bits == 0 ? w : (w << bits) | (w >> (32 - bits)); }

// Byte 0 goes into the low bits whatever the host's byte order; load32, store32 and the table
// rotations rely on that layout.
uint32_t pack(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

void buildTables()
{
    AesTables &tb = tables;
    tb.inverse[0] = 0;
    for (int a = 1; a < 256; ++a)
        for (int b = 1; b < 256; ++b)
            if (gmul(uint8_t(a), uint8_t(b)) == 1) {
                tb.inverse[a] = uint8_t(b);
                break;
            }
    for (int a = 0; a < 256; ++a) {
        const uint8_t b = tb.inverse[a];
        uint8_t s = 0x63;
        for (int bit = 0; bit < 8; ++bit) {
            // Each output bit XORs five bits of the inverse, with positions wrapping at 8. For a =
            // 1 the inverse is 1, bits 0 to 4 come out set (0x1F), and 0x63 ^ 0x1F gives 0x7C.
            const int v = ((b >> bit) ^ (b >> ((bit + 4) & 7)) ^ (b >> ((bit + 5) & 7)) ^ (b >> ((bit + 6) & 7)) ^
                           (b >> ((bit + 7) & 7))) &
                          1;
            s ^= uint8_t(v << bit);
        }
        tb.sbox[a] = s;
    }
    for (int a = 0; a < 256; ++a)
        tb.invSbox[tb.sbox[a]] = uint8_t(a);

    tb.rcon[0] = 0;
    uint8_t x = 1;
    // Successive doublings: 0x80 at n = 8 is followed by 0x1B at n = 9. expandKey indexes by i /
    // keyWords, which runs from 1 to at most 29 (128-bit key, 256-bit blocks).
    for (int n = 1; n < 60; ++n) {
        tb.rcon[n] = x;
        x = xtime(x);
    }

    // Each t entry joins the S-box with one column of the mix step, and i does the same for the
    // inverse; table k is table 0 rotated by k bytes. t4 and i4 hold the bare substitution, since
    // the last round has no mixing.
    for (int a = 0; a < 256; ++a) {
        const uint8_t s = tb.sbox[a];
        const uint32_t t0 = pack(gmul(s, 2), s, s, gmul(s, 3));
        const uint8_t si = tb.invSbox[a];
        const uint32_t i0 = pack(gmul(si, 0x0E), gmul(si, 0x09), gmul(si, 0x0D), gmul(si, 0x0B));
        for (int k = 0; k < 4; ++k) {
            tb.t[k][a] = rotl(t0, 8 * k);
            tb.i[k][a] = rotl(i0, 8 * k);
            tb.t4[k][a] = uint32_t(s) << (8 * k);
            tb.i4[k][a] = uint32_t(si) << (8 * k);
        }
    }
}

inline uint8_t byteOf(uint32_t w, int n) { return uint8_t(w >> (8 * n)); }

inline uint32_t load32(const unsigned char *p) { return pack(p[0], p[1], p[2], p[3]); }

inline void store32(unsigned char *p, uint32_t w)
{
    p[0] = byteOf(w, 0);
    p[1] = byteOf(w, 1);
    p[2] = byteOf(w, 2);
    p[3] = byteOf(w, 3);
}

// Row shifts of the Rijndael block sizes: rows 1, 2 and 3 move by C1, C2, C3
// columns.
template<int Nb> struct Shifts;
template<> struct Shifts<4> {
    static constexpr int c1 = 1, c2 = 2, c3 = 3;
};
template<> struct Shifts<6> {
    static constexpr int c1 = 1, c2 = 2, c3 = 3;
};
template<> struct Shifts<8> {
    static constexpr int c1 = 1, c2 = 3, c3 = 4;
};

// Block size and round count are template arguments, so every admissible
// combination gets its own routine with the rounds unrolled.
template<int Nb, int Rounds, bool Inverse>
void cryptBlock(const uint32_t *rk, const unsigned char *in, unsigned char *out)
{
    using S = Shifts<Nb>;
    // Encryption reads later columns for the lower rows, the equivalent
    // inverse cipher earlier ones.
    constexpr int d1 = Inverse ? Nb - S::c1 : S::c1;
    constexpr int d2 = Inverse ? Nb - S::c2 : S::c2;
    constexpr int d3 = Inverse ? Nb - S::c3 : S::c3;
    const uint32_t(*full)[256] = Inverse ? tables.i : tables.t;
    const uint32_t(*last)[256] = Inverse ? tables.i4 : tables.t4;

    uint32_t s[Nb], t[Nb];
    for (int j = 0; j < Nb; ++j)
        s[j] = load32(in + 4 * j) ^ rk[j];
    rk += Nb;
#pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r, rk += Nb) {
        for (int j = 0; j < Nb; ++j)
            t[j] = full[0][byteOf(s[j], 0)] ^ full[1][byteOf(s[(j + d1) % Nb], 1)] ^
                   full[2][byteOf(s[(j + d2) % Nb], 2)] ^ full[3][byteOf(s[(j + d3) % Nb], 3)] ^ rk[j];
        std::memcpy(s, t, sizeof s);
    }
    for (int j = 0; j < Nb; ++j) {
        const uint32_t w = last[0][byteOf(s[j], 0)] ^ last[1][byteOf(s[(j + d1) % Nb], 1)] ^
                           last[2][byteOf(s[(j + d2) % Nb], 2)] ^ last[3][byteOf(s[(j + d3) % Nb], 3)] ^ rk[j];
        // The whole input was loaded into s at the start, so out may be the same buffer as in.
        store32(out + 4 * j, w);
    }
}

// Turns run-time sizes into template arguments: 612 means 6 block words and 12 rounds. setSizes
// yields no pairs beyond these six, and another pair would leave out unwritten.
template<bool Inverse>
void cryptAny(int blockWords, const uint32_t *rk, int rounds, const unsigned char *in, unsigned char *out)
{
    switch (blockWords * 100 + rounds) {
    case 410: cryptBlock<4, 10, Inverse>(rk, in, out); break;
    case 412: cryptBlock<4, 12, Inverse>(rk, in, out); break;
    case 414: cryptBlock<4, 14, Inverse>(rk, in, out); break;
    case 612: cryptBlock<6, 12, Inverse>(rk, in, out); break;
    case 614: cryptBlock<6, 14, Inverse>(rk, in, out); break;
    case 814: cryptBlock<8, 14, Inverse>(rk, in, out); break;
    default: break;
    }
}

} // namespace

AesCipher::AesCipher() { std::call_once(tablesReady, buildTables); }

void AesCipher::setSizes(int keyBits, int blockBits)
{
    auto valid = [](int bits) { return bits == 128 || bits == 192 || bits == 256; };
    // New sizes invalidate the old schedule, so a key has to be set again before isReady is true.
    keyed = false;
    if (!valid(keyBits) || !valid(blockBits)) {
        blockWords = keyWords = rounds = 0;
        return;
    }
    blockWords = blockBits / 32;
    keyWords = keyBits / 32;
    // The larger of key and block decides: 128-bit blocks with a 256-bit key give 8 + 6 = 14
    // rounds.
    rounds = (blockWords > keyWords ? blockWords : keyWords) + 6;
}

void AesCipher::expandKey(const char *key)
{
    const auto *k = reinterpret_cast<const unsigned char *>(key);
    // One round key per round plus the initial one: 4 block words and 10 rounds need 44 words, 8
    // and 14 need 120, the full size of roundKeys.
    const int total = (rounds + 1) * blockWords;
    for (int i = 0; i < keyWords; ++i)
        roundKeys[i] = load32(k + 4 * i);
    for (int i = keyWords; i < total; ++i) {
        uint32_t w = roundKeys[i - 1];
        auto sub = [](uint32_t v) {
            return pack(tables.sbox[byteOf(v, 0)], tables.sbox[byteOf(v, 1)], tables.sbox[byteOf(v, 2)],
                        tables.sbox[byteOf(v, 3)]);
        };
        // The first word of each key-length group is rotated by one byte (a right shift, byte 0
        // being lowest), substituted and XORed with rcon. 256-bit keys also substitute the fifth
        // word of a group.
        if (i % keyWords == 0)
            w = sub((w >> 8) | (w << 24)) ^ tables.rcon[i / keyWords];
        else if (keyWords > 6 && i % keyWords == 4)
            w = sub(w);
        roundKeys[i] = roundKeys[i - keyWords] ^ w;
    }
}

void AesCipher::setEncryptKey(const char *key)
{
    if (rounds == 0 || !key)
        return;
    expandKey(key);
    keyed = true;
}

void AesCipher::setDecryptKey(const char *key)
{
    if (rounds == 0 || !key)
        return;
    expandKey(key);
    // The i tables substitute backwards before mixing, so going through sbox first cancels that
    // and leaves just the inverse mix. The first and last round keys are skipped, as no mixing
    // follows or precedes them in cryptBlock.
    for (int i = blockWords; i < rounds * blockWords; ++i) {
        const uint32_t w = roundKeys[i];
        roundKeys[i] = tables.i[0][tables.sbox[byteOf(w, 0)]] ^ tables.i[1][tables.sbox[byteOf(w, 1)]] ^
                       tables.i[2][tables.sbox[byteOf(w, 2)]] ^ tables.i[3][tables.sbox[byteOf(w, 3)]];
    }
    // Reverses the order of the round keys but keeps the words inside each, so cryptBlock can walk
    // forwards. With 10 rounds, 0 swaps with 10 and so on up to 4 with 6, and 5 stays.
    for (int j = 0; j < rounds / 2; ++j)
        for (int c = 0; c < blockWords; ++c) {
            uint32_t &a = roundKeys[j * blockWords + c];
            uint32_t &b = roundKeys[(rounds - j) * blockWords + c];
            const uint32_t tmp = a;
            a = b;
            b = tmp;
        }
    keyed = true;
}

void AesCipher::encryptBlock(const char *in, char *out) const
{
    if (!isReady())
        return;
    cryptAny<false>(blockWords, roundKeys, rounds, reinterpret_cast<const unsigned char *>(in),
                    reinterpret_cast<unsigned char *>(out));
}

void AesCipher::decryptBlock(const char *in, char *out) const
{
    if (!isReady())
        return;
    cryptAny<true>(blockWords, roundKeys, rounds, reinterpret_cast<const unsigned char *>(in),
                   reinterpret_cast<unsigned char *>(out));
}

void AesCipher::encrypt(const char *in, char *out, int blockCount, int mode) const
{
    if (!isReady() || blockCount < 1 || (mode != AES_MODE_ECB && mode != AES_MODE_CBC))
        return;
    const int n = blockBytes();
    if (mode == AES_MODE_ECB) {
        for (int b = 0; b < blockCount; ++b)
            encryptBlock(in + b * n, out + b * n);
        return;
    }
    // Sized for the largest block, 8 words. Input is mixed in before out is written, which lets
    // both be one buffer.
    char chain[32] = {};
    for (int b = 0; b < blockCount; ++b) {
        for (int k = 0; k < n; ++k)
            chain[k] ^= in[b * n + k];
        encryptBlock(chain, out + b * n);
        std::memcpy(chain, out + b * n, size_t(n));
    }
}

void AesCipher::decrypt(const char *in, char *out, int blockCount, int mode) const
{
    if (!isReady() || blockCount < 1 || (mode != AES_MODE_ECB && mode != AES_MODE_CBC))
        return;
    const int n = blockBytes();
    if (mode == AES_MODE_ECB) {
        for (int b = 0; b < blockCount; ++b)
            decryptBlock(in + b * n, out + b * n);
        return;
    }
    // The previous cipher block is kept aside, so decrypting in place works.
    char prev[32] = {}, cur[32], plain[32];
    for (int b = 0; b < blockCount; ++b) {
        std::memcpy(cur, in + b * n, size_t(n));
        decryptBlock(cur, plain);
        for (int k = 0; k < n; ++k)
            out[b * n + k] = char(plain[k] ^ prev[k]);
        std::memcpy(prev, cur, size_t(n));
    }
}

bool encryptFrame(const AesCipher &cipher, const uint8_t *clear, size_t length, uint8_t *out, size_t *outLength)
{
    if (!clear || !out || length == 0 || !cipher.isReady() || cipher.blockBytes() != 16)
        return false;
    // Rounds up: 20 bytes make 2 blocks, a count byte of 12 and 33 bytes in all, while 16 bytes
    // make 1 block and a count of 0.
    const size_t blocks = (length + 15) / 16;
    std::vector<char> padded(blocks * 16, 0);
    std::memcpy(padded.data(), clear, length);
    cipher.encrypt(padded.data(), reinterpret_cast<char *>(out), int(blocks), AesCipher::AES_MODE_CBC);
    out[blocks * 16] = uint8_t(blocks * 16 - length);
    if (outLength)
        *outLength = blocks * 16 + 1;
    return true;
}

bool decryptFrame(const AesCipher &cipher, const uint8_t *wire, size_t wireLength, uint8_t *out, size_t *clearLength)
{
    if (!wire || !out || wireLength < 17 || (wireLength - 1) % 16 != 0)
        return false;
    const size_t pad = wire[wireLength - 1];
    if (pad > 15 || !cipher.isReady() || cipher.blockBytes() != 16)
        return false;
    cipher.decrypt(reinterpret_cast<const char *>(wire), reinterpret_cast<char *>(out), int((wireLength - 1) / 16),
                   AesCipher::AES_MODE_CBC);
    // 33 wire bytes with a count of 12 give 20. The padding zeros are still written to out, so
    // this length alone tells where the text ends.
    if (clearLength)
        *clearLength = wireLength - 1 - pad;
    return true;
}

#pragma once

#include <cstdint>

// Table-driven Rijndael: AES (FIPS-197) with 128-bit blocks, and the 192- and
// 256-bit block variants of the same construction. Whole blocks only, ECB or
// CBC with an all-zero initialisation vector; padding is the caller's.
// One object is used by one thread at a time.
class AesCipher {
public:
    enum Mode { AES_MODE_ECB = 0, AES_MODE_CBC = 1 };

    AesCipher();

    // Both sizes 128, 192 or 256 bits; anything else leaves the object inert.
    void setSizes(int keyBits, int blockBits);
    // Read the first keyBits / 8 bytes of key.
    void setEncryptKey(const char *key);
    void setDecryptKey(const char *key);

    void encryptBlock(const char *in, char *out) const;
    void decryptBlock(const char *in, char *out) const;

    // blockCount whole blocks; an unknown mode or a count below 1 writes
    // nothing. Every CBC call starts from the zero vector. In and out may be
    // the same buffer.
    void encrypt(const char *in, char *out, int blockCount, int mode) const;
    void decrypt(const char *in, char *out, int blockCount, int mode) const;

    int blockBytes() const { return blockWords * 4; }
    bool isReady() const { return rounds != 0 && keyed; }

private:
    void expandKey(const char *key);

    int blockWords = 0;
    int keyWords = 0;
    int rounds = 0;
    uint32_t roundKeys[120] = {};
    bool keyed = false;
};

#include <cstddef>

// The payload framing every engine message and every stored secret uses:
// AES-256 with 128-bit blocks in CBC from a zero vector, the clear text zero
// padded to whole blocks, followed by one clear byte with the pad count. The
// cipher must be keyed for the direction (setEncryptKey / setDecryptKey).
//
// encryptFrame writes 16 * ceil(length / 16) + 1 bytes; false, with nothing
// written, for an empty text or an unready cipher. decryptFrame needs room for
// wireLength - 1 bytes; false for a form that is not 16k + 1 bytes (k >= 1),
// whose pad count exceeds 15, or for an unready cipher.
bool encryptFrame(const AesCipher &cipher, const uint8_t *clear, size_t length, uint8_t *out, size_t *outLength);
bool decryptFrame(const AesCipher &cipher, const uint8_t *wire, size_t wireLength, uint8_t *out, size_t *clearLength);

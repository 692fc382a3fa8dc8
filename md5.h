#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321). The login password is stored and sent as its digest text.
class Md5 {
public:
    Md5();
    void update(const void *bytes, size_t length);
    // Pads, writes the 16-byte digest and clears the running state.
    void finalize();
    const uint8_t *digest() const { return digestBytes; }

private:
    void transform(const uint8_t block[64]);

    uint32_t state[4];
    uint32_t bitCount[2];
    uint8_t buffer[64];
    uint8_t digestBytes[16];
};

// 32 lower-case hex digits, in digest byte order.
QString md5DigestToHex(const uint8_t digest[16]);

// The digest text of a zero-terminated byte string (terminator excluded).
QString md5Hex(const char *text);

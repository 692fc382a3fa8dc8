// Payload encryption: AES-256-CBC with a zero initialisation vector, zero
// padding to a multiple of 16 and one clear trailing byte with the pad count.
// The 12-byte header and any relay envelope stay in the clear.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the wire form of length clear bytes (16 * ceil(length / 16) + 1
// bytes) to out. False, with nothing written, when length is 0 or no valid
// 32-character payload key is configured.
bool encryptPayload(const uint8_t *clear, size_t length, uint8_t *out, size_t *outLength);

// Decrypts a wire form of wireLength bytes into out (which must hold
// wireLength - 1 bytes). False for a form that is not 16k + 1 bytes (k >= 1),
// whose pad count is over 15, or when no key is configured.
bool decryptPayload(const uint8_t *wire, size_t wireLength, uint8_t *out, size_t *clearLength);

// Whether a valid key is configured: without one no message reaches the
// relay server, so the client cannot even register there.
bool payloadKeyConfigured();

// The key both directions use; taken from the settings' payload key unless a
// key was set here (tools and tests without a settings object).
void setPayloadKeyOverride(const char *key32);

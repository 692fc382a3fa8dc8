/*
 * Encrypts and decrypts message payloads with AES under the configured key. Each direction has its
 * own cipher object and its own mutex, so sending and receiving do not wait for each other's
 * cipher work. Both fetch the current key for each message, so a changed key takes effect without
 * a restart.
 */
#include "PayloadCipher.h"

#include "AesCipher.h"
#include "MySettings.h"
#include "globals.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {

QMutex overrideMutex;
QByteArray overrideKey;

// The override wins over the settings. Its mutex is released before the settings are asked.
QByteArray currentKey()
{
    {
        QMutexLocker lock(&overrideMutex);
        if (!overrideKey.isEmpty())
            return overrideKey;
    }
    if (settings)
        return settings->payloadKey();
    return QByteArray();
}

// One cipher per direction, keyed when first used and again whenever the
// configured key changes.
struct DirectionCipher {
    AesCipher aes;
    QByteArray key;
    // The caller must hold the mutex of this direction, as aes and key change here. The key is set
    // up again only when it differs from the last one.
    bool prepare(bool encrypt)
    {
        QByteArray k = currentKey();
        if (!MySettings::isPayloadKey(k))
            return false;
        if (k != key) {
            aes.setSizes(256, 128);
            if (encrypt)
                aes.setEncryptKey(k.constData());
            else
                aes.setDecryptKey(k.constData());
            key = k;
        }
        return aes.isReady();
    }
};

DirectionCipher &encryptor()
{
    static DirectionCipher c;
    return c;
}

DirectionCipher &decryptor()
{
    static DirectionCipher c;
    return c;
}

} // namespace

bool payloadKeyConfigured() { return MySettings::isPayloadKey(currentKey()); }

// Null returns to the key of the settings. The text is read up to its terminating zero.
void setPayloadKeyOverride(const char *key32)
{
    QMutexLocker lock(&overrideMutex);
    overrideKey = key32 ? QByteArray(key32) : QByteArray();
}

bool encryptPayload(const uint8_t *clear, size_t length, uint8_t *out, size_t *outLength)
{
    if (!clear || !out || length == 0)
        return false;
    std::lock_guard<PriorityInheritingMutex> lock(encryptMutex);
    DirectionCipher &c = encryptor();
    if (!c.prepare(true)) {
        std::fprintf(stdout, "encryptPayload: no valid payload key configured\n");
        return false;
    }
    return encryptFrame(c.aes, clear, length, out, outLength);
}

bool decryptPayload(const uint8_t *wire, size_t wireLength, uint8_t *out, size_t *clearLength)
{
    // The wire form is whole 16-byte blocks plus one byte: 17 and 33 pass, 32 does not.
    if (!wire || !out || wireLength < 17 || (wireLength - 1) % 16 != 0)
        return false;
    if (wire[wireLength - 1] > 15)
        return false;
    QMutexLocker lock(&decryptMutex);
    DirectionCipher &c = decryptor();
    if (!c.prepare(false))
        return false;
    return decryptFrame(c.aes, wire, wireLength, out, clearLength);
}

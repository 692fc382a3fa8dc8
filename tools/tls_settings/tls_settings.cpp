// Writes the client's three TLS settings (CA certificates, local
// certificate, private key) into a settings file, in their stored form:
// base64 of the payload frame of the payload frame of the payload frame of
// the base64 PEM text with a zero byte. The payload key is the file's
// "Payload Key" unless given.
//
// Usage: korvalin_tls_settings --config FILE [--payload-key KEY32]
//          [--ca PEM] [--cert PEM] [--key PEM]
#include "AesCipher.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <cstdio>

namespace {

int fail(const char *text)
{
    std::fprintf(stderr, "korvalin_tls_settings: %s\n", text);
    return 2;
}

QByteArray frame(const AesCipher &aes, const QByteArray &plain)
{
    QByteArray wire(int(16 * ((plain.size() + 15) / 16) + 1), '\0');
    size_t n = 0;
    if (!encryptFrame(aes, reinterpret_cast<const uint8_t *>(plain.constData()), size_t(plain.size()),
                      reinterpret_cast<uint8_t *>(wire.data()), &n))
        return QByteArray();
    wire.truncate(int(n));
    return wire;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char *name) {
        const int i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    const QString config = option("--config");
    if (config.isEmpty())
        return fail("usage: korvalin_tls_settings --config FILE [--payload-key KEY32] [--ca PEM] [--cert PEM] [--key PEM]");
    QSettings store(config, QSettings::IniFormat);
    QByteArray key = option("--payload-key").toLatin1();
    if (key.isEmpty())
        key = store.value(QStringLiteral("Payload Key")).toString().toLatin1();
    if (key.size() != 32)
        return fail("the payload key must have 32 characters (--payload-key or \"Payload Key\" in the file)");
    AesCipher aes;
    aes.setSizes(256, 128);
    aes.setEncryptKey(key.constData());

    const struct {
        const char *option;
        const char *setting;
    } items[] = {{"--ca", "TLS CA Certificates"}, {"--cert", "TLS Local Certificate"}, {"--key", "TLS Private Key"}};
    for (const auto &item : items) {
        const QString path = option(item.option);
        if (path.isEmpty())
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return fail("a PEM file cannot be read");
        const QByteArray pem = f.readAll();
        const bool valid = QLatin1String(item.option) == QLatin1String("--key")
                               ? !QSslKey(pem, QSsl::Rsa, QSsl::Pem).isNull()
                               : !QSslCertificate::fromData(pem, QSsl::Pem).isEmpty();
        if (!valid)
            return fail("a PEM file holds no certificate or RSA key");
        QByteArray stage = pem.toBase64();
        stage.append('\0');
        for (int pass = 0; pass < 3; ++pass)
            stage = frame(aes, stage);
        const QByteArray stored = stage.toBase64();
        if (stage.isEmpty() || pem.toBase64().size() > 8100 || stage.size() > 8192)
            return fail("a PEM file is too long for the stored form (8192 bytes a stage)");
        store.setValue(QLatin1String(item.setting), QString::fromLatin1(stored));
    }
    store.sync();
    if (store.status() != QSettings::NoError)
        return fail("the settings file cannot be written");
    return 0;
}

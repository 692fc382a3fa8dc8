// Writes the client's payload key and its three TLS settings (CA
// certificates, local certificate, private key) into a settings file.
//
// The payload key is the 32-character "Payload Key" that the relay server
// and every client share; a client without it cannot register. It is read
// from a file or from standard input ("-"), never from the command line,
// where other users of the machine could read it, and it is never printed.
// The TLS settings are stored in their stored form: base64 of the payload
// frame of the payload frame of the payload frame of the base64 PEM text
// with a zero byte, enciphered with the key given or, without one, with the
// file's "Payload Key". The file is kept readable by its owner only, as the
// client keeps it.
//
// Usage: korvalin_tls_settings --config FILE [--payload-key-file FILE|-]
//          [--ca PEM] [--cert PEM] [--key PEM]
#include "AesCipher.h"

#include "MySettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

const char usage[] = "usage: korvalin_tls_settings --config FILE [--payload-key-file FILE|-] [--ca PEM] "
                     "[--cert PEM] [--key PEM]";

// The key as the file holds it: one line, its line end not counted.
bool readKey(const QString &path, QByteArray &key)
{
    QFile f;
    const bool open = path == QLatin1String("-") ? f.open(stdin, QIODevice::ReadOnly)
                                                 : (f.setFileName(path), f.open(QIODevice::ReadOnly));
    if (!open)
        return false;
    key = f.read(4096);
    if (key.endsWith('\n'))
        key.chop(1);
    if (key.endsWith('\r'))
        key.chop(1);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QStringList known{"--config", "--payload-key-file", "--ca", "--cert", "--key"};
    for (int i = 1; i < args.size(); i += 2) {
        if (!known.contains(args[i]) || i + 1 >= args.size())
            return fail(usage);
    }
    auto option = [&](const char *name) {
        const int i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    const QString config = option("--config");
    if (config.isEmpty())
        return fail(usage);
    // Made private before the first value is written: QSettings keeps the
    // mode of an existing file.
    QFile file(config);
    QDir().mkpath(QFileInfo(config).absolutePath());
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
    if (!file.exists() || !QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail("the settings file cannot be made");
    QSettings store(config, QSettings::IniFormat);
    QByteArray key;
    const QString keyFile = option("--payload-key-file");
    if (!keyFile.isEmpty()) {
        if (!readKey(keyFile, key))
            return fail("the payload key file cannot be read");
        if (!MySettings::isPayloadKey(key))
            return fail("the payload key file must hold the key of 32 characters the relay server uses");
        store.setValue(QStringLiteral("Payload Key"), QString::fromLatin1(key));
    } else {
        key = store.value(QStringLiteral("Payload Key")).toString().toLatin1();
        if (!MySettings::isPayloadKey(key))
            return fail("the settings file has no \"Payload Key\" of 32 characters (give it with --payload-key-file)");
    }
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
    if (store.status() != QSettings::NoError ||
        !QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail("the settings file cannot be written");
    return 0;
}

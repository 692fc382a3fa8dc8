/*
 * Keeps the client's settings in memory and moves them to and from a QSettings store. load() opens
 * the store, brings in values from an earlier store when no login name is recorded, and fills the
 * members. The setters then change members alone, and save(), which load() ties to the
 * application's quit, writes settings back, except for the login name, password digest, language
 * and database address. The proxy password passes through seal() and unseal(), so the payload key
 * must be set before either runs. One mutex guards the key and the texts that other threads read.
 */
#include "MySettings.h"

#include "AesCipher.h"
#include "globals.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutexLocker>
#include <QSettings>

// Set by the constructor and read later by the login requests, so a daylight-saving change during
// the run does not reach them.
int utcOffsetHours = 0;

// The division drops the fraction on both sides of zero: 19800 seconds (UTC+5:30) gives 5.
int computeUtcOffsetHours()
{
    // One reading of the clock: the zone's offset at this instant, in whole
    // hours toward zero (UTC-3:30 gives -3).
    return QDateTime::currentDateTime().offsetFromUtc() / 3600;
}

namespace {

const char previousStoreName[] = "Korvalin 3";

// Gives the form that parseSize() reads back, such as "480x288".
QString sizeText(const QSize &size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); }

} // namespace

const char *MySettings::defaultDatabaseUrl() { return "https://directory.korvalin.com/korvalin/"; }

// Only defaults are in place after this: the store stays null until load(), and save() does
// nothing before that.
MySettings::MySettings(QObject *parent) : QObject(parent), videoSize(480, 288), customVidSize(0, 0)
{
    utcOffsetHours = computeUtcOffsetHours();
}

// The store has no parent object, so it is deleted here. QSettings flushes its own pending writes
// when destroyed, but members changed since the last save() are not among them.
MySettings::~MySettings() { delete store; }

// The returned copy is made while the lock is held, so a setter running afterwards cannot change
// what the caller has. The mutex is not recursive: calling this or the getters below with it
// already locked would deadlock.
QString MySettings::nameMail() const
{
    QMutexLocker lock(&sharedTextMutex);
    return m_nameMail;
}

QString MySettings::proxyAddr() const
{
    QMutexLocker lock(&sharedTextMutex);
    return m_proxyAddr;
}

QString MySettings::proxyUser() const
{
    QMutexLocker lock(&sharedTextMutex);
    return m_proxyUser;
}

QString MySettings::proxyPasswd() const
{
    QMutexLocker lock(&sharedTextMutex);
    return m_proxyPasswd;
}

QByteArray MySettings::payloadKey() const
{
    QMutexLocker lock(&sharedTextMutex);
    return m_payloadKey;
}

// The length is not checked here. A key that is not 32 bytes is kept, and seal() and unseal() then
// return empty.
void MySettings::setPayloadKey(const QByteArray &key)
{
    QMutexLocker lock(&sharedTextMutex);
    m_payloadKey = key;
}

bool MySettings::parseSize(const QString &text, QSize &out)
{
    // Keeping empty parts makes "640xx480" three parts, which is refused; skipping them would let
    // it pass as 640 by 480.
    const QStringList parts = text.split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
    if (parts.size() != 2)
        return false;
    bool okW = false, okH = false;
    const int w = parts[0].toInt(&okW, 10);
    const int h = parts[1].toInt(&okH, 10);
    if (!okW || !okH || w <= 0 || h <= 0)
        return false;
    // Written only on success, so a caller's earlier size survives a bad text.
    out = QSize(w, h);
    return true;
}

QByteArray MySettings::seal(const QByteArray &plain) const
{
    // The local copy keeps the bytes behind constData() alive and unchanged while the cipher takes
    // them, even if another thread sets a new key.
    const QByteArray key = payloadKey();
    if (!isPayloadKey(key) || plain.isEmpty())
        return QByteArray();
    AesCipher aes;
    aes.setSizes(256, 128);
    aes.setEncryptKey(key.constData());
    // Room for the plain bytes rounded up to whole 16-byte blocks, plus one byte: 1 or 16 bytes
    // need 17, and 17 bytes need 33. encryptFrame() reports the length it used and the rest is cut
    // off.
    QByteArray wire(int(16 * ((plain.size() + 15) / 16) + 1), '\0');
    size_t wireLength = 0;
    if (!encryptFrame(aes, reinterpret_cast<const uint8_t *>(plain.constData()), size_t(plain.size()),
                      reinterpret_cast<uint8_t *>(wire.data()), &wireLength))
        return QByteArray();
    wire.truncate(int(wireLength));
    return wire;
}

// An empty result is the only sign of failure, whether the key has the wrong length or
// decryptFrame() rejects the frame.
QByteArray MySettings::unseal(const QByteArray &wire) const
{
    const QByteArray key = payloadKey();
    if (!isPayloadKey(key))
        return QByteArray();
    AesCipher aes;
    aes.setSizes(256, 128);
    aes.setDecryptKey(key.constData());
    QByteArray plain(wire.size(), '\0');
    size_t clearLength = 0;
    if (!decryptFrame(aes, reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size()),
                      reinterpret_cast<uint8_t *>(plain.data()), &clearLength))
        return QByteArray();
    plain.truncate(int(clearLength));
    return plain;
}

// The stored passwords are in the payload cipher's wire form: the text and
// one zero byte.
QByteArray MySettings::encipherPassword(const QString &clear) const
{
    // With the zero byte even an empty password is one byte long, so seal() does not refuse it,
    // and an empty result below means a failure.
    QByteArray plain = clear.toUtf8();
    plain.append('\0');
    const QByteArray wire = seal(plain);
    if (wire.isEmpty())
        qWarning("MySettings::save: the proxy password cannot be enciphered (no payload key); it is not stored");
    return wire;
}

QString MySettings::decipherPassword(const QByteArray &stored) const
{
    QByteArray plain = unseal(stored);
    // An enciphered empty password still holds its zero byte, so empty here means the frame could
    // not be read, not that the password is blank.
    if (plain.isEmpty()) {
        qWarning("MySettings::load: the stored proxy password cannot be read; it is ignored");
        return QString();
    }
    // The text ends at the first zero byte; whatever follows it is dropped.
    const int zero = plain.indexOf('\0');
    if (zero >= 0)
        plain.truncate(zero);
    return QString::fromUtf8(plain);
}

void MySettings::syncStore()
{
    if (!store)
        return;
    // Sync comes first because it may create or replace the file, and the mode has to be set on
    // the file that results.
    store->sync();
    const QString path = store->fileName();
    if (QFile::exists(path))
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void MySettings::load()
{
    // Without an application object there is no quit signal, and the caller has to run save()
    // itself.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), this, SLOT(save()));

    // The store is opened once; a later load() reads its values again through the same object.
    if (!store) {
        store = new QSettings();
        // The file holds the password digest and enciphered passwords: create
        // it readable by its user only before anything is written to it, so
        // later writes keep that mode.
        const QString path = store->fileName();
        // Opening a file does not create missing directories, so the path is made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.close();
        if (file.exists())
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // The key has to be in place before the proxy password is deciphered further down. If the
    // store has none, a key set earlier stays. Latin-1 gives one byte per character, so 32
    // characters make 32 bytes.
    if (store->contains(QStringLiteral("Payload Key")))
        setPayloadKey(store->value(QStringLiteral("Payload Key")).toString().toLatin1());

    // A missing "Email" marks a store without a recorded login. Once the key is there, copied from
    // the earlier store or written by a login slot, the copying is not repeated and cannot
    // overwrite newer values.
    if (!store->contains(QStringLiteral("Email"))) {
        QSettings previous(QCoreApplication::organizationName(), QString::fromLatin1(previousStoreName));
        const QStringList keys = previous.allKeys();
        for (const QString &key : keys) {
            if (key == QLatin1String("use OpenGL"))
                continue;
            store->setValue(key, previous.value(key));
        }
    }

    // The member's present value is the fallback, so a missing key leaves it as it was. A stored
    // text that is not a number becomes 0.
    quality = store->value(QStringLiteral("Quality"), quality.load()).toInt();
    ipPort = store->value(QStringLiteral("IP Port"), ipPort).toInt();
    useP2P = store->value(QStringLiteral("use P2P"), useP2P.load()).toInt();
    useVAS = store->value(QStringLiteral("use VAS"), useVAS).toInt();
    hideBitRate = store->value(QStringLiteral("hide Bit Rate"), hideBitRate).toInt();
    autoaccept = store->value(QStringLiteral("Auto Accept Calls"), int(autoaccept)).toInt() != 0;
    // Emitted even when the value equals the default, unlike in the setters, so listeners are
    // brought up to date after each load.
    emit autoAcceptChanged(autoaccept);
    useSIP = store->value(QStringLiteral("use SIP"), useSIP).toInt();
    bitRate = store->value(QStringLiteral("Bit Rate"), bitRate.load()).toInt();
    emit bitRateChanged(bitRate);
    language = store->value(QStringLiteral("Language"), QLocale::system().name()).toString();
    showStatus = store->value(QStringLiteral("show detailed status"), false).toBool();
    audioInDev = store->value(QStringLiteral("Audio Record"), QString()).toString();
    audioOutDev = store->value(QStringLiteral("Audio Play"), QString()).toString();
    videoInDev = store->value(QStringLiteral("Video Capture"), QString()).toString();

    // Reused for both sizes. A missing "Video Size" reads as an empty text, which parseSize()
    // refuses, so videoSize keeps its present value.
    QSize size;
    if (parseSize(store->value(QStringLiteral("Video Size"), QString()).toString(), size))
        videoSize = size;
    emit vidSizeChanged(videoSize);

    // The separate width and height are only the fallback: a valid "Custom Video Size" replaces
    // them. With no size chosen save() writes "0x0", which parseSize() refuses, so these two keys
    // decide.
    customVidSize = QSize(store->value(QStringLiteral("User Width"), 0).toInt(),
                          store->value(QStringLiteral("User Height"), 0).toInt());
    if (parseSize(store->value(QStringLiteral("Custom Video Size"), QString()).toString(), size))
        customVidSize = size;
    emit customVidSizeChanged(customVidSize);

    user_login = store->value(QStringLiteral("Email"), QString()).toString();
    emit userLoginChanged(user_login);
    password = store->value(QStringLiteral("Password"), QString()).toString();
    emit passwdChanged(password);
    databaseURL = store->value(QStringLiteral("Database Url"), QString::fromLatin1(defaultDatabaseUrl())).toString();
    emit databaseChanged(databaseURL);
    const QString id = store->value(QStringLiteral("ID"), QString()).toString();
    {
        // The lock ends before the signal is emitted, because a directly connected slot that calls
        // nameMail() would otherwise deadlock.
        QMutexLocker lock(&sharedTextMutex);
        m_nameMail = id;
    }
    emit nameMailChanged(id);

    const QString addr = store->value(QStringLiteral("Proxy Address"), QString()).toString();
    proxyPort = store->value(QStringLiteral("Proxy Port"), proxyPort.load()).toInt();
    useIEProxy = store->value(QStringLiteral("use IE ProxySettings"), int(useIEProxy.load())).toInt() != 0;
    const QString user = store->value(QStringLiteral("Proxy Username"), QString()).toString();
    const QByteArray stored = store->value(QStringLiteral("Proxy Password"), QByteArray()).toByteArray();
    // Deciphered before the lock below is taken, since unseal() fetches the key under the same
    // mutex. An empty value means no password and skips the warning.
    const QString passwd = stored.isEmpty() ? QString() : decipherPassword(stored);
    {
        QMutexLocker lock(&sharedTextMutex);
        m_proxyAddr = addr;
        m_proxyUser = user;
        m_proxyPasswd = passwd;
    }

    disabledDialogs = store->value(QStringLiteral("Disabled Dialogs"), disabledDialogs).toInt();
}

void MySettings::save()
{
    if (!store)
        return;
    // While a call link is served without signing in, the controller's name is not stored and the
    // "ID" already there stays.
    if (controllerNameMail && host && !host->isLight())
        store->setValue(QStringLiteral("ID"), controllerNameMail());

    // The login name, password digest, language and database address are left out on purpose of
    // slot_loginChanged(): it finds changes by comparing the members with the store, and writing
    // them here would hide those changes.
    store->setValue(QStringLiteral("IP Port"), ipPort);
    store->setValue(QStringLiteral("use P2P"), useP2P.load());
    store->setValue(QStringLiteral("use VAS"), useVAS);
    store->setValue(QStringLiteral("hide Bit Rate"), hideBitRate);
    store->setValue(QStringLiteral("Auto Accept Calls"), autoaccept ? 1 : 0);
    store->setValue(QStringLiteral("use SIP"), useSIP);
    store->setValue(QStringLiteral("Bit Rate"), bitRate.load());
    store->setValue(QStringLiteral("Quality"), quality.load());
    store->setValue(QStringLiteral("Video Capture"), videoInDev);
    store->setValue(QStringLiteral("Video Size"), sizeText(videoSize));
    store->setValue(QStringLiteral("Custom Video Size"), sizeText(customVidSize));
    store->setValue(QStringLiteral("Audio Record"), audioInDev);
    store->setValue(QStringLiteral("Audio Play"), audioOutDev);
    store->setValue(QStringLiteral("show detailed status"), showStatus);

    // Without a valid key this writes an empty value, which load() reads as no password.
    store->setValue(QStringLiteral("Proxy Password"), encipherPassword(proxyPasswd()));
    store->setValue(QStringLiteral("Proxy Username"), proxyUser());
    store->setValue(QStringLiteral("Proxy Address"), proxyAddr());
    store->setValue(QStringLiteral("Proxy Port"), proxyPort.load());
    store->setValue(QStringLiteral("use IE ProxySettings"), useIEProxy ? 1 : 0);
    store->setValue(QStringLiteral("Disabled Dialogs"), disabledDialogs);

    syncStore();
}

// Sets the dialog's bits and leaves the others, so repeating it changes nothing. The store learns
// of it at the next save().
void MySettings::disableDialog(MySettings::Dialogs dialog) { disabledDialogs |= int(dialog); }

void MySettings::resetAllDialogs() { disabledDialogs = 0; }

// True when at least one of the given flags is set, not necessarily all; an empty set of flags
// gives false.
bool MySettings::isDialogDisabled(MySettings::Dialogs dialog) { return (disabledDialogs & int(dialog)) != 0; }

// Setters: compare first, store and emit only on a real change.
#define KORVALIN_TEXT_SETTER(fn, member, signal) \
    void MySettings::fn(const QString &value)    \
    {                                            \
        if (member == value)                     \
            return;                              \
        member = value;                          \
        emit signal(member);                     \
    }

// The equality check also ends the loop when two QML bindings write each other's value back.
// load() and the login slots assign some members directly and so go around these setters.
KORVALIN_TEXT_SETTER(setUserLogin, user_login, userLoginChanged)
KORVALIN_TEXT_SETTER(setUserMail, user_mail, mailChanged)
KORVALIN_TEXT_SETTER(setPassword, password, passwdChanged)
KORVALIN_TEXT_SETTER(setDatabase, databaseURL, databaseChanged)
KORVALIN_TEXT_SETTER(setVidInDev, videoInDev, vidInDevChanged)
KORVALIN_TEXT_SETTER(setAudioInDev, audioInDev, audioInDevChanged)
KORVALIN_TEXT_SETTER(setAudioOutDev, audioOutDev, audioOutDevChanged)
#undef KORVALIN_TEXT_SETTER

#define KORVALIN_SHARED_TEXT_SETTER(fn, member, signal) \
    void MySettings::fn(const QString &value)           \
    {                                                   \
        {                                               \
            QMutexLocker lock(&sharedTextMutex);        \
            if (member == value)                        \
                return;                                 \
            member = value;                             \
        }                                               \
        emit signal(value);                             \
    }

KORVALIN_SHARED_TEXT_SETTER(setNameMail, m_nameMail, nameMailChanged)
KORVALIN_SHARED_TEXT_SETTER(setProxyAddr, m_proxyAddr, proxyAddrChanged)
KORVALIN_SHARED_TEXT_SETTER(setProxyUser, m_proxyUser, proxyUserChanged)
KORVALIN_SHARED_TEXT_SETTER(setProxyPasswd, m_proxyPasswd, proxyPasswdChanged)
#undef KORVALIN_SHARED_TEXT_SETTER

void MySettings::setAutoAccept(bool value)
{
    if (autoaccept == value)
        return;
    autoaccept = value;
    emit autoAcceptChanged(value);
}

void MySettings::setVidSize(const QSize &value)
{
    if (videoSize == value)
        return;
    videoSize = value;
    emit vidSizeChanged(value);
}

void MySettings::setCustomVidSize(const QSize &value)
{
    // A size of 0x0 is accepted here, the same value the constructor starts with.
    if (customVidSize == value)
        return;
    customVidSize = value;
    emit customVidSizeChanged(value);
}

void MySettings::setBitRate(int value)
{
    // Check and store are two separate atomic steps, so setters are meant for one thread at a
    // time; a reader elsewhere gets the old value or the new one.
    if (bitRate == value)
        return;
    bitRate = value;
    emit bitRateChanged(value);
}

void MySettings::setProxyPort(int value)
{
    // Only the member changes; the networkProxy object is not touched here.
    if (proxyPort == value)
        return;
    proxyPort = value;
    emit proxyPortChanged(value);
}

void MySettings::setUseIEProxy(bool value)
{
    if (useIEProxy == value)
        return;
    useIEProxy = value;
    emit useIEProxyChanged(value);
}

void MySettings::setShowStatus(bool value)
{
    if (showStatus == value)
        return;
    showStatus = value;
    emit showStatusChanged(value);
}

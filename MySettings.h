#pragma once

#include <QByteArray>
#include <QFlags>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>

class QAuthenticator;
class QNetworkProxy;
class QSettings;
class QVariant;
template<class Key, class T> class QMap;
typedef QMap<QString, QVariant> QVariantMap;

// What the settings' login slots need from the layers above them (the
// user-interface host, the directory client, the controller). The app
// installs one at start-up; without one the slots show and send nothing.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    // True while a call link is served without signing in.
    virtual bool isLight() const = 0;
    virtual void showStatus(const QString &text) = 0;
    virtual void showView(const QString &file, const QVariantMap &parameters) = 0;
    virtual void showPopUp(const QString &content, const QString &url, const QString &title) = 0;
    // One directory request: the text is appended to the directory base URL.
    virtual void sendDirectoryRequest(const QString &relative) = 0;
    // Whether the conference controller exists, and marking it as closing.
    virtual bool controllerExists() const = 0;
    virtual void setControllerClosing() = 0;
    // Whether a login name is an e-mail address.
    virtual bool isEmailAddress(const QString &login) const = 0;
};

// Percent-encodes one query value (UTF-8; everything but the unreserved
// characters), so that "&", "+", "%", "=" and "#" reach the server as typed.
QString queryValue(const QString &value);

// The proxy and the default TLS configuration every later web request
// starts from; once, on the GUI thread, after the settings are loaded.
void setupNetwork();

// The local time's offset from UTC in whole hours, truncated toward zero;
// computed when the settings object is constructed.
extern int utcOffsetHours;
int computeUtcOffsetHours();

// The one persistent settings object ("Settings" in QML). Members hold a
// copy of every value; load() fills them from the store, save() writes them
// back, setters change only the members and emit only on a real change.
//
// Values read by other threads are safe to read there: the numbers are
// atomics, the proxy texts and the own call name are copied under a lock
// through their getters. Everything else belongs to the GUI thread.
class MySettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString user_login READ getUserLogin WRITE setUserLogin NOTIFY userLoginChanged)
    Q_PROPERTY(QString user_mail READ getUserMail WRITE setUserMail NOTIFY mailChanged)
    Q_PROPERTY(QString password READ getPassword WRITE setPassword NOTIFY passwdChanged)
    Q_PROPERTY(QString databaseURL READ getDatabase WRITE setDatabase NOTIFY databaseChanged)
    Q_PROPERTY(bool autoaccept READ getAutoAccept WRITE setAutoAccept NOTIFY autoAcceptChanged)
    Q_PROPERTY(QSize videoSize READ getVidSize WRITE setVidSize NOTIFY vidSizeChanged)
    Q_PROPERTY(QString videoInDev READ getVidInDev WRITE setVidInDev NOTIFY vidInDevChanged)
    Q_PROPERTY(QSize customVidSize READ getCustomVidSize WRITE setCustomVidSize NOTIFY customVidSizeChanged)
    Q_PROPERTY(int bitRate READ getBitRate WRITE setBitRate NOTIFY bitRateChanged)
    Q_PROPERTY(QString audioInDev READ getAudioInDev WRITE setAudioInDev NOTIFY audioInDevChanged)
    Q_PROPERTY(QString audioOutDev READ getAudioOutDev WRITE setAudioOutDev NOTIFY audioOutDevChanged)
    Q_PROPERTY(bool showStatus READ getShowStatus WRITE setShowStatus NOTIFY showStatusChanged)

public:
    enum Dialog { DIALOG_GRAPHICS_WARNING = 1 };
    Q_DECLARE_FLAGS(Dialogs, Dialog)

    explicit MySettings(QObject *parent = nullptr);
    ~MySettings() override;

    QString user_login;
    QString user_mail;
    QString password; // MD5 digest text of the login password
    QString databaseURL; // directory base URL; request paths are appended
    bool autoaccept = false;
    QSize videoSize;
    QString videoInDev;
    QSize customVidSize;
    std::atomic<int> bitRate{320};
    std::atomic<int> proxyPort{8080};
    std::atomic<bool> useIEProxy{true};
    QString audioInDev;
    QString audioOutDev;
    bool showStatus = false;
    std::atomic<int> quality{30};
    int ipPort = 5700;
    std::atomic<int> useP2P{1};
    QString language;
    int useVAS = 0;
    int hideBitRate = 0;
    int useSIP = 0;
    int disabledDialogs = 0;
    QSettings *store = nullptr;

    // Copies, safe on any thread.
    QString nameMail() const;
    QString proxyAddr() const;
    QString proxyUser() const;
    QString proxyPasswd() const;

    // The 32-character key of the payload cipher (store key "Payload Key"),
    // shared by every client and the relay server; safe on any thread.
    QByteArray payloadKey() const;
    void setPayloadKey(const QByteArray &key);
    // Whether a key has the form the cipher and the relay take: 32 bytes.
    static bool isPayloadKey(const QByteArray &key) { return key.size() == 32; }

    // Set by the controller while it exists: save() stores the controller's
    // own call name under "ID" through it.
    std::function<QString()> controllerNameMail;
    // Installed by the user-interface host; null without one.
    SettingsHost *host = nullptr;
    // Asks the user for proxy credentials: true with OK, the fields filled in.
    // Replaceable, so that tests answer without a dialog.
    std::function<bool(const QString &realm, QString &user, QString &password)> askProxyCredentials;

    // The payload cipher's frame of a stored secret and back, with the
    // payload key; empty when there is no valid key or the form is bad.
    QByteArray seal(const QByteArray &plain) const;
    // A password given on the command line: used for this run's login as
    // the login view's would be (its digest), kept in memory only.
    void takeCommandLinePassword(const QString &clear);
    QByteArray unseal(const QByteArray &wire) const;

    QString getUserLogin() const { return user_login; }
    QString getUserMail() const { return user_mail; }
    QString getPassword() const { return password; }
    QString getDatabase() const { return databaseURL; }
    bool getAutoAccept() const { return autoaccept; }
    QSize getVidSize() const { return videoSize; }
    QString getVidInDev() const { return videoInDev; }
    QSize getCustomVidSize() const { return customVidSize; }
    int getBitRate() const { return bitRate; }
    QString getAudioInDev() const { return audioInDev; }
    QString getAudioOutDev() const { return audioOutDev; }
    bool getShowStatus() const { return showStatus; }

    // Writes the store to disk and keeps the file readable by its user only.
    void syncStore();

    // Parses "WxH" (either letter case); false unless both are positive
    // decimal integers.
    static bool parseSize(const QString &text, QSize &out);

    static const char *defaultDatabaseUrl();

signals:
    void userLoginChanged(QString user_login);
    void mailChanged(QString user_mail);
    void passwdChanged(QString password);
    void databaseChanged(QString databaseURL);
    void nameMailChanged(QString name_mail);
    void autoAcceptChanged(bool autoaccept);
    void vidSizeChanged(QSize videoSize);
    void vidInDevChanged(QString videoInDev);
    void customVidSizeChanged(QSize customVidSize);
    void bitRateChanged(int bitRate);
    void audioInDevChanged(QString device);
    void audioOutDevChanged(QString device);
    void proxyAddrChanged(QString addr);
    void proxyPortChanged(int port);
    void proxyUserChanged(QString user);
    void proxyPasswdChanged(QString passwd);
    void useIEProxyChanged(bool state);
    void showStatusChanged(bool state);

public slots:
    void load();
    void save();
    void startLogin();
    void slot_loginChanged();
    void slot_loginCreated(QString name);
    void disableDialog(MySettings::Dialogs dialog);
    void resetAllDialogs();
    bool isDialogDisabled(MySettings::Dialogs dialog);
    void proxyAuthentication(const QNetworkProxy &proxy, QAuthenticator *authenticator);

    void setUserLogin(const QString &value);
    void setUserMail(const QString &value);
    void setPassword(const QString &value);
    void setDatabase(const QString &value);
    void setNameMail(const QString &value);
    void setAutoAccept(bool value);
    void setVidSize(const QSize &value);
    void setVidInDev(const QString &value);
    void setCustomVidSize(const QSize &value);
    void setBitRate(int value);
    void setProxyAddr(const QString &value);
    void setProxyPort(int value);
    void setProxyUser(const QString &value);
    void setProxyPasswd(const QString &value);
    void setUseIEProxy(bool value);
    void setAudioInDev(const QString &value);
    void setAudioOutDev(const QString &value);
    void setShowStatus(bool value);

private:
    // The login request's text for a password value.
    QString loginRequest(const QString &passwordValue) const;
    static bool runProxyDialog(const QString &realm, QString &user, QString &passwd);
    QByteArray encipherPassword(const QString &clear) const;
    QString decipherPassword(const QByteArray &stored) const;

    QString commandLinePassword;
    mutable QMutex sharedTextMutex;
    QString m_nameMail;
    QString m_proxyAddr;
    QString m_proxyUser;
    QString m_proxyPasswd;
    QByteArray m_payloadKey;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(MySettings::Dialogs)

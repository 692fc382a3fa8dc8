// The settings' login and account slots and the proxy credentials, against
// a recording host: what they send, store and show. Only the foundation is
// linked, which also shows it needs nothing from the layers above.
#include "MySettings.h"
#include "desktop.h"
#include "globals.h"

#include <gtest/gtest.h>

#include <QAuthenticator>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <memory>

namespace {

const char testKey[] = "0123456789abcdef0123456789ABCDEF";

// The digest as 32 lower-case hex digits, the form the tests expect in the store and in the
// requests.
QString md5(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
}

// Stands in for the application behind the settings. Everything shown goes into one list, so tests
// can check order as well as content, while directory requests are kept apart. The two flags are
// set by the tests to choose light mode or a live connection.
class RecordingHost : public SettingsHost {
public:
    bool isLight() const override { return light; }
    void showStatus(const QString &text) override { events << "status " + text; }
    void showView(const QString &file, const QVariantMap &p) override
    {
        // A parameter leaves a trace only if it was passed, so a missing showRegister gives "view
        // PopUp.qml" and a false one adds " no-register".
        QString e = "view " + file;
        if (p.contains("showRegister"))
            e += p.value("showRegister").toBool() ? " register" : " no-register";
        if (p.contains("name"))
            e += " name=" + p.value("name").toString();
        events << e;
    }
    void showPopUp(const QString &content, const QString &, const QString &title) override
    {
        events << "popup " + title + ": " + content;
    }
    void sendDirectoryRequest(const QString &relative) override { requests << relative; }
    bool controllerExists() const override { return controller; }
    void setControllerClosing() override { events << "closing"; }
    bool isEmailAddress(const QString &login) const override
    {
        // As the engine's classification decides for these logins.
        return login.contains('@') && !login.contains(' ');
    }

    bool light = false;
    bool controller = false;
    QStringList events;
    QStringList requests;
};

// Gives each test fresh settings on a store in its own temporary directory, wired to the recording
// host and desktop. The global settings pointer refers to the same object, for code that reaches
// it that way.
class LoginTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The path only affects QSettings objects created afterwards, so it is set before the key
        // is written and before MySettings is built; otherwise the user's real configuration would
        // be used.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        // The temporary object writes the key to the store when it is destroyed at the end of the
        // statement, which puts it in place before load().
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue(QStringLiteral("Payload Key"), QString::fromLatin1(testKey));
        s = std::make_unique<MySettings>();
        settings = s.get();
        s->load();
        s->host = &host;
        setDesktopServices(&desktop);
        // A known offset; the time zone test sets another one to show that the value is read at
        // login.
        utcOffsetHours = 2;
    }
    void TearDown() override
    {
        // The recording desktop is a member and dies with the fixture, so the global reference to
        // it has to go first.
        setDesktopServices(nullptr);
        // The application object outlives each test. Its connections to these settings are cut
        // here, while both ends still exist.
        QObject::disconnect(QCoreApplication::instance(), nullptr, s.get(), nullptr);
        settings = nullptr;
    }

    // The login request's values, decoded.
    QUrlQuery lastQuery() const { return QUrlQuery(host.requests.last().section('?', 1)); }
    // Full decoding turns "%2B" and "%26" back into "+" and "&", so tests can compare with the
    // text as typed.
    QString value(const QUrlQuery &q, const char *key) const
    {
        return q.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
    }

    QTemporaryDir dir;
    std::unique_ptr<MySettings> s;
    RecordingHost host;
    RecordingDesktop desktop;
};

TEST_F(LoginTest, LightModeSendsAndShowsNothing)
{
    host.light = true;
    s->startLogin();
    EXPECT_TRUE(host.events.isEmpty());
    EXPECT_TRUE(host.requests.isEmpty());
}

// With neither login nor password, the login view opens with registration offered, a sound is
// played and no request goes out.
TEST_F(LoginTest, MissingCredentialsOfferRegistration)
{
    s->startLogin();
    EXPECT_EQ(host.events, QStringList{"view PopUpLogin.qml register"});
    EXPECT_EQ(desktop.calls, QStringList{"sound :/sounds/hand.wav"});
    EXPECT_TRUE(host.requests.isEmpty());
}

// With an e-mail login the password field already holds a digest, and that is what is sent. The
// plus in the address has to travel as %2B, since a bare one in a query is often read as a blank.
TEST_F(LoginTest, AnEmailLoginSendsTheDigestEncodedWithItsTimeZone)
{
    s->user_login = QStringLiteral("ann+x@example.org");
    s->password = md5("pw");
    utcOffsetHours = -5;
    s->startLogin();
    ASSERT_EQ(host.requests.size(), 1);
    EXPECT_TRUE(host.requests[0].startsWith("data_login.php?login_mail=ann%2Bx%40example.org&login_pass="))
        << host.requests[0].toStdString();
    EXPECT_TRUE(host.requests[0].endsWith("&time_zone=-5"));
    EXPECT_EQ(value(lastQuery(), "login_pass"), md5("pw"));
    EXPECT_EQ(host.events, QStringList{"status logging in to database..."});
}

// For a name login, two forms of the password exist side by side: the digest, taken after blanks
// are removed, and the typed text, enciphered in the store and sent in the request. The typed text
// contains a blank, query separators, a percent sign and a non-ASCII letter, so that faulty
// encoding at any step shows.
TEST_F(LoginTest, ANameLoginKeepsItsPasswordEncipheredAndSendsItClear)
{
    const QString typed = QString::fromUtf8("a b&+%=#ü");
    s->user_login = QStringLiteral("ann user");
    s->password = typed;
    s->slot_loginChanged();
    // Stored without blanks; the digest is that of the password without them.
    EXPECT_EQ(s->user_login, QStringLiteral("annuser"));
    EXPECT_EQ(s->store->value("Email").toString(), QStringLiteral("annuser"));
    EXPECT_EQ(s->store->value("Password").toString(), md5(QString::fromUtf8("ab&+%=#ü").toUtf8()));
    EXPECT_EQ(s->password, md5(QString::fromUtf8("ab&+%=#ü").toUtf8()));
    const QByteArray stored = s->store->value("Password AD").toByteArray();
    EXPECT_FALSE(stored.contains(typed.toUtf8())) << "never in the clear";
    // The unsealed value ends in one zero byte: the 10 UTF-8 bytes typed come back as 11. Code
    // that reads it must allow for the terminator.
    EXPECT_EQ(s->unseal(stored), typed.toUtf8() + QByteArray(1, '\0'));
    // No controller: the login follows at once, with the password as typed.
    ASSERT_EQ(host.requests.size(), 1);
    EXPECT_EQ(value(lastQuery(), "login_mail"), QStringLiteral("annuser"));
    EXPECT_EQ(value(lastQuery(), "login_pass"), typed);
}

// A name login needs the typed password, which cannot be recovered from a digest. With no
// "Password AD" entry the digest is discarded and the user is asked again, without the
// registration offer because a login name is already known.
TEST_F(LoginTest, ANameLoginWithoutItsStoredPasswordAsksWithoutRegistration)
{
    s->user_login = QStringLiteral("annuser");
    s->password = md5("x");
    s->startLogin();
    EXPECT_TRUE(s->password.isEmpty());
    EXPECT_EQ(host.events.last(), QStringLiteral("view PopUpLogin.qml no-register"));
    EXPECT_TRUE(host.requests.isEmpty());
}

// The typed form "p w" is sent, while the password field holds the digest of "pw". Neither store
// entry appears, so the value lasts for this run only.
TEST_F(LoginTest, ACommandLinePasswordIsUsedAsTypedAndNotStored)
{
    s->user_login = QStringLiteral("annuser");
    s->takeCommandLinePassword(QStringLiteral("p w"));
    EXPECT_EQ(s->password, md5("pw"));
    s->startLogin();
    ASSERT_EQ(host.requests.size(), 1);
    EXPECT_EQ(value(lastQuery(), "login_pass"), QStringLiteral("p w"));
    EXPECT_FALSE(s->store->contains("Password AD"));
    EXPECT_FALSE(s->store->contains("Password"));
}

// While a controller exists, a change marks it as closing before the restart view appears, and no
// login is sent. The order of the two events is checked.
TEST_F(LoginTest, ChangesWhileConnectedAskForARestartAndNoChangeShowsNothing)
{
    s->user_login = QStringLiteral("ann@example.org");
    s->password = QStringLiteral("pw");
    host.controller = true;
    s->slot_loginChanged();
    ASSERT_EQ(host.events.size(), 2);
    EXPECT_EQ(host.events[0], QStringLiteral("closing"));
    EXPECT_EQ(host.events[1], QStringLiteral("view PopUp.qml"));
    EXPECT_TRUE(host.requests.isEmpty());
    // An e-mail login keeps no clear password.
    EXPECT_FALSE(s->store->contains("Password AD"));

    host.events.clear();
    // Nothing has changed since the last call, so the slot has to recognise the stored values as
    // equal and stay silent.
    s->slot_loginChanged();
    EXPECT_TRUE(host.events.isEmpty());

    // A new directory address alone also counts as a change, and its blank is removed before
    // storing.
    s->databaseURL = QStringLiteral("https://other.example/ korvalin/");
    s->slot_loginChanged();
    EXPECT_EQ(host.events, (QStringList{"closing", "view PopUp.qml"}));
    EXPECT_EQ(s->store->value("Database Url").toString(), QStringLiteral("https://other.example/korvalin/"));
}

// Runs the cases on one settings object, so login and password are set anew for each and the
// recorded lists are cleared.
TEST_F(LoginTest, AccountCreationNeedsAnEmailAndSendsOnlyWithoutAController)
{
    const struct {
        const char *login;
        bool controller;
        bool sent;
    } cases[] = {
        {"annuser", false, false},
        {"ann x@example.org", false, false}, // the check comes before blanks are removed
        {"ann@example.org", true, false},
        {"ann@example.org", false, true},
    };
    for (const auto &c : cases) {
        host.events.clear();
        host.requests.clear();
        host.controller = c.controller;
        s->user_login = QString::fromLatin1(c.login);
        s->password = QStringLiteral("pw&");
        s->slot_loginCreated(QStringLiteral("Ann"));
        EXPECT_EQ(host.requests.size(), c.sent ? 1 : 0) << c.login;
        // A refused address brings the creation view back with the entered name kept, followed by
        // the message; nothing may be sent.
        if (!host.isEmailAddress(QString::fromLatin1(c.login))) {
            EXPECT_EQ(host.events, (QStringList{"view PopUpCreateAccount.qml name=Ann",
                                                "popup Create failed: Not a valid Email. Please change it."}))
                << c.login;
            continue;
        }
        // The digest is stored for the connected case as well, even though its request is held
        // back.
        EXPECT_EQ(s->store->value("Password").toString(), md5("pw&")) << c.login;
        if (c.sent) {
            EXPECT_TRUE(
                host.requests[0].startsWith("data_create.php?login_name=Ann&login_mail=ann%40example.org&login_pass="));
            EXPECT_EQ(value(lastQuery(), "login_pass"), md5("pw&"));
        }
    }
}

// Covers a cancelled prompt, then an accepted one for a different proxy. The stored credentials
// may be offered only for the configured host and port.
TEST_F(LoginTest, ProxyCredentialsAreAskedOnceAndStoredOnlyOnOk)
{
    s->setProxyAddr(QStringLiteral("127.0.0.1"));
    s->setProxyPort(3128);
    s->setProxyUser(QStringLiteral("old"));
    s->setProxyPasswd(QStringLiteral("oldpw"));
    const QNetworkProxy configured(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128);
    const QNetworkProxy other(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.9"), 8080);
    QStringList asked;
    bool answer = false;
    // The fields are overwritten even when the answer is no, which shows that a cancelled prompt's
    // edits are dropped.
    s->askProxyCredentials = [&](const QString &realm, QString &user, QString &pw) {
        asked << realm + "|" + user + "|" + pw;
        user = QStringLiteral("new");
        pw = QStringLiteral("newpw");
        return answer;
    };
    QAuthenticator cancelled;
    s->proxyAuthentication(configured, &cancelled);
    EXPECT_EQ(s->proxyUser(), QStringLiteral("old"));
    EXPECT_TRUE(cancelled.user().isEmpty());

    answer = true;
    QAuthenticator a;
    s->proxyAuthentication(other, &a);
    EXPECT_EQ(asked.last(), QStringLiteral("||")) << "the stored password belongs to the configured proxy only";
    EXPECT_EQ(a.user(), QStringLiteral("new"));
    EXPECT_EQ(a.password(), QStringLiteral("newpw"));
    EXPECT_EQ(s->proxyUser(), QStringLiteral("new"));
    EXPECT_EQ(networkProxy.user(), QStringLiteral("new"));
    EXPECT_EQ(networkProxy.password(), QStringLiteral("newpw"));
    // The first prompt was for the configured proxy and so came prefilled. The realm before the
    // first bar is empty because the authenticator is new.
    EXPECT_EQ(asked.first(), QStringLiteral("|old|oldpw"));
}

// Goes through three states in turn: system proxy wanted but absent, present, and system proxy not
// wanted. In the first, the typed address and port must be cleared rather than used as a fallback.
TEST_F(LoginTest, TheSystemProxyOrItsAbsenceReachesTheSettings)
{
    s->useIEProxy = true;
    s->setProxyAddr(QStringLiteral("typed.example"));
    s->setProxyPort(81);
    qunsetenv("https_proxy");
    qunsetenv("http_proxy");
    setupNetwork();
    EXPECT_TRUE(s->proxyAddr().isEmpty());
    EXPECT_EQ(s->proxyPort.load(), 0);
    EXPECT_TRUE(networkProxy.hostName().isEmpty());

    qputenv("https_proxy", "http://127.0.0.1:3128");
    setupNetwork();
    // Removed straight after use, because the environment belongs to the whole process and would
    // reach later tests.
    qunsetenv("https_proxy");
    EXPECT_EQ(s->proxyAddr(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s->proxyPort.load(), 3128);
    EXPECT_EQ(networkProxy.hostName(), QStringLiteral("127.0.0.1"));

    // With no address typed either, the proxy keeps its HTTP type but has an empty host, so the
    // values of the previous step must not linger.
    s->useIEProxy = false;
    s->setProxyAddr(QString());
    setupNetwork();
    EXPECT_EQ(networkProxy.type(), QNetworkProxy::HttpProxy);
    EXPECT_TRUE(networkProxy.hostName().isEmpty());
}

} // namespace

// The organization and application names are set before any test runs, since the fixture uses them
// to open the store. The application object must also exist by then for the tear-down's
// disconnect.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KorvalinTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvalin"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

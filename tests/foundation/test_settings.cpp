/*
 * Checks how MySettings loads, saves, migrates and signals its values, working on real QSettings
 * stores in a temporary directory. The SettingsTest fixture redirects the user's store for each
 * test, and loaded() hands out an object that has already read it. The usual path is to plant raw
 * keys through current() or previous(), call loaded(), compare fields, and after a save() look at
 * the raw keys again. The process-wide pointer settings is shared state: it is set before load()
 * and cleared in TearDown(). main() sets the organization and application names first, since the
 * store paths follow from them.
 */
#include "MySettings.h"
#include "globals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

namespace {

// SetUp() plants this under "Payload Key", so a key of known text is in the store before a test
// first calls load().
const char testKey[] = "0123456789abcdef0123456789ABCDEF";

// Every test gets a store of its own under a fresh directory.
class SettingsTest : public testing::Test {
protected:
    // An ASSERT that fails here makes googletest skip the test body, so no test goes on to write
    // into the user's own settings when the temporary directory could not be made.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // setPath() affects only QSettings objects built after it, so it has to come before the
        // first store is opened.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        // This QSettings is a temporary. Its destructor at the end of the statement writes the key
        // out, before a test opens the store.
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue(QStringLiteral("Payload Key"), QString::fromLatin1(testKey));
    }

    // Locals of the test body are destroyed before TearDown() runs, so the object from loaded() is
    // already gone here. Clearing the global keeps the next test from starting with the old
    // address.
    void TearDown() override { settings = nullptr; }

    // A fresh object, loaded, published as the process-wide settings.
    std::unique_ptr<MySettings> loaded()
    {
        // The global is set before load(), so code reached from load() already finds this object
        // there. The caller owns the result. In an expression such as loaded()->bitRate the object
        // dies at the end of the statement, and the next loaded() reads the store afresh.
        auto s = std::make_unique<MySettings>();
        settings = s.get();
        s->load();
        return s;
    }

    // QSettings cannot be copied, so returning it by value relies on the guaranteed elision of
    // C++17. Objects on the same file in one process share their data, which lets a test see a
    // change without calling sync().
    QSettings current() { return QSettings(QCoreApplication::organizationName(), QStringLiteral("Korvalin")); }
    // The store that load() migrates from. It differs from the current one only in the application
    // name.
    QSettings previous() { return QSettings(QCoreApplication::organizationName(), QStringLiteral("Korvalin 3")); }

    // googletest builds a new fixture for each test, so the directory and the stores in it vanish
    // with the test.
    QTemporaryDir dir;
};

// Only the payload key is in the store here, so the values compared below come from defaults and
// not from stored text.
TEST_F(SettingsTest, FirstStartHasEveryDefault)
{
    auto s = loaded();
    EXPECT_TRUE(s->user_login.isEmpty());
    EXPECT_TRUE(s->password.isEmpty());
    EXPECT_EQ(s->databaseURL, QString::fromLatin1(MySettings::defaultDatabaseUrl()));
    EXPECT_TRUE(s->databaseURL.startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(s->databaseURL.endsWith(QStringLiteral("/korvalin/")));
    EXPECT_TRUE(s->nameMail().isEmpty());
    EXPECT_FALSE(s->autoaccept);
    EXPECT_EQ(s->videoSize, QSize(480, 288));
    EXPECT_TRUE(s->videoInDev.isEmpty());
    EXPECT_EQ(s->customVidSize, QSize(0, 0));
    EXPECT_EQ(s->bitRate, 320);
    EXPECT_TRUE(s->proxyAddr().isEmpty());
    EXPECT_EQ(s->proxyPort, 8080);
    EXPECT_TRUE(s->proxyUser().isEmpty());
    EXPECT_TRUE(s->proxyPasswd().isEmpty());
    EXPECT_TRUE(s->useIEProxy);
    EXPECT_TRUE(s->audioInDev.isEmpty());
    EXPECT_TRUE(s->audioOutDev.isEmpty());
    EXPECT_FALSE(s->showStatus);
    EXPECT_EQ(s->quality, 30);
    EXPECT_EQ(s->ipPort, 5700);
    EXPECT_EQ(s->useP2P, 1);
    // The expected language is computed, because the default follows the locale of the machine
    // that runs the test.
    EXPECT_EQ(s->language, QLocale::system().name());
    EXPECT_EQ(s->useVAS, 0);
    EXPECT_EQ(s->hideBitRate, 0);
    EXPECT_EQ(s->useSIP, 0);
    EXPECT_EQ(s->disabledDialogs, 0);
    // With no previous store to migrate from, load() must not create an "Email" key, as its
    // presence would switch off later migration.
    EXPECT_FALSE(current().contains(QStringLiteral("Email")));
}

// Pins the stored form of each key. Both sides are compared as text, which still tells the two
// ways of storing a flag apart: "Auto Accept Calls" must read "0", while "show detailed status"
// must read "false".
TEST_F(SettingsTest, SaveWritesItsKeysInTheirFormsAndNoLoginKeys)
{
    auto s = loaded();
    s->save();
    QSettings st = current();
    struct Row {
        const char *key;
        QVariant value;
    } rows[] = {
        {"IP Port", 5700},
        {"use P2P", 1},
        {"use VAS", 0},
        {"hide Bit Rate", 0},
        {"Auto Accept Calls", 0},
        {"use SIP", 0},
        {"Bit Rate", 320},
        {"Quality", 30},
        {"Video Capture", QString()},
        {"Video Size", "480x288"},
        {"Custom Video Size", "0x0"},
        {"Audio Record", QString()},
        {"Audio Play", QString()},
        {"show detailed status", false},
        {"Proxy Username", QString()},
        {"Proxy Address", QString()},
        {"Proxy Port", 8080},
        {"use IE ProxySettings", 1},
        {"Disabled Dialogs", 0},
    };
    // The key's presence is asserted first. A missing key reads as an empty string and would
    // otherwise pass for the rows that expect an empty value, such as "Audio Play".
    for (const Row &r : rows) {
        ASSERT_TRUE(st.contains(QLatin1String(r.key))) << r.key;
        EXPECT_EQ(st.value(QLatin1String(r.key)).toString(), r.value.toString()) << r.key;
    }
    // The empty proxy password is the cipher text of one zero byte.
    EXPECT_EQ(st.value(QStringLiteral("Proxy Password")).toByteArray().size(), 17);
    // These keys must stay absent even though the object holds a database URL and a language in
    // memory. MigrationRepeatsWhileNoEmailIsStored builds on "Email" being left out by save().
    for (const char *key : {"Email", "Password", "Password AD", "Database Url", "Language", "ID"})
        EXPECT_FALSE(st.contains(QLatin1String(key))) << key;
}

// The first check masks out the bits for group and others and expects nothing to remain. The owner
// check at the end is needed too: a file that does not exist reports no permissions at all and
// would pass the first check alone.
TEST_F(SettingsTest, StoreFileIsReadableByItsUserOnly)
{
    auto s = loaded();
    s->setProxyPasswd(QStringLiteral("secret"));
    s->save();
    const QFile::Permissions p = QFile::permissions(s->store->fileName());
    EXPECT_EQ(p & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeGroup |
                   QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(p & QFile::ReadOwner);
}

// Each value set here differs from its default, so a key that save() drops or load() ignores shows
// up as a default in the second half. For instance, a lost "Quality" would read 30 and not 40.
TEST_F(SettingsTest, SaveAndLoadRoundTrip)
{
    {
        // The inner scope destroys the first object before the second one loads, so the values can
        // only travel through the store.
        auto s = loaded();
        s->setAutoAccept(true);
        s->setVidSize(QSize(1280, 720));
        s->setVidInDev(QStringLiteral("USB Camera"));
        s->setCustomVidSize(QSize(800, 600));
        s->setBitRate(1024);
        s->setProxyAddr(QStringLiteral("proxy.local"));
        s->setProxyPort(3128);
        s->setProxyUser(QStringLiteral("bob"));
        // Characters outside ASCII and a space check that the text encoding survives encryption
        // and decryption.
        s->setProxyPasswd(QStringLiteral("p\xc3\xa4ss w\xc3\xb6rd"));
        s->setUseIEProxy(false);
        s->setAudioInDev(QStringLiteral("Mic"));
        s->setAudioOutDev(QStringLiteral("Speakers"));
        s->setShowStatus(true);
        // From here to useSIP the fields are assigned directly, without a setter, and save() has
        // to pick them up from the fields.
        s->quality = 40;
        s->ipPort = 6000;
        s->useP2P = 3;
        s->useVAS = 1;
        s->hideBitRate = 1;
        s->useSIP = 1;
        s->disableDialog(MySettings::DIALOG_GRAPHICS_WARNING);
        s->save();
    }
    auto s = loaded();
    EXPECT_TRUE(s->autoaccept);
    EXPECT_EQ(s->videoSize, QSize(1280, 720));
    EXPECT_EQ(s->videoInDev, QStringLiteral("USB Camera"));
    EXPECT_EQ(s->customVidSize, QSize(800, 600));
    EXPECT_EQ(s->bitRate, 1024);
    EXPECT_EQ(s->proxyAddr(), QStringLiteral("proxy.local"));
    EXPECT_EQ(s->proxyPort, 3128);
    EXPECT_EQ(s->proxyUser(), QStringLiteral("bob"));
    EXPECT_EQ(s->proxyPasswd(), QStringLiteral("p\xc3\xa4ss w\xc3\xb6rd"));
    EXPECT_FALSE(s->useIEProxy);
    EXPECT_EQ(s->audioInDev, QStringLiteral("Mic"));
    EXPECT_EQ(s->audioOutDev, QStringLiteral("Speakers"));
    EXPECT_TRUE(s->showStatus);
    EXPECT_EQ(s->quality, 40);
    EXPECT_EQ(s->ipPort, 6000);
    EXPECT_EQ(s->useP2P, 3);
    EXPECT_EQ(s->useVAS, 1);
    EXPECT_EQ(s->hideBitRate, 1);
    EXPECT_EQ(s->useSIP, 1);
    EXPECT_TRUE(s->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
}

// Looks for the password twice, in the value that QSettings returns and in the raw bytes of the
// file. The second look relies on save() having written through to the disk and not only to the
// cache of QSettings.
TEST_F(SettingsTest, ProxyPasswordIsNeverStoredInTheClear)
{
    auto s = loaded();
    s->setProxyPasswd(QStringLiteral("hunter2hunter2"));
    s->save();
    const QByteArray stored = current().value(QStringLiteral("Proxy Password")).toByteArray();
    // A stored value is a whole number of 16-byte blocks plus one byte, so its size modulo 16 is
    // 1. The empty password gives 16 + 1 = 17.
    EXPECT_EQ(stored.size() % 16, 1);
    EXPECT_FALSE(stored.contains("hunter2"));
    QFile file(s->store->fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("hunter2"));
}

TEST_F(SettingsTest, MalformedProxyPasswordIsIgnored)
{
    // The first two values fail the 16n + 1 size rule: 5 bytes leave a remainder of 5, and 18
    // leave 2. The third has 17 bytes and fits the rule, so it has to be turned down for its
    // content. In each case load() falls back to an empty password.
    for (const QByteArray &bad : {QByteArray("short"), QByteArray(18, 'x'), QByteArray(16, 'x') + char(16)}) {
        current().setValue(QStringLiteral("Proxy Password"), bad);
        auto s = loaded();
        EXPECT_TRUE(s->proxyPasswd().isEmpty()) << bad.size();
    }
}

// load() itself copies the old keys into the current store: they are found there below although
// save() is not called. "use OpenGL" is left out of the copy, and the old store keeps all it had.
TEST_F(SettingsTest, MigratesThePreviousVersionWithoutUseOpenGL)
{
    {
        // The scope closes the old store before load() opens it, so the planted keys are written
        // out by then.
        QSettings old = previous();
        old.setValue(QStringLiteral("Email"), QStringLiteral("ann@example.org"));
        old.setValue(QStringLiteral("Bit Rate"), 700);
        old.setValue(QStringLiteral("use OpenGL"), 1);
    }
    auto s = loaded();
    EXPECT_EQ(s->bitRate, 700);
    EXPECT_EQ(s->user_login, QStringLiteral("ann@example.org"));
    QSettings st = current();
    EXPECT_EQ(st.value(QStringLiteral("Email")).toString(), QStringLiteral("ann@example.org"));
    EXPECT_EQ(st.value(QStringLiteral("Bit Rate")).toInt(), 700);
    EXPECT_FALSE(st.contains(QStringLiteral("use OpenGL")));
    QSettings old = previous();
    EXPECT_TRUE(old.contains(QStringLiteral("use OpenGL"))) << "the old store is left alone";
}

// Migration depends on "Email" being absent from the current store, and save() does not write that
// key. So the first load() gives 700, save() stores 900, and the second load() migrates again and
// puts 700 over it.
TEST_F(SettingsTest, MigrationRepeatsWhileNoEmailIsStored)
{
    previous().setValue(QStringLiteral("Bit Rate"), 700);
    {
        auto s = loaded();
        EXPECT_EQ(s->bitRate, 700);
        s->setBitRate(900);
        s->save();
    }
    auto s = loaded();
    EXPECT_EQ(s->bitRate, 700);
}

// The counterpart: a stored "Email" alone stops the migration. The old 700 is ignored, and the bit
// rate is the default 320.
TEST_F(SettingsTest, NoMigrationOnceEmailIsStored)
{
    current().setValue(QStringLiteral("Email"), QStringLiteral("new@example.org"));
    previous().setValue(QStringLiteral("Bit Rate"), 700);
    auto s = loaded();
    EXPECT_EQ(s->bitRate, 320);
}

// Raw text as it stands under "Video Size", and the size that load() must make of it.
struct SizeCase {
    const char *stored;
    QSize expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base next to the one from SettingsTest.
class VideoSizeTest : public SettingsTest, public testing::WithParamInterface<SizeCase> { };

TEST_P(VideoSizeTest, ParsesOrKeepsTheDefaultAndAlwaysSignals)
{
    current().setValue(QStringLiteral("Video Size"), QString::fromLatin1(GetParam().stored));
    // loaded() cannot be used here, as the spy has to be attached before load() emits.
    auto s = std::make_unique<MySettings>();
    settings = s.get();
    QSignalSpy spy(s.get(), SIGNAL(vidSizeChanged(QSize)));
    s->load();
    EXPECT_EQ(s->videoSize, GetParam().expected);
    // One signal is expected even when the text is refused and the size stays at its default,
    // unlike the setters, which are silent on an unchanged value.
    EXPECT_EQ(spy.count(), 1);
}

// The separator may be x or X. A missing height, a third part, a zero or negative width, plain
// words and empty text all give 480x288, so a half-valid text such as "640x" does not yield a
// half-changed size.
INSTANTIATE_TEST_SUITE_P(Stored, VideoSizeTest,
                         testing::Values(SizeCase{"640x480", {640, 480}}, SizeCase{"640X480", {640, 480}},
                                         SizeCase{"640x", {480, 288}}, SizeCase{"640x480x2", {480, 288}},
                                         SizeCase{"0x480", {480, 288}}, SizeCase{"-640x480", {480, 288}},
                                         SizeCase{"wide", {480, 288}}, SizeCase{"", {480, 288}}));

// The three steps show the precedence. Without "Custom Video Size" the legacy width and height
// give 800x600, a real size such as 1024x768 wins over them, and a stored "0x0" counts as not set,
// so 800x600 returns.
TEST_F(SettingsTest, CustomSizeFallsBackToTheLegacyKeys)
{
    current().setValue(QStringLiteral("User Width"), 800);
    current().setValue(QStringLiteral("User Height"), 600);
    EXPECT_EQ(loaded()->customVidSize, QSize(800, 600));
    current().setValue(QStringLiteral("Custom Video Size"), QStringLiteral("1024x768"));
    EXPECT_EQ(loaded()->customVidSize, QSize(1024, 768));
    current().setValue(QStringLiteral("Custom Video Size"), QStringLiteral("0x0"));
    EXPECT_EQ(loaded()->customVidSize, QSize(800, 600));
}

// The default of 320 applies only to a missing key. Text that is present but not a number becomes
// 0.
TEST_F(SettingsTest, UnparsableIntegerReadsAsZero)
{
    current().setValue(QStringLiteral("Bit Rate"), QStringLiteral("fast"));
    EXPECT_EQ(loaded()->bitRate, 0);
}

// The first list must fire exactly once for a load, even from a store that holds only the payload
// key. The second list samples values whose change signals load() must leave silent.
TEST_F(SettingsTest, LoadEmitsItsEightSignals)
{
    auto s = std::make_unique<MySettings>();
    settings = s.get();
    const char *emitted[] = {SIGNAL(autoAcceptChanged(bool)),   SIGNAL(bitRateChanged(int)),
                             SIGNAL(vidSizeChanged(QSize)),     SIGNAL(customVidSizeChanged(QSize)),
                             SIGNAL(userLoginChanged(QString)), SIGNAL(passwdChanged(QString)),
                             SIGNAL(databaseChanged(QString)),  SIGNAL(nameMailChanged(QString))};
    const char *silent[] = {SIGNAL(proxyAddrChanged(QString)), SIGNAL(proxyPortChanged(int)),
                            SIGNAL(showStatusChanged(bool)), SIGNAL(audioInDevChanged(QString))};
    // QSignalSpy is a QObject and can be neither copied nor moved, so the vectors hold pointers.
    // Index i in a vector matches index i in its name array, which the failure messages below rely
    // on.
    std::vector<std::unique_ptr<QSignalSpy>> on, off;
    for (const char *sig : emitted)
        on.push_back(std::make_unique<QSignalSpy>(s.get(), sig));
    for (const char *sig : silent)
        off.push_back(std::make_unique<QSignalSpy>(s.get(), sig));
    s->load();
    for (size_t i = 0; i < on.size(); ++i)
        EXPECT_EQ(on[i]->count(), 1) << emitted[i];
    for (size_t i = 0; i < off.size(); ++i)
        EXPECT_EQ(off[i]->count(), 0) << silent[i];
}

// One row per setter. setCurrent passes the value that a newly built object already has, and
// setNew passes a different one, which the signal must carry as its argument.
struct SetterCase {
    const char *name;
    const char *signal;
    std::function<void(MySettings &)> setCurrent;
    std::function<void(MySettings &)> setNew;
    QVariant newValue;
};

// The rows describe an object straight from its constructor, without load(). That is why the
// databaseURL row uses an empty string as the current value, while after load() the field holds
// the default URL. The videoSize row changes only the height, 288 to 289, so both dimensions have
// to take part in the comparison.
TEST_F(SettingsTest, SettersEmitOnlyOnARealChange)
{
    const QSize big(1280, 720);
    const SetterCase cases[] = {
        {"user_login", SIGNAL(userLoginChanged(QString)), [](MySettings &s) { s.setUserLogin(QString()); },
         [](MySettings &s) { s.setUserLogin("a@b.c"); }, QString("a@b.c")},
        {"user_mail", SIGNAL(mailChanged(QString)), [](MySettings &s) { s.setUserMail(QString()); },
         [](MySettings &s) { s.setUserMail("m"); }, QString("m")},
        {"password", SIGNAL(passwdChanged(QString)), [](MySettings &s) { s.setPassword(QString()); },
         [](MySettings &s) { s.setPassword("x"); }, QString("x")},
        {"databaseURL", SIGNAL(databaseChanged(QString)), [](MySettings &s) { s.setDatabase(QString()); },
         [](MySettings &s) { s.setDatabase("https://other/"); }, QString("https://other/")},
        {"nameMail", SIGNAL(nameMailChanged(QString)), [](MySettings &s) { s.setNameMail(QString()); },
         [](MySettings &s) { s.setNameMail("me"); }, QString("me")},
        {"autoaccept", SIGNAL(autoAcceptChanged(bool)), [](MySettings &s) { s.setAutoAccept(false); },
         [](MySettings &s) { s.setAutoAccept(true); }, true},
        {"videoSize", SIGNAL(vidSizeChanged(QSize)), [](MySettings &s) { s.setVidSize(QSize(480, 288)); },
         [](MySettings &s) { s.setVidSize(QSize(480, 289)); }, QSize(480, 289)},
        {"videoInDev", SIGNAL(vidInDevChanged(QString)), [](MySettings &s) { s.setVidInDev(QString()); },
         [](MySettings &s) { s.setVidInDev("cam"); }, QString("cam")},
        {"customVidSize", SIGNAL(customVidSizeChanged(QSize)), [](MySettings &s) { s.setCustomVidSize(QSize(0, 0)); },
         [big](MySettings &s) { s.setCustomVidSize(big); }, big},
        {"bitRate", SIGNAL(bitRateChanged(int)), [](MySettings &s) { s.setBitRate(320); },
         [](MySettings &s) { s.setBitRate(321); }, 321},
        {"proxyAddr", SIGNAL(proxyAddrChanged(QString)), [](MySettings &s) { s.setProxyAddr(QString()); },
         [](MySettings &s) { s.setProxyAddr("p"); }, QString("p")},
        {"proxyPort", SIGNAL(proxyPortChanged(int)), [](MySettings &s) { s.setProxyPort(8080); },
         [](MySettings &s) { s.setProxyPort(3128); }, 3128},
        {"proxyUser", SIGNAL(proxyUserChanged(QString)), [](MySettings &s) { s.setProxyUser(QString()); },
         [](MySettings &s) { s.setProxyUser("u"); }, QString("u")},
        {"proxyPasswd", SIGNAL(proxyPasswdChanged(QString)), [](MySettings &s) { s.setProxyPasswd(QString()); },
         [](MySettings &s) { s.setProxyPasswd("pw"); }, QString("pw")},
        {"useIEProxy", SIGNAL(useIEProxyChanged(bool)), [](MySettings &s) { s.setUseIEProxy(true); },
         [](MySettings &s) { s.setUseIEProxy(false); }, false},
        {"audioInDev", SIGNAL(audioInDevChanged(QString)), [](MySettings &s) { s.setAudioInDev(QString()); },
         [](MySettings &s) { s.setAudioInDev("in"); }, QString("in")},
        {"audioOutDev", SIGNAL(audioOutDevChanged(QString)), [](MySettings &s) { s.setAudioOutDev(QString()); },
         [](MySettings &s) { s.setAudioOutDev("out"); }, QString("out")},
        {"showStatus", SIGNAL(showStatusChanged(bool)), [](MySettings &s) { s.setShowStatus(false); },
         [](MySettings &s) { s.setShowStatus(true); }, true},
    };
    // The spy counts up over the three calls: 0 after the unchanged value, 1 after the new one,
    // and still 1 when the new one is set again. A fresh object per row keeps the rows
    // independent.
    for (const SetterCase &c : cases) {
        MySettings s;
        QSignalSpy spy(&s, c.signal);
        c.setCurrent(s);
        EXPECT_EQ(spy.count(), 0) << c.name << ": unchanged value";
        c.setNew(s);
        // Asserted and not just expected, because at(0) on the next line needs a recorded signal
        // to read.
        ASSERT_EQ(spy.count(), 1) << c.name << ": new value";
        EXPECT_EQ(spy.at(0).at(0), c.newValue) << c.name;
        c.setNew(s);
        EXPECT_EQ(spy.count(), 1) << c.name << ": the same new value again";
    }
}

// disableDialog() and resetAllDialogs() change only memory. The first block ends with the dialog
// disabled but not saved, and the next load() must find it enabled, which also shows that
// destroying the object does not save.
TEST_F(SettingsTest, DialogMaskPersistsOnlyAfterSave)
{
    {
        auto s = loaded();
        EXPECT_FALSE(s->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
        s->disableDialog(MySettings::DIALOG_GRAPHICS_WARNING);
        EXPECT_TRUE(s->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
        s->resetAllDialogs();
        EXPECT_FALSE(s->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
        s->disableDialog(MySettings::DIALOG_GRAPHICS_WARNING);
    }
    EXPECT_FALSE(loaded()->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING)) << "not saved";
    {
        auto s = loaded();
        s->disableDialog(MySettings::DIALOG_GRAPHICS_WARNING);
        s->save();
    }
    EXPECT_TRUE(loaded()->isDialogDisabled(MySettings::DIALOG_GRAPHICS_WARNING));
}

// Both saves must leave "ID" out, the first with no controllerNameMail callback and the second
// with one that returns a name.
TEST_F(SettingsTest, IdIsNotWrittenWithoutAController)
{
    auto s = loaded();
    s->save();
    EXPECT_FALSE(current().contains(QStringLiteral("ID")));
    // A controller alone is not enough: the user-interface host must exist
    // and not be in light mode.
    s->controllerNameMail = [] { return QStringLiteral("me/me@example.org"); };
    s->save();
    EXPECT_FALSE(current().contains(QStringLiteral("ID")));
}

// There is no save() call here, so 555 can reach the store only through the handler tied to
// aboutToQuit. The signal is private to QCoreApplication and is therefore raised by name. The
// receiver lives in this thread, so it has run when invokeMethod() returns.
TEST_F(SettingsTest, SaveRunsOnAboutToQuit)
{
    auto s = loaded();
    s->setBitRate(555);
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit");
    EXPECT_EQ(current().value(QStringLiteral("Bit Rate")).toInt(), 555);
}

// A TZ string and the whole hours east of UTC expected for it. The signs are opposite: "EST5" is
// five hours west and gives -5.
struct ZoneCase {
    const char *tz;
    int hours;
};

class UtcOffsetTest : public testing::TestWithParam<ZoneCase> { };

// Half hours are cut off, not rounded down: "NST3:30" is -3.5 hours and gives -3, where rounding
// down would give -4. "IST-5:30" is +5.5 and gives 5.
TEST_P(UtcOffsetTest, WholeHoursTowardZero)
{
    const QByteArray old = qgetenv("TZ");
    qputenv("TZ", GetParam().tz);
    // The C library takes up a changed TZ through tzset(), so it is called after the change and
    // again after the restore.
    tzset();
    EXPECT_EQ(computeUtcOffsetHours(), GetParam().hours) << GetParam().tz;
    // Building a MySettings object is what sets the global utcOffsetHours. No load() is needed.
    MySettings s;
    EXPECT_EQ(utcOffsetHours, GetParam().hours);
    if (old.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", old);
    tzset();
}

// POSIX zone strings: the sign is the offset west of UTC.
INSTANTIATE_TEST_SUITE_P(Zones, UtcOffsetTest,
                         testing::Values(ZoneCase{"UTC0", 0}, ZoneCase{"EST5", -5}, ZoneCase{"XXX-2", 2},
                                         ZoneCase{"NST3:30", -3}, ZoneCase{"IST-5:30", 5}, ZoneCase{"XXX-14", 14},
                                         ZoneCase{"XXX12", -12}));

} // namespace

int main(int argc, char **argv)
{
    // The application object must exist before the tests run, since SaveRunsOnAboutToQuit raises a
    // signal on it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("KorvalinTest"));
    // Must equal the name that current() opens. Otherwise the payload key from SetUp() would land
    // in a different store from the one the tests inspect.
    QCoreApplication::setApplicationName(QStringLiteral("Korvalin"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

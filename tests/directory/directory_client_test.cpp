// The directory client and the controller in this process, against the
// test directory service: each reply of the table leads to its pop-up,
// sound or next step; the controller's setters, re-posted callbacks,
// presence ticks and coalescing.
#include "signin_harness.h"

#include "CMyOstrel.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "QMLManager.h"
#include "UrlHandler.h"
#include "desktop.h"
#include "globals.h"
#include "xml.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QMap>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QThread>

#include <private/qobject_p.h>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace {

Certificates *certs = nullptr;
// Points at main's local Directory, set before the tests run and cleared after them. One service
// process with one growing log serves the whole program, so tests compare counts taken before and
// after a step instead of expecting absolute numbers.
Directory *service = nullptr;
const QString kLogin = QStringLiteral("ann@example.org");
// Login requests carry this digest as login_pass and the settings hold it as the password. The
// scripted account lines for kLogin hand the same value to the service, so both sides agree.
const QString kDigest = md5Hex("pw");

void settle(int ms = 50)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs this thread's event loop until the predicate holds or the time is over. The predicate is
// tested first, so a condition that is already true returns without handling an event. Replies,
// timers and queued calls arrive through this loop, so a plain sleep in its place would never let
// the condition come true. The time is looked at between slices of at most about 20 ms, so a slow
// event handler can stretch the wait.
template<typename Pred> bool spinUntil(Pred done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Gives each test its own settings folder, settings object, recording desktop and QML manager, and
// hangs them on the globals the client code reads. The directory service is shared by all tests.
// The controller myOstrel is not made here: a test creates it, or a successful login does, and
// TearDown deletes it either way.
class ClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The path has to be set before the first QSettings object of the test, so that reads and
        // writes land in this test's temporary folder and not in the user's own configuration. The
        // payload key is stored there before load() runs.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue(QStringLiteral("Payload Key"), QString::fromLatin1(kTestPayloadKey));
        // own and the global settings name the same object. Tests change it through own, and the
        // client code sees the change through the global.
        own = new MySettings();
        settings = own;
        own->load();
        own->databaseURL = service->url();
        own->user_login = kLogin;
        own->user_mail = kLogin;
        own->password = kDigest;
        setDesktopServices(&desktop);
        urlHandler = &links;
        qmlManager = new QMLManager();
        // A view is recorded as its file name, with a space and the caption added when it has one:
        // PopUp.qml with the caption "Login failed" becomes "PopUp.qml Login failed". The expected
        // lists in the tests are written in this form. The lambda captures the fixture, so the
        // manager must be gone before the fixture is; TearDown deletes it.
        QObject::connect(qmlManager, &QMLManager::loadView, [this](const QString &file, const QVariantMap &p) {
            views << (p.contains("caption") ? file + " " + p.value("caption").toString() : file);
        });
        QObject::connect(qmlManager, &QMLManager::statusUpdate, [this](const QString &t) { statuses << t; });
    }

    void TearDown() override
    {
        // The controller goes first, while the QML manager, the settings and the desktop it may
        // use are still there. Deleting null does nothing, so tests that never connected pass
        // through here as well.
        delete myOstrel;
        myOstrel = nullptr;
        delete qmlManager;
        qmlManager = nullptr;
        urlHandler = nullptr;
        setDesktopServices(nullptr);
        // Cuts what the application object still has connected to the settings before they are
        // deleted, and the global is emptied before its object goes. startMinimized is a global
        // too, so it is put back here for the next test.
        QObject::disconnect(QCoreApplication::instance(), nullptr, own, nullptr);
        settings = nullptr;
        delete own;
        startMinimized = false;
        settle();
    }

    // One directory request, waited for until it has been handled. The
    // client ends every request by its own time limit, so the wait outlasts
    // that limit: a reply read slowly on a loaded machine ends as the
    // client's time-out, not as the test giving up first.
    void request(const QString &relative)
    {
        // Nobody here keeps or deletes the request object. The QPointer turns null when the object
        // is destroyed, and that is the sign that the reply, the time-out or the refusal has been
        // dealt with. An ASSERT that fails here leaves this helper and not the calling test.
        QPointer<CMyXML> xml(new CMyXML(relative));
        ASSERT_TRUE(spinUntil([&] { return xml.isNull(); }, CMyXML::timeoutMs + 30000)) << relative.toStdString();
        settle();
    }
    QString loginRequest() const
    {
        return QStringLiteral("data_login.php?login_mail=") + queryValue(kLogin) + "&login_pass=" + kDigest +
               "&time_zone=0";
    }
    void script(const QString &line)
    {
        // Waits for the service to acknowledge the line before returning, so that a request sent
        // next meets the new state and not the old one. Lines must be sent one at a time for the
        // same reason.
        service->proc->send(line);
        ASSERT_FALSE(service->proc->expect("^(OK|BUDDIES)", 10000).isEmpty()) << line.toStdString();
    }
    // Presence reports the service has taken, after those still on the way.
    int presenceRequests() { return service->proc->lines("^PRESENCE ").size(); }
    int settledPresenceRequests()
    {
        // Counts until two counts half a second apart agree, so a report still on its way is not
        // charged to the next step. The start value -1 forces at least one wait. With 4 reports,
        // then 5, then 5 again, the loop waits twice and returns 5.
        int n = -1;
        while (n != presenceRequests()) {
            n = presenceRequests();
            settle(500);
        }
        return n;
    }

    QTemporaryDir dir;
    MySettings *own = nullptr;
    // Stands in for the desktop services. Tests read the sounds it was asked for from its calls
    // and set the cursor position the controller sees.
    RecordingDesktop desktop;
    UrlHandler links;
    // The views in the order they were loaded. Tests compare the whole list, so a missing,
    // additional, repeated or reordered view fails.
    QStringList views;
    QStringList statuses;
};

// The pop-up for a request without a usable answer. It has the same file and caption as the one
// for several refused logins, so the recorded views cannot tell the two apart; the scripted reply
// decides which one is meant.
const QString cantCommunicate = QStringLiteral("PopUp.qml Login failed");

struct ReplyCase {
    const char *what;
    QStringList script;
    QStringList views;
    // Whether the hand.wav sound must have been asked for. The test compares it for equality, so a
    // row with false fails when the sound is played.
    bool hand;
};

TEST_F(ClientTest, EachLoginReplyLeadsToItsPopUpSoundOrNextStep)
{
    // The rows depend on their order, because they share one settings object. Error 10 leads to
    // the plain failure pop-up in the third row but to PopUpAccountCreated.qml after the rows for
    // errors 15 and 16. A new row should go where the state left by the rows before it suits it.
    const ReplyCase cases[] = {
        {"wrong password", {"error 3"}, {"PopUpLogin.qml", "PopUp.qml Login failed"}, true},
        {"unknown account", {"error 5"}, {"PopUpLogin.qml", "PopUp.qml Login failed"}, true},
        {"inactive account", {"error 10"}, {"PopUp.qml Login failed"}, true},
        {"inactive account (12)", {"error 12"}, {"PopUp.qml Login failed"}, true},
        {"logged in already", {"error 14"}, {"PopUp.qml Login failed"}, true},
        {"mail exists", {"error 15"}, {"PopUpCreateAccount.qml", "PopUp.qml Create failed"}, true},
        {"account created", {"error 16"}, {"PopUpAccountCreated.qml"}, true},
        {"inactive after creating", {"error 10"}, {"PopUpAccountCreated.qml"}, true},
        {"two errors: the last counts", {"errors 99 14"}, {"PopUp.qml Login failed"}, true},
        {"unlisted error", {"error 42"}, {}, false},
        {"empty reply", {"empty"}, {cantCommunicate}, true},
        {"not XML", {"garbage"}, {cantCommunicate}, true},
        {"silent service", {"silent"}, {cantCommunicate}, true},
        {"untrusted certificate", {"untrusted on"}, {cantCommunicate}, true},
        {"a reply without end", {"endless"}, {cantCommunicate}, true},
        {"a 50 MB name", {"huge"}, {cantCommunicate}, true},
        {"elements nested 100,000 deep", {"deep 100000"}, {cantCommunicate}, true},
    };
    for (const ReplyCase &c : cases) {
        views.clear();
        desktop.calls.clear();
        for (const QString &line : c.script)
            script(line);
        // Only the silent service waits for the time-out; a loaded machine
        // may take seconds for any other answer.
        CMyXML::timeoutMs = c.script.contains(QStringLiteral("silent")) ? 3000 : 30000;
        // The request is built from kLogin and kDigest and not from the settings, so it stays the
        // same after the error 15 row has emptied the stored login.
        request(loginRequest());
        // Sent after each row, whether or not that row had switched the certificate, so the next
        // one starts with the certificate this process trusts.
        script("untrusted off");
        EXPECT_EQ(views, c.views) << c.what;
        EXPECT_EQ(desktop.calls.contains("sound :/sounds/hand.wav"), c.hand) << c.what;
        EXPECT_EQ(myOstrel, nullptr) << c.what;
    }
    EXPECT_TRUE(own->user_login.isEmpty()) << "an existing mail empties the login";
    // The time limit is static and outlives the fixture, so it has to be put back for the tests
    // that follow.
    CMyXML::timeoutMs = 30000;
}

// The empty reply gives the failure pop-up in the table above. With the client started minimised
// the same reply must leave the list of views empty.
TEST_F(ClientTest, AMinimisedStartRetriesInsteadOfShowingThePopUp)
{
    startMinimized = true;
    script("empty");
    request(loginRequest());
    EXPECT_TRUE(views.isEmpty());
}

TEST_F(ClientTest, CredentialsNeverGoToADirectoryThatIsNotHttps)
{
    // The address is that of the running service with http as its scheme, so a request sent in
    // spite of the rule would find a listener. The unchanged count of TLS and REQUEST lines shows
    // that the service saw neither a connection nor a request.
    own->databaseURL = QStringLiteral("http://127.0.0.1:%1/korvalin/").arg(service->port);
    const int before = service->proc->lines("^TLS|^REQUEST").size();
    request(loginRequest());
    EXPECT_EQ(views, QStringList{cantCommunicate});
    EXPECT_EQ(service->proc->lines("^TLS|^REQUEST").size(), before);
}

TEST_F(ClientTest, APrettyPrintedLoginReplyConnectsWithItsValues)
{
    script(QStringLiteral("account %1 %2 Ann 4").arg(kLogin, kDigest));
    script("pretty on");
    request(loginRequest());
    script("pretty off");
    ASSERT_NE(myOstrel, nullptr) << views.join(", ").toStdString();
    EXPECT_EQ(myOstrel->nameMail(), QStringLiteral("Ann/") + kLogin);
    EXPECT_EQ(moderatorLevel, 4);
    EXPECT_EQ(qmlManager->view()->title(), QStringLiteral("Korvalin - Moderator"));
    EXPECT_TRUE(callUrl.startsWith(QStringLiteral("https://127.0.0.1/call.php?p=")));
    EXPECT_TRUE(statuses.contains(QStringLiteral("connecting to server...")));
    // Level 4 sends at once.
    EXPECT_EQ(myOstrel->getOwnAudioState(), CMyOstrel::AV_STATE_SEND);
    // moderatorLevel is a global that TearDown leaves alone. Later tests expect level 3, at which
    // a new controller asks to send (AV_STATE_HAND) and does not send at once.
    moderatorLevel = 3;
}

TEST_F(ClientTest, WhileConnectedADeletedAccountClosesAndLaterRepliesAreIgnored)
{
    // With a controller in place the replies mean something else than at login. Error 3 shows
    // nothing, error 12 shows one pop-up and starts the closing, and error 5 adds nothing once the
    // closing has begun. The views are not cleared in between, so the last size of 1 counts all
    // three requests.
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    QSignalSpy closing(myOstrel, SIGNAL(isClosingChanged(bool)));
    script("error 3");
    request(QStringLiteral("data_update.php?login_mail=x"));
    EXPECT_TRUE(views.isEmpty());
    script("error 12");
    request(QStringLiteral("data_update.php?login_mail=x"));
    EXPECT_EQ(views, QStringList{"PopUp.qml Login failed"});
    EXPECT_TRUE(myOstrel->closing());
    EXPECT_EQ(closing.count(), 1);
    script("error 5");
    request(QStringLiteral("data_update.php?login_mail=x"));
    EXPECT_EQ(views.size(), 1);
}

// The reader of a reply stops at 64 nested elements, however the reply
// reaches it; one element more, even behind a part that is not XML, makes
// the reply an unanswered one.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
TEST(StructureParserLimits, ElementsNestedBeyond64AreRefusedAndTheParseStops)
{
    // Builds a reply whose inner part lies below depth elements: the reply element itself and
    // depth - 1 nested ones. With depth 63 that is 1 + 62, and the error element inside is the
    // 64th, which is still read. With depth 64 it is the 65th and must be refused.
    auto nested = [](int depth, const QByteArray &inner) {
        QByteArray b = "<reply>";
        for (int i = 1; i < depth; ++i)
            b += "<a>";
        b += inner;
        for (int i = 1; i < depth; ++i)
            b += "</a>";
        return b + "</reply>";
    };
    const struct {
        const char *what;
        QByteArray body;
        bool tooDeep;
    } cases[] = {
        {"64 deep", nested(63, "<error>7</error>"), false},
        {"65 deep", nested(64, "<error>7</error>"), true},
        {"100,000 deep", nested(100000, ""), true},
        // The pull reader that watches the arriving reply stops at the
        // doubled attribute; this reader must stop by itself.
        {"deep after a fault", "<reply><name>x</name><a b='1' b='2'>" + nested(100000, ""), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StructureParser parser;
        QXmlInputSource source;
        source.setData(c.body);
        QXmlSimpleReader reader;
        reader.setContentHandler(&parser);
        reader.parse(&source);
        EXPECT_EQ(parser.tooDeep, c.tooDeep);
        // Below the limit the number has to be read from the deepest element, which shows that the
        // parser went all the way down and did not merely leave tooDeep unset.
        if (!c.tooDeep) {
            EXPECT_EQ(parser.errorNumber, 7);
        }
    }
}
QT_WARNING_POP

// While connected, a presence reply over the limits is ignored like any
// reply without an answer.
TEST_F(ClientTest, APresenceReplyOverTheLimitsIsIgnoredWhileConnected)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    // The same three modes lead to the failure pop-up in the login table. With a controller in
    // place they must show no view and leave the call open.
    for (const char *mode : {"deep 100000", "huge", "endless"}) {
        SCOPED_TRACE(mode);
        script(QLatin1String(mode));
        request(QStringLiteral("data_update.php?login_mail=x"));
        EXPECT_TRUE(views.isEmpty());
        EXPECT_FALSE(myOstrel->closing());
    }
}

// The contact list's own models fetch through the same limits: a reply
// over one ends in the model's error state, an ordinary one is read.
TEST_F(ClientTest, TheContactListModelsFetchWithinTheSameLimits)
{
    // The component is made with the engine of the application's own view, so the model's fetch
    // takes the network path set up for that engine. An engine created here would test Qt's
    // default path instead.
    QQmlComponent component(qmlManager->view()->engine());
    component.setData(
        "import QtQuick.XmlListModel 2.0\n"
        "XmlListModel { query: \"/daten/user\"; XmlRole { name: \"email\"; query: \"email/string()\" } }\n",
        QUrl());
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // Makes bob a buddy of the login. The ordinary reply then holds one user element, which is the
    // count of 1 in the first row.
    script(QStringLiteral("account bob@example.org x Bob"));
    script(QStringLiteral("buddy %1 bob@example.org").arg(kLogin));
    const QString url = service->url() + QStringLiteral("buddylist_select.php?teilnehmer_mail=") + queryValue(kLogin);
    const struct {
        const char *mode;
        int status;
        int count;
    } cases[] = {
        {"", 1, 1}, // Ready
        {"deep 100000", 3, 0}, // Error
        {"endless", 3, 0},
        {"huge", 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The first row scripts nothing and gets the ordinary reply. The others set the mode with
        // "for buddylist_select.php", which names the one endpoint the model fetches from.
        if (c.mode[0])
            script(QStringLiteral("for buddylist_select.php ") + QLatin1String(c.mode));
        // A new model for each row, so that neither the status nor the count can be left over from
        // the row before.
        std::unique_ptr<QObject> model(component.create());
        ASSERT_TRUE(model);
        model->setProperty("source", QUrl(url));
        EXPECT_TRUE(spinUntil(
            [&] {
                // XmlListModel reports Null as 0 and Loading as 2. Both keep the wait going, and
                // Ready (1) or Error (3) ends it.
                const int status = model->property("status").toInt();
                return status == 1 || status == 3;
            },
            60000));
        EXPECT_EQ(model->property("status").toInt(), c.status);
        EXPECT_EQ(model->property("count").toInt(), c.count);
    }
}

// The refusal shows up in the component's error text as soon as the QML is compiled, so the test
// need not try to create an object. The text is the message given when the type was registered.
TEST_F(ClientTest, TheControllerTypeCannotBeCreatedFromQml)
{
    QQmlComponent component(qmlManager->view()->engine());
    component.setData("import CMyOstrel 1.0\nCMyOstrel {}\n", QUrl());
    EXPECT_TRUE(component.errorString().contains("qmlRegisterUncreatableType: CMyOstrel can't be created"))
        << component.errorString().toStdString();
}

TEST_F(ClientTest, SettersEmitOnceOnAChangeAndNeverForTheSameValue)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    CMyOstrel *c = myOstrel;
    EXPECT_EQ(c->getOwnAudioState(), CMyOstrel::AV_STATE_HAND) << "level 3 asks to send";
    EXPECT_EQ(c->getOwnVideoState(), CMyOstrel::AV_STATE_HAND);
    // Each row names a signal, a call with the value a new controller already has, and a call with
    // a different one. The same calls therefore also fix the starting values: false, 0, empty
    // texts and AV_STATE_HAND for the own audio. Rows share one controller, so a second row for
    // the same signal would have to start from the changed value.
    const struct {
        const char *signal;
        std::function<void()> same, change;
    } cases[] = {
        {SIGNAL(isLockedChanged(bool)), [c] { c->setIsLocked(false); }, [c] { c->setIsLocked(true); }},
        {SIGNAL(inCallStateChanged(bool)), [c] { c->setInCall(false); }, [c] { c->setInCall(true); }},
        {SIGNAL(isSipStateChanged(bool)), [c] { c->setIsSip(false); }, [c] { c->setIsSip(true); }},
        {SIGNAL(isShareStateChanged(bool)), [c] { c->setIsShare(false); }, [c] { c->setIsShare(true); }},
        {SIGNAL(isAppCtrlChanged(bool)), [c] { c->setIsAppCtrl(false); }, [c] { c->setIsAppCtrl(true); }},
        {SIGNAL(appSpaceChanged(int)), [c] { c->setAppSpace(0); }, [c] { c->setAppSpace(640); }},
        {SIGNAL(isClosingChanged(bool)), [c] { c->setIsClosing(false); }, [c] { c->setIsClosing(true); }},
        {SIGNAL(isRecordedChanged(bool)), [c] { c->setIsRecorded(false); }, [c] { c->setIsRecorded(true); }},
        {SIGNAL(infoChanged(QString)), [c] { c->setInfo(QString()); }, [c] { c->setInfo("i"); }},
        {SIGNAL(qualityInfoChanged(QString)), [c] { c->setQualityInfo(QString()); }, [c] { c->setQualityInfo("q"); }},
        {SIGNAL(videoInfoChanged(QString)), [c] { c->setVideoInfo(QString()); }, [c] { c->setVideoInfo("v"); }},
        {SIGNAL(audioInfoChanged(QString)), [c] { c->setAudioInfo(QString()); }, [c] { c->setAudioInfo("a"); }},
        {SIGNAL(allowAppShareChanged(bool)), [c] { c->setAllowAppShare(false); }, [c] { c->setAllowAppShare(true); }},
        {SIGNAL(allowedLightTargetChanged(QString)), [c] { c->setAllowedLightTarget(QString()); },
         [c] { c->setAllowedLightTarget("t"); }},
        {SIGNAL(ownAudioStateChanged(AVState)), [c] { c->setAudioState(CMyOstrel::AV_STATE_HAND); },
         [c] { c->setAudioState(CMyOstrel::AV_STATE_MUTE); }},
    };
    for (const auto &k : cases) {
        // The event loop does not run between a call and its count, so on this thread a setter
        // must have emitted its signal by the time it returns. The change is made twice: the first
        // call emits, and the second finds the value already set.
        QSignalSpy spy(c, k.signal);
        k.same();
        EXPECT_EQ(spy.count(), 0) << k.signal;
        k.change();
        k.change();
        EXPECT_EQ(spy.count(), 1) << k.signal;
    }
}

TEST_F(ClientTest, MediaThreadReportsArriveOnTheGuiThread)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    QSignalSpy audio(myOstrel, SIGNAL(audioInfoChanged(QString)));
    QSignalSpy space(myOstrel, SIGNAL(appSpaceChanged(int)));
    QThread *seen = nullptr;
    // A lambda connected without a context object runs on the thread that emits the signal, so
    // seen tells where the emission took place.
    QObject::connect(myOstrel, &CMyOstrel::videoInfoChanged, [&] { seen = QThread::currentThread(); });
    // The text is changed right after it was handed over. The expected "12.0kbit/s" therefore also
    // shows that the controller queued a value of its own and not a reference to the caller's
    // string.
    std::thread t([] {
        QString text = QStringLiteral("12.0kbit/s");
        myOstrel->setAudioInfo(text);
        text = QStringLiteral("overwritten");
        myOstrel->setVideoInfo(QStringLiteral("25.0fps 300.0kbit/s"));
        myOstrel->setAppSpace(800);
    });
    t.join();
    // The thread has ended but this thread's event loop has not run yet, so the queued reports
    // must still be waiting. The app space is reported last, which makes its arrival the sign that
    // the two before it were handled.
    EXPECT_EQ(audio.count(), 0) << "nothing happens on the calling thread";
    ASSERT_TRUE(spinUntil([&] { return space.count() == 1; }));
    EXPECT_EQ(myOstrel->getSendAudioInfo(), QStringLiteral("12.0kbit/s"));
    EXPECT_EQ(seen, QThread::currentThread());
    EXPECT_EQ(myOstrel->getAppSpace(), 800);
}

TEST_F(ClientTest, CallbacksFromAnotherThreadReachTheGuiThreadWithTheirValues)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    // With autoaccept off the invitation must reach the user: the test expects the invited signal
    // and the ring sound.
    own->autoaccept = false;
    QSignalSpy failed(myOstrel, SIGNAL(callFailed(QString, CMyOstrel::REJECT_REASONS, QString)));
    QSignalSpy invited(myOstrel, SIGNAL(invited(QString)));
    QSignalSpy popup(myOstrel, SIGNAL(messagePopup(QString, QString)));
    QSignalSpy locked(myOstrel, SIGNAL(isLockedChanged(bool)));
    QSignalSpy ended(myOstrel, SIGNAL(callCreationEnded()));
    QSignalSpy ctrl(myOstrel, SIGNAL(isAppCtrlChanged(bool)));
    std::thread t([] {
        char name[64], text[64];
        // Both buffers are filled again right after the calls, like a receive buffer put to its
        // next use. A callback that kept the pointer instead of copying the text would deliver
        // "overwritten" or "garbage" on the GUI thread.
        auto fill = [](char *b, const char *v) { std::strcpy(b, v); };
        fill(name, "Bob/bob@example.org");
        fill(text, "busy");
        myOstrel->event_call_failed(name, 2, text);
        fill(name, "xxxxxxxxxxxxxxx");
        fill(text, "xxxx");
        fill(name, "Cy/cy@example.org");
        myOstrel->get_invitation_acception(name);
        fill(name, "overwritten");
        fill(name, "notice");
        fill(text, "caption");
        myOstrel->event_notification(name, text);
        fill(name, "garbage");
        myOstrel->event_lock(true);
        fill(name, "Di/di@example.org");
        myOstrel->event_new_participant(name, 2, 1, true);
        fill(name, "Di2/di2@example.org");
        myOstrel->event_ctrlAppShare(true);
        // Null for the name and the text must be accepted. It arrives as a second failure with an
        // empty name. As it is also the last call raised, the wait below counts two failures
        // before it reads any result.
        myOstrel->event_call_failed(nullptr, 5, nullptr);
    });
    t.join();
    EXPECT_EQ(failed.count(), 0) << "nothing runs on the engine's thread";
    ASSERT_TRUE(spinUntil([&] { return failed.count() == 2 && ctrl.count() == 1; }));
    EXPECT_EQ(failed[0][0].toString(), QStringLiteral("Bob/bob@example.org"));
    EXPECT_EQ(failed[0][1].value<CMyOstrel::REJECT_REASONS>(), CMyOstrel::REJECT_REASON_CALL_IN_PROGRESS);
    EXPECT_EQ(failed[0][2].toString(), QStringLiteral("busy"));
    EXPECT_EQ(failed[1][0].toString(), QString());
    ASSERT_EQ(invited.count(), 1);
    EXPECT_EQ(invited[0][0].toString(), QStringLiteral("Cy/cy@example.org"));
    EXPECT_TRUE(desktop.calls.contains("sound :/sounds/ring.wav"));
    ASSERT_EQ(popup.count(), 1);
    EXPECT_EQ(popup[0][0].toString(), QStringLiteral("notice"));
    EXPECT_EQ(popup[0][1].toString(), QStringLiteral("caption"));
    EXPECT_EQ(locked.count(), 1);
    EXPECT_EQ(ended.count(), 1);
    {
        // The row of participant number 1 carries the joined name.
        ParticipantListModel *model = myOstrel->participants();
        QString name;
        for (int row = 0; row < model->rowCount(); ++row) {
            // The participant is found by number and not by row, so the test does not depend on
            // what else the list holds. The number is the third argument of event_new_participant
            // above. If no row has it, the name stays empty and the check fails.
            const QModelIndex index = model->index(row);
            if (model->data(index, ParticipantListModel::NumRole).toInt() == 1)
                name = model->data(index, ParticipantListModel::NameRole).toString();
        }
        EXPECT_EQ(name, QStringLiteral("Di/di@example.org"));
    }
    EXPECT_TRUE(myOstrel->getInCall());
}

// tinyproxy on loopback with BasicAuth, from a configuration of our own:
// without the stock ConnectPort lines, so CONNECT reaches the service's
// port, whatever it is.
struct Tinyproxy {
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
    QString log;
    bool start(const QString &dir)
    {
        port = freePort(true);
        // The proxy's own log file, apart from what the process prints. The test looks for the
        // CONNECT line in it.
        log = dir + QStringLiteral("/tinyproxy.log");
        const QString conf = dir + QStringLiteral("/tinyproxy.conf");
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        // BasicAuth takes letters, digits, "-", "_" and "." only.
        f.write(QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth proxyuser s3cret-pw_9\n"
                               "MaxClients 20\nTimeout 60\nLogLevel Info\nLogFile \"%2\"\n")
                    .arg(port)
                    .arg(log)
                    .toUtf8());
        f.close();
        // The -d option keeps tinyproxy in the foreground. Without it the started process would
        // detach and end, and its state could no longer tell whether the proxy runs.
        proc = std::make_unique<ChildProcess>(QStringLiteral("tinyproxy"), QStringLiteral("tinyproxy"),
                                              QStringList{"-d", "-c", conf});
        if (!proc->started())
            return false;
        // Ready once it accepts a connection.
        for (int i = 0; i < 100 && proc->process().state() == QProcess::Running; ++i) {
            // Up to 100 tries, each with at most 200 ms for connecting and a pause of 100 ms, so
            // the wait is over after about 30 seconds at the latest. It ends sooner when tinyproxy
            // exits, for instance because it refused its configuration.
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
            if (probe.waitForConnected(200))
                return true;
            QThread::msleep(100);
        }
        return false;
    }
    QString logText() const
    {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

TEST_F(ClientTest, AProxyAskingForCredentialsAsksOnceOkStoresThemAndCancelChangesNothing)
{
    QTemporaryDir proxyDir;
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.start(proxyDir.path())) << proxy.proc->log().toStdString() << proxy.logText().toStdString();
    script(QStringLiteral("account %1 %2 Ann").arg(kLogin, kDigest));
    own->setUseIEProxy(false);
    own->setProxyAddr(QStringLiteral("127.0.0.1"));
    own->setProxyPort(proxy.port);
    own->setProxyUser(QString());
    own->setProxyPasswd(QString());
    setupNetwork();
    ASSERT_EQ(networkProxy.hostName(), QStringLiteral("127.0.0.1"));

    struct Answer {
        bool ok;
        QString user, password;
    } answer{false, {}, {}};
    QStringList asked;
    // Notes what the dialog would have been filled in with, as "realm|user|password", and then
    // hands back the prepared answer. The fields are written on Cancel too, so the checks below
    // show that the client drops them when the result is false and not because they were empty.
    own->askProxyCredentials = [&](const QString &realm, QString &user, QString &password) {
        asked << realm + QLatin1Char('|') + user + QLatin1Char('|') + password;
        user = answer.user;
        password = answer.password;
        return answer.ok;
    };

    // Replies to requests of earlier tests are handled before this one's.
    for (int n = -1; n != service->proc->lines("^REQUEST").size();) {
        // Waits until the number of requests has stood still for a second, since the counts below
        // must belong to this test's requests alone.
        n = service->proc->lines("^REQUEST").size();
        settle(1000);
    }
    views.clear();

    // Cancel: asked once with empty fields, nothing stored, the request
    // fails like an unreachable service and never reaches it.
    const int requestsBefore = service->proc->lines("^REQUEST").size();
    answer = {false, QStringLiteral("typed"), QStringLiteral("not kept")};
    request(loginRequest());
    ASSERT_EQ(asked.size(), 1) << asked.join(", ").toStdString();
    // Two bars at the end mean that both the user name and the password were offered empty.
    EXPECT_TRUE(asked[0].endsWith(QLatin1String("||"))) << asked[0].toStdString();
    EXPECT_EQ(own->proxyUser(), QString());
    EXPECT_EQ(own->proxyPasswd(), QString());
    EXPECT_EQ(networkProxy.user(), QString());
    // The proxy refused the connection without credentials, so the service's request count must
    // not have moved.
    EXPECT_EQ(service->proc->lines("^REQUEST").size(), requestsBefore);

    // OK: asked once, the credentials reach the proxy, the settings and the
    // process-wide proxy; the login goes through.
    asked.clear();
    views.clear();
    answer = {true, QStringLiteral("proxyuser"), QStringLiteral("s3cret-pw_9")};
    request(loginRequest());
    EXPECT_EQ(asked.size(), 1) << asked.join(", ").toStdString();
    EXPECT_EQ(own->proxyUser(), QStringLiteral("proxyuser"));
    EXPECT_EQ(own->proxyPasswd(), QStringLiteral("s3cret-pw_9"));
    EXPECT_EQ(networkProxy.user(), QStringLiteral("proxyuser"));
    EXPECT_EQ(networkProxy.password(), QStringLiteral("s3cret-pw_9"));
    EXPECT_TRUE(service->proc->waitFor(QStringLiteral("^LOGIN ") + QRegularExpression::escape(kLogin), 20000))
        << service->proc->log().toStdString() << proxy.logText().toStdString();
    EXPECT_NE(myOstrel, nullptr) << views.join(", ").toStdString();
    EXPECT_TRUE(proxy.logText().contains(QStringLiteral("CONNECT"))) << proxy.logText().toStdString();

    // The stored password is enciphered, the user name is not.
    own->save();
    QSettings stored(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    EXPECT_EQ(stored.value(QStringLiteral("Proxy Username")).toString(), QStringLiteral("proxyuser"));
    EXPECT_FALSE(stored.value(QStringLiteral("Proxy Password")).toByteArray().contains("s3cret-pw_9"));
    // The callback holds references to local variables of this test, which are gone before
    // TearDown runs, so it is taken out of the settings first. networkProxy is a global that
    // TearDown does not reset, so it is emptied here as well.
    own->askProxyCredentials = nullptr;
    networkProxy = QNetworkProxy();
}

TEST_F(ClientTest, TheSystemProxyFromHttpsProxySetsTheSettingsProxy)
{
    const int port = freePort(true);
    qputenv("https_proxy", QStringLiteral("http://127.0.0.1:%1").arg(port).toLatin1());
    // A manual proxy is set first, so the checks can tell a replaced value from one that was never
    // written. The environment variable is removed straight after setupNetwork(), which leaves the
    // second call without a system proxy. That call must empty the address and the port, and not
    // bring manual.example.org back.
    own->setProxyAddr(QStringLiteral("manual.example.org"));
    own->setProxyPort(3128);
    own->setUseIEProxy(true);
    setupNetwork();
    qunsetenv("https_proxy");
    EXPECT_EQ(own->proxyAddr(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(own->proxyPort.load(), port);
    EXPECT_EQ(networkProxy.hostName(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(int(networkProxy.port()), port);
    // Without a system proxy the settings' proxy is emptied.
    own->setUseIEProxy(true);
    setupNetwork();
    EXPECT_EQ(own->proxyAddr(), QString());
    EXPECT_EQ(own->proxyPort.load(), 0);
    EXPECT_TRUE(networkProxy.hostName().isEmpty());
    networkProxy = QNetworkProxy();
}

// Takes every queued call to one of the controller's p_ slots before it
// runs and keeps the slot's name, its arguments and the thread it arrived
// on. The slots' own work is tested by their behaviour elsewhere; here only
// the hand-over from the engine's thread counts.
class RepostRecorder : public QObject {
public:
    struct Call {
        QString slot;
        QVariantList args;
        QThread *thread;
    };
    QList<Call> calls;

protected:
    // Queued slot calls reach an object as MetaCall events, and a filter sees them before the
    // object does. Returning true swallows the call, so the p_ slot does not run. Other events and
    // queued calls to other methods return false and go on as usual.
    bool eventFilter(QObject *target, QEvent *event) override
    {
        if (event->type() != QEvent::MetaCall)
            return false;
        auto *call = static_cast<QMetaCallEvent *>(event);
        const QMetaMethod method = target->metaObject()->method(call->id());
        if (!method.name().startsWith("p_"))
            return false;
        Call c{QString::fromLatin1(method.name()), {}, QThread::currentThread()};
        // Entry 0 of the type and argument arrays is the place of the return value, so the
        // arguments start at 1. QVariant copies each value, which is needed because the event owns
        // the originals and destroys them with itself.
        for (int i = 1; i <= method.parameterCount(); ++i)
            c.args << QVariant(call->types()[i], call->args()[i]);
        calls << c;
        return true;
    }
};

TEST_F(ClientTest, EveryEngineCallbackIsRepostedToItsSlotOnTheGuiThreadWithCopiesOfItsArguments)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    // Lets calls that were queued while the controller was built run before the recorder is
    // installed. They would otherwise shift the rows against the expected list.
    settle();
    RepostRecorder recorder;
    myOstrel->installEventFilter(&recorder);
    // Six bytes with a zero in the middle and one at the end. A copy made as if the data were a C
    // string would stop after "ab", so the p_event_file row fails unless the length is respected.
    const QByteArray fileData("ab\0cd\0", 6);
    using V = QVariantList;
    // The rows stand in the order in which the thread below raises the callbacks, because the
    // recorded calls are compared by index. A new callback needs its row and its call at the same
    // position, and the size check after the table changed with it.
    const QList<QPair<QString, V>> expected = {
        {"p_get_invitation_acception", V{QString::fromUtf8("Çaller/c@example.org")}},
        {"p_get_sip_invitation_acception", V{QString("sip:4711")}},
        {"p_event_new_participant", V{QString("Di/di@example.org"), 2, 3, true}},
        {"p_event_new_sip_participant", V{QString("4711/sip:4711"), 4}},
        {"p_event_call_failed", V{QString("Bob/bob@example.org"), 5, QString("not found")}},
        {"p_event_leave_conference", V{QString("Di/di@example.org"), 3}},
        {"p_event_hangup", V{}},
        {"p_event_close_video_window", V{QString("Di/di@example.org"), 1}},
        {"p_event_file_start", V{3, QString("report.pdf"), 123456}},
        {"p_event_file", V{3, fileData, 6}},
        {"p_event_file_stop", V{3}},
        {"p_event_new_datagram", V{3, QByteArray("dgram"), 9}},
        {"p_event_new_chat_message", V{QString("Di/di@example.org"), QString(), QString("hello all"), false}},
        {"p_event_server_connection", V{-2}},
        {"p_event_refreshAppShare", V{}},
        {"p_event_recvAppShare", V{true}},
        {"p_event_ctrlAppShare", V{false}},
        {"p_event_handraise", V{QString("Di/di@example.org"), 1}},
        {"p_event_AV", V{2}},
        {"p_event_moderator", V{QString("Mo/mo@example.org"), 1}},
        {"p_event_record", V{QString("Di/di@example.org"), 1}},
        {"p_event_voice_activity", V{3, true}},
        {"p_event_videofile_ended", V{}},
        {"p_event_conn_quality", V{3, 77}},
        {"p_event_notification", V{QString("No audio device"), QString("Audio")}},
        {"p_event_lock", V{true}},
        {"p_event_contact_list_update", V{}},
        {"p_event_database_update", V{}},
        {"p_event_callto", V{QString("Bob/bob@example.org")}},
    };
    ASSERT_EQ(expected.size(), 29);

    // Every text and data buffer is overwritten as soon as its callback
    // returns, as the network thread reuses its receive buffer.
    std::atomic<bool> videoWindowAnswered{false};
    std::thread engineThread([&fileData, &videoWindowAnswered] {
        // The calls go through the base class, so they reach the controller's overrides by virtual
        // dispatch.
        Costrel *e = myOstrel;
        char a[64], b[64], c[64];
        auto put = [](char *buffer, const char *value) { std::strcpy(buffer, value); };
        // Fills the buffers with letters and ends them with a zero. A pointer kept past the
        // callback would then still read a valid text, but a wrong one, and the comparison of the
        // arguments would show it.
        auto wipe = [&] {
            std::memset(a, 'x', sizeof a - 1);
            std::memset(b, 'y', sizeof b - 1);
            std::memset(c, 'z', sizeof c - 1);
            a[63] = b[63] = c[63] = 0;
        };
        // The two bytes are the UTF-8 form of the first letter of the expected name. The literal
        // is split after them because the letter a is also a hexadecimal digit and would otherwise
        // be read as part of the escape.
        put(a, "\xc3\x87"
               "aller/c@example.org");
        e->get_invitation_acception(a), wipe();
        put(a, "sip:4711");
        e->get_sip_invitation_acception(a), wipe();
        put(a, "Di/di@example.org");
        e->event_new_participant(a, 2, 3, true), wipe();
        put(a, "4711/sip:4711");
        e->event_new_sip_participant(a, 4), wipe();
        put(a, "Bob/bob@example.org"), put(b, "not found");
        e->event_call_failed(a, 5, b), wipe();
        put(a, "Di/di@example.org");
        e->event_leave_conference(a, 3), wipe();
        e->event_hangup();
        // The one callback with a result is answered here and posts nothing.
        put(a, "Di/di@example.org");
        // Nothing is wiped after this call, because the next one closes the window under the same
        // name. The result is taken on the engine's thread, so this callback has to finish without
        // the GUI thread's event loop.
        videoWindowAnswered = e->get_video_window(a, 320, 240, 0) >= 0;
        e->event_close_video_window(a, 1), wipe();
        put(a, "report.pdf");
        e->event_file_start(3, a, 123456), wipe();
        std::memcpy(a, fileData.constData(), size_t(fileData.size()));
        e->event_file(3, a, 6), wipe();
        e->event_file_stop(3);
        // Copies eleven bytes: "dgram", a zero, "tail" and the closing zero. The expected row has
        // the data up to the first zero and the length 9 passed on as it was given.
        std::memcpy(a, "dgram\0tail", 11);
        e->event_new_datagram(3, a, 9), wipe();
        put(a, "Di/di@example.org"), put(c, "hello all");
        // The null second argument must arrive as an empty text, in its place between the name and
        // the message.
        e->event_new_chat_message(a, nullptr, c, false), wipe();
        e->event_server_connection(-2);
        e->event_refreshAppShare();
        e->event_recvAppShare(true);
        e->event_ctrlAppShare(false);
        put(a, "Di/di@example.org");
        e->event_handraise(a, 1), wipe();
        e->event_AV(2);
        put(a, "Mo/mo@example.org");
        e->event_moderator(a, 1), wipe();
        put(a, "Di/di@example.org");
        e->event_record(a, 1), wipe();
        e->event_voice_activity(3, true);
        e->event_videofile_ended();
        e->event_conn_quality(3, 77);
        put(a, "No audio device"), put(b, "Audio");
        e->event_notification(a, b), wipe();
        e->event_lock(true);
        e->event_contact_list_update();
        e->event_database_update();
        put(a, "Bob/bob@example.org");
        e->event_callto(a), wipe();
    });
    engineThread.join();
    EXPECT_TRUE(videoWindowAnswered);
    EXPECT_TRUE(recorder.calls.isEmpty()) << "nothing is delivered on the engine's thread";
    // The wait accepts more calls than expected, and the settling after it gives surplus ones time
    // to arrive. The exact comparison below then catches a callback that was posted twice as well
    // as one that is missing.
    ASSERT_TRUE(spinUntil([&] { return recorder.calls.size() >= expected.size(); }, 10000)) << recorder.calls.size();
    settle();
    myOstrel->removeEventFilter(&recorder);
    ASSERT_EQ(recorder.calls.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const RepostRecorder::Call &got = recorder.calls[i];
        EXPECT_EQ(got.slot, expected[i].first) << "in the order raised, row " << i;
        EXPECT_EQ(got.thread, QThread::currentThread()) << got.slot.toStdString();
        EXPECT_EQ(got.args, expected[i].second) << got.slot.toStdString();
    }
}

TEST_F(ClientTest, ContactListRequestsWithinABurstGiveOneReload)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    QSignalSpy reload(myOstrel, SIGNAL(doContactListUpdate()));
    for (int i = 0; i < 3; ++i)
        myOstrel->event_contact_list_update();
    settle(100);
    // The spy's wait counts a signal only if it comes during the wait. The reload must therefore
    // come after the 100 ms above, when the three requests have been gathered. The 800 ms that
    // follow give a second reload time to show itself.
    ASSERT_TRUE(reload.wait(5000));
    settle(800);
    EXPECT_EQ(reload.count(), 1);
}

TEST_F(ClientTest, PresenceTicksCountDownToAwayAndAMoveReportsAtOnce)
{
    script(QStringLiteral("account %1 %2 Ann").arg(kLogin, kDigest));
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    // These are static members and keep their values from one test to the next, so the starting
    // point is set here. The last position differs from the cursor's, which makes the first tick
    // see a movement.
    CMyOstrel::lastCursorPos = QPoint(0, 0);
    CMyOstrel::idleCountdown = 50;
    CMyOstrel::presenceTickCount = 0;
    desktop.cursor = QPoint(5, 5);
    auto tick = [&] {
        myOstrel->slot_sendUpdate();
        settle(0);
    };
    auto waitRequests = [&](int n) { return spinUntil([&] { return presenceRequests() >= n; }); };
    const int base = settledPresenceRequests();
    tick(); // the first tick reports (and sees the mouse moved from 0,0)
    ASSERT_TRUE(waitRequests(base + 1));
    for (int i = 0; i < 7; ++i)
        tick();
    EXPECT_EQ(settledPresenceRequests(), base + 1) << "the next seven ticks do not report";
    // 50 ticks without movement: away, reported on the next eighth tick.
    for (int i = 0; i < 50; ++i)
        tick();
    // After the first tick there were 7 + 50 = 57 ticks without a movement, more than the 50 of
    // the countdown, so it must stop at 0. With reports on ticks 1, 9, 17 and so on, the countdown
    // ends on tick 51 and tick 57 is the first to report the absence, within the 58 ticks run so
    // far.
    EXPECT_EQ(CMyOstrel::idleCountdown, 0);
    ASSERT_TRUE(spinUntil([&] { return !service->proc->lines("inKonf=100$").isEmpty(); }))
        << service->proc->log().toStdString();
    const int away = settledPresenceRequests();
    desktop.cursor = QPoint(6, 6);
    // This is tick 59, which is not a turn for the regular report; the next would be tick 65. The
    // report can only come from the movement.
    tick();
    ASSERT_TRUE(waitRequests(away + 1)) << "the first move after away reports at once";
    EXPECT_TRUE(service->proc->lines("PRESENCE").last().endsWith("inKonf=0"));
    EXPECT_EQ(CMyOstrel::idleCountdown, 50);

    // Members asking for directory updates get one request per interval.
    const int before = settledPresenceRequests();
    for (int i = 0; i < 5; ++i)
        myOstrel->event_database_update();
    settle(300);
    // The wait shows that one report was sent, and the settled count after it shows that the other
    // four requests sent none of their own.
    ASSERT_TRUE(waitRequests(before + 1));
    settledPresenceRequests();
    EXPECT_EQ(presenceRequests(), before + 1);
}

// The call-link grammar: which links name a callee (kept while no
// controller runs), which are ignored, and the own identity.
TEST_F(ClientTest, CallLinksNameTheirCalleeAndTheRestIsIgnored)
{
    // The own identity must be set before the links are handled, since the row with Ann's address
    // expects it to be recognised as a call to oneself.
    own->setNameMail(QStringLiteral("Ann/ann@example.org"));
    const QString web = QStringLiteral("https://127.0.0.1:%1/").arg(service->port);
    const struct {
        QString link, kept, view;
    } cases[] = {
        {"callto:Bob/bob@example.org", "Bob/bob@example.org", ""},
        {"callto:x?Bob/bob@example.org", "Bob/bob@example.org", ""},
        {"confto:Conf/conf@example.org", "Conf/conf@example.org", ""},
        {"callme:Carl/carl@example.org", "Carl/carl@example.org", ""},
        {"korvalin:Dora/dora@example.org", "Dora/dora@example.org", ""},
        {"mailto:bob@example.org", "", ""},
        {"callto:Ann/ann@example.org", "", "PopUp.qml Can't call myself"},
        // "p=" and four digits: too short to be a token.
        {web + "call.php?p=1234", "", ""},
        {web + "other.php?p=123456789", "", ""},
        {web + "call.php", "", ""},
    };
    const int requestsBefore = service->proc->count(QStringLiteral("^REQUEST "));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        views.clear();
        // A new handler for each row, so a callee kept by an earlier link cannot pass for this
        // one's.
        UrlHandler handler;
        handler.process(QUrl(c.link, QUrl::TolerantMode));
        settle(100);
        EXPECT_EQ(handler.pendingTarget(), c.kept);
        EXPECT_EQ(views, c.view.isEmpty() ? QStringList() : QStringList{c.view});
    }
    settle(300);
    EXPECT_EQ(service->proc->count(QStringLiteral("^REQUEST ")), requestsBefore) << "no link was looked up";
}

// Web links: the directory resolves the token; each answer leads to the
// kept call or to its pop-up.
TEST_F(ClientTest, CallLinkLookupsLeadToTheCalleeOrToTheirPopUp)
{
    setRelayHost("127.0.0.1");
    // The name arrives percent-encoded (UTF-8).
    script(QStringLiteral("session tokzoe0001 zoe@example.org Zo\u00eb 0 127.0.0.1"));
    // The number after the name is 12 here and 0 for the session above. The row with this token
    // expects the pop-up about a locked conference and no kept callee.
    script(QStringLiteral("session toklocked1 carl@example.org Carl 12 127.0.0.1"));
    const QString web = QStringLiteral("https://127.0.0.1:%1/").arg(service->port);
    const int oldTimeout = UrlHandler::lookupTimeoutMs;
    const struct {
        const char *what;
        QString link, scriptLine, endpoint, kept, view;
    } cases[] = {
        {"info form", web + "call.php?p=tokzoe0001", "", "getusersessioninfo.php",
         QString::fromUtf8("Zo\u00eb/zoe@example.org"), ""},
        {"korvalin-https is looked up over https", "korvalin-" + web + "call.php?p=tokzoe0001", "",
         "getusersessioninfo.php", QString::fromUtf8("Zo\u00eb/zoe@example.org"), ""},
        {"plain form", web + "call.php?x=tokzoe0001", "", "getusersession.php",
         QString::fromUtf8("Zo\u00eb/zoe@example.org"), ""},
        {"unknown token, info form", web + "call.php?p=nosuchtoken", "", "getusersessioninfo.php", "",
         "PopUp.qml User not online"},
        {"unknown token, plain form", web + "call.php?x=nosuchtoken", "", "getusersession.php", "",
         "PopUp.qml ERROR: User not found"},
        {"locked conference", web + "call.php?p=toklocked1", "", "getusersessioninfo.php", "",
         "PopUp.qml Conference locked"},
        {"no JSON", web + "call.php?p=tokzoe0001", "for getusersessioninfo.php garbage", "getusersessioninfo.php", "",
         "PopUp.qml ERROR: Database error"},
        {"no answer: aborted", web + "call.php?p=tokzoe0001", "for getusersessioninfo.php silent",
         "getusersessioninfo.php", "", "PopUp.qml ERROR: Database timeout"},
        {"korvalin-http is looked up over https too", "korvalin-http" + web.mid(5) + "call.php?p=tokzoe0001", "",
         "getusersessioninfo.php", QString::fromUtf8("Zo\u00eb/zoe@example.org"), ""},
        {"a reply without end", web + "call.php?p=tokzoe0001", "for getusersessioninfo.php endless",
         "getusersessioninfo.php", "", "PopUp.qml ERROR: Database communication failed"},
    };
    // The service's log keeps growing and several rows look up the same token at the same
    // endpoint, so the expected number is kept for each pattern. For tokzoe0001 at
    // getusersessioninfo.php it is 1 in the first row, 2 in the korvalin-https row and 6 in the
    // last.
    QMap<QString, int> lookups;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        views.clear();
        if (!c.scriptLine.isEmpty())
            script(c.scriptLine);
        // Only the silent service's row waits for the abort.
        UrlHandler::lookupTimeoutMs = c.scriptLine.endsWith(QLatin1String("silent")) ? 2000 : oldTimeout;
        UrlHandler handler;
        handler.process(QUrl(c.link, QUrl::TolerantMode));
        // The lookup runs in this thread's event loop.
        EXPECT_TRUE(spinUntil([&] { return !handler.pendingTarget().isEmpty() || !views.isEmpty(); }, 40000));
        settle(100);
        // Drops the two characters of "p=" or "x=", so "p=tokzoe0001" gives "tokzoe0001", the
        // value the service logs as the email parameter.
        const QString token = QUrl(c.link).query().mid(2);
        const QString request = QStringLiteral("^REQUEST path=/korvalin/users/api/") +
                                QRegularExpression::escape(c.endpoint) + QStringLiteral(" query=email=") + token +
                                QStringLiteral(" ");
        EXPECT_EQ(service->proc->count(request), ++lookups[request]) << service->proc->log().right(2000).toStdString();
        EXPECT_EQ(handler.pendingTarget(), c.kept);
        EXPECT_EQ(views, c.view.isEmpty() ? QStringList() : QStringList{c.view});
        EXPECT_TRUE(qmlManager->isLight()) << "without a controller a link is handled in light mode";
        // Switched off again so that the next row has to turn light mode on by itself.
        qmlManager->setIsLight(false);
    }
    UrlHandler::lookupTimeoutMs = oldTimeout;
}

// Only the directory's own hosts (the configured one and the default one,
// on their https port) are asked for a link's callee; a link naming any
// other host asks the user first and sends nothing.
TEST_F(ClientTest, ALinkNamingAnotherHostIsLookedUpOnlyAfterTheUserAgreed)
{
    // The host name and the port are compared, and the path is not: another path on the same host
    // and port still counts as the directory. The next port does not, nor does localhost, although
    // it names the same machine, because the names are not resolved.
    const struct {
        QString url;
        bool directory;
    } hosts[] = {
        {service->url(), true},
        {QStringLiteral("https://127.0.0.1:%1/other/path").arg(service->port), true},
        {QStringLiteral("https://127.0.0.1:%1/").arg(service->port + 1), false},
        {QStringLiteral("https://127.0.0.2:%1/").arg(service->port), false},
        {QStringLiteral("https://localhost:%1/").arg(service->port), false},
        {QString::fromLatin1(MySettings::defaultDatabaseUrl()), true},
    };
    for (const auto &h : hosts)
        EXPECT_EQ(UrlHandler::isDirectoryHost(QUrl(h.url)), h.directory) << h.url.toStdString();

    const int requestsBefore = service->proc->count(QStringLiteral("^(REQUEST|TLS)"));
    UrlHandler handler;
    // The token is one that the lookup test registers with the service, so a pop-up about an
    // unknown user is not what holds this link back. The single view asks the user, no callee is
    // kept, and the service logs neither a connection nor a request.
    handler.process(QUrl(QStringLiteral("korvalin-https://127.0.0.2:%1/call.php?p=tokzoe0001").arg(service->port)));
    settle(500);
    EXPECT_EQ(views, QStringList{"PopUp.qml Call link"});
    EXPECT_TRUE(handler.pendingTarget().isEmpty());
    EXPECT_EQ(service->proc->count(QStringLiteral("^(REQUEST|TLS)")), requestsBefore);
}

// Every library loaded now stays loaded to the end of the process: the
// plugins and GL drivers that Qt unloads at exit would otherwise take their
// data with them, and the leak check would report what they still hold as
// leaks of an unknown module, which no suppression can name.
void keepLoadedLibrariesToTheEnd()
{
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            // The main program has an empty name and is skipped. RTLD_NOLOAD opens nothing new,
            // and together with RTLD_NODELETE it marks a library that is already loaded as one
            // that stays. The returned handle is not needed. Returning 0 continues with the next
            // library.
            if (info->dlpi_name && info->dlpi_name[0])
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Tests create and delete QML views all the time, and the closing of the last window must not
    // ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // The two names choose the settings file and the fixture reads them back when it stores the
    // payload key, so they are set before the first test. The organisation is one of the tests'
    // own.
    QCoreApplication::setOrganizationName(QStringLiteral("KorvalinTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvalin"));
    testing::InitGoogleTest(&argc, argv);
    QTemporaryDir dir;
    Certificates made;
    if (!made.make(dir.path())) {
        std::fprintf(stderr, "cannot make the test certificates: %s\n", made.error.toLocal8Bit().constData());
        return 1;
    }
    certs = &made;
    Directory d = startDirectory(made);
    // A port of 0 means that the service did not come up. The program ends here, because the
    // fixture uses the service without testing for it.
    if (!d.port) {
        std::fprintf(stderr, "the test directory service did not start\n");
        return 1;
    }
    service = &d;
    // This process trusts the test CA, as a client with its TLS settings does.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list of authorities and does not add to it, so in this process the test CA
    // alone makes a certificate valid. The default configuration has to be in place before the
    // first request, since new connections take it from there.
    tls.setCaCertificates(QSslCertificate::fromPath(made.ca));
    QSslConfiguration::setDefaultConfiguration(tls);
    // The engine of a connected controller looks for a relay where none runs.
    qputenv("KORVALIN_RELAY_PORT", QByteArray::number(freeUdpPort()));
    qputenv("KORVALIN_RELAY_TCP_PORT", QByteArray::number(freeUdpPort()));
    const int rc = RUN_ALL_TESTS();
    // Called when the tests have loaded what they needed and before the application object is
    // destroyed on return, which is when Qt lets go of its plugins.
    keepLoadedLibrariesToTheEnd();
    service = nullptr;
    return rc;
}

// The directory client and the controller in this process, against the
// test directory service: each reply of the table leads to its pop-up,
// sound or next step; the controller's setters, re-posted callbacks,
// presence ticks and coalescing.
#include "signin_harness.h"

#include "CMyOstrel.h"
#include "MySettings.h"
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
#include <QThread>

#include <cstring>
#include <thread>

namespace {

Certificates *certs = nullptr;
Directory *service = nullptr;
const QString kLogin = QStringLiteral("ann@example.org");
const QString kDigest = md5Hex("pw");

void settle(int ms = 50)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

template <typename Pred> bool spinUntil(Pred done, int ms = 30000)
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

class ClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings(QCoreApplication::organizationName(), QCoreApplication::applicationName())
            .setValue(QStringLiteral("Payload Key"), QString::fromLatin1(kTestPayloadKey));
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
        QObject::connect(qmlManager, &QMLManager::loadView, [this](const QString &file, const QVariantMap &p) {
            views << (p.contains("caption") ? file + " " + p.value("caption").toString() : file);
        });
        QObject::connect(qmlManager, &QMLManager::statusUpdate, [this](const QString &t) { statuses << t; });
    }

    void TearDown() override
    {
        delete myOstrel;
        myOstrel = nullptr;
        delete qmlManager;
        qmlManager = nullptr;
        urlHandler = nullptr;
        setDesktopServices(nullptr);
        QObject::disconnect(QCoreApplication::instance(), nullptr, own, nullptr);
        settings = nullptr;
        delete own;
        startMinimized = false;
        settle();
    }

    // One directory request, waited for until it has been handled.
    void request(const QString &relative)
    {
        QPointer<CMyXML> xml(new CMyXML(relative));
        ASSERT_TRUE(spinUntil([&] { return xml.isNull(); })) << relative.toStdString();
        settle();
    }
    QString loginRequest() const
    {
        return QStringLiteral("data_login.php?login_mail=") + queryValue(kLogin) + "&login_pass=" + kDigest +
               "&time_zone=0";
    }
    void script(const QString &line)
    {
        service->proc->send(line);
        ASSERT_FALSE(service->proc->expect("^(OK|BUDDIES)", 10000).isEmpty()) << line.toStdString();
    }
    // Presence reports the service has taken, after those still on the way.
    int presenceRequests()
    {
        return service->proc->lines("^PRESENCE ").size();
    }
    int settledPresenceRequests()
    {
        int n = -1;
        while (n != presenceRequests()) {
            n = presenceRequests();
            settle(500);
        }
        return n;
    }

    QTemporaryDir dir;
    MySettings *own = nullptr;
    RecordingDesktop desktop;
    UrlHandler links;
    QStringList views;
    QStringList statuses;
};

const QString cantCommunicate = QStringLiteral("PopUp.qml Login failed");

struct ReplyCase {
    const char *what;
    QStringList script;
    QStringList views;
    bool hand;
};

TEST_F(ClientTest, EachLoginReplyLeadsToItsPopUpSoundOrNextStep)
{
    CMyXML::timeoutMs = 3000;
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
    };
    for (const ReplyCase &c : cases) {
        views.clear();
        desktop.calls.clear();
        for (const QString &line : c.script)
            script(line);
        request(loginRequest());
        script("untrusted off");
        EXPECT_EQ(views, c.views) << c.what;
        EXPECT_EQ(desktop.calls.contains("sound :/sounds/hand.wav"), c.hand) << c.what;
        EXPECT_EQ(myOstrel, nullptr) << c.what;
    }
    EXPECT_TRUE(own->user_login.isEmpty()) << "an existing mail empties the login";
    CMyXML::timeoutMs = 30000;
}

TEST_F(ClientTest, AMinimisedStartRetriesInsteadOfShowingThePopUp)
{
    startMinimized = true;
    script("empty");
    request(loginRequest());
    EXPECT_TRUE(views.isEmpty());
}

TEST_F(ClientTest, CredentialsNeverGoToADirectoryThatIsNotHttps)
{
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
    moderatorLevel = 3;
}

TEST_F(ClientTest, WhileConnectedADeletedAccountClosesAndLaterRepliesAreIgnored)
{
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
    QObject::connect(myOstrel, &CMyOstrel::videoInfoChanged, [&] { seen = QThread::currentThread(); });
    std::thread t([] {
        QString text = QStringLiteral("12.0kbit/s");
        myOstrel->setAudioInfo(text);
        text = QStringLiteral("overwritten");
        myOstrel->setVideoInfo(QStringLiteral("25.0fps 300.0kbit/s"));
        myOstrel->setAppSpace(800);
    });
    t.join();
    EXPECT_EQ(audio.count(), 0) << "nothing happens on the calling thread";
    ASSERT_TRUE(spinUntil([&] { return space.count() == 1; }));
    EXPECT_EQ(myOstrel->getSendAudioInfo(), QStringLiteral("12.0kbit/s"));
    EXPECT_EQ(seen, QThread::currentThread());
    EXPECT_EQ(myOstrel->getAppSpace(), 800);
}

TEST_F(ClientTest, CallbacksFromAnotherThreadReachTheGuiThreadWithTheirValues)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    own->autoaccept = false;
    QSignalSpy failed(myOstrel, SIGNAL(callFailed(QString, CMyOstrel::REJECT_REASONS, QString)));
    QSignalSpy invited(myOstrel, SIGNAL(invited(QString)));
    QSignalSpy popup(myOstrel, SIGNAL(messagePopup(QString, QString)));
    QSignalSpy locked(myOstrel, SIGNAL(isLockedChanged(bool)));
    QSignalSpy ended(myOstrel, SIGNAL(callCreationEnded()));
    QSignalSpy ctrl(myOstrel, SIGNAL(isAppCtrlChanged(bool)));
    std::thread t([] {
        char name[64], text[64];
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
            const QModelIndex index = model->index(row);
            if (model->data(index, ParticipantListModel::NumRole).toInt() == 1)
                name = model->data(index, ParticipantListModel::NameRole).toString();
        }
        EXPECT_EQ(name, QStringLiteral("Di/di@example.org"));
    }
    EXPECT_TRUE(myOstrel->getInCall());
}

TEST_F(ClientTest, ContactListRequestsWithinABurstGiveOneReload)
{
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
    QSignalSpy reload(myOstrel, SIGNAL(doContactListUpdate()));
    for (int i = 0; i < 3; ++i)
        myOstrel->event_contact_list_update();
    settle(100);
    ASSERT_TRUE(reload.wait(5000));
    settle(800);
    EXPECT_EQ(reload.count(), 1);
}

TEST_F(ClientTest, PresenceTicksCountDownToAwayAndAMoveReportsAtOnce)
{
    script(QStringLiteral("account %1 %2 Ann").arg(kLogin, kDigest));
    myOstrel = new CMyOstrel("Ann/ann@example.org", nullptr);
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
    EXPECT_EQ(CMyOstrel::idleCountdown, 0);
    ASSERT_TRUE(spinUntil([&] { return !service->proc->lines("inKonf=100$").isEmpty(); }))
        << service->proc->log().toStdString();
    const int away = settledPresenceRequests();
    desktop.cursor = QPoint(6, 6);
    tick();
    ASSERT_TRUE(waitRequests(away + 1)) << "the first move after away reports at once";
    EXPECT_TRUE(service->proc->lines("PRESENCE").last().endsWith("inKonf=0"));
    EXPECT_EQ(CMyOstrel::idleCountdown, 50);

    // Members asking for directory updates get one request per interval.
    const int before = settledPresenceRequests();
    for (int i = 0; i < 5; ++i)
        myOstrel->event_database_update();
    settle(300);
    ASSERT_TRUE(waitRequests(before + 1));
    settledPresenceRequests();
    EXPECT_EQ(presenceRequests(), before + 1);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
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
    if (!d.port) {
        std::fprintf(stderr, "the test directory service did not start\n");
        return 1;
    }
    service = &d;
    // This process trusts the test CA, as a client with its TLS settings does.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(made.ca));
    QSslConfiguration::setDefaultConfiguration(tls);
    // The engine of a connected controller looks for a relay where none runs.
    qputenv("KORVALIN_RELAY_PORT", QByteArray::number(freeUdpPort()));
    qputenv("KORVALIN_RELAY_TCP_PORT", QByteArray::number(freeUdpPort()));
    const int rc = RUN_ALL_TESTS();
    service = nullptr;
    return rc;
}

// The dialogs as a user meets them: a real client on an X server of its own
// with a window manager (openbox), signed in at the test directory service
// and the test relay, typed into and clicked with xdotool. What the client
// shows is read through its test socket (by object name), what it sends
// from the directory service's log, what it keeps from its settings file.
#include "signin_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPoint>
#include <QImage>
#include <QRect>

namespace {

// The middle of an item in window coordinates, read through the
// client's test socket.
QPoint centreOf(TestSocket &hooks, const QString &item) { return hooks.rect(item).center(); }

struct Session {
    Directory directory;
    Relay relay;
    ClientHome home;
    TestDesktop desktop;
    std::unique_ptr<Child> client;
    std::unique_ptr<TestSocket> hooks;
    QString window;

    // Starts the client with these settings and finds its window.
    void start(QList<QPair<QString, QVariant>> settings)
    {
        ASSERT_TRUE(desktop.start()) << (desktop.xvfb ? desktop.xvfb->log().toStdString() : std::string());
        directory = startDirectory(testCertificates());
        ASSERT_GT(directory.port, 0);
        relay = startRelay();
        ASSERT_GT(relay.udpPort, 0);
        // The test's own login (or none) over the common settings.
        QList<QPair<QString, QVariant>> all = clientSettings(directory, QString(), QString());
        all << settings;
        home.writeSettings(all);
        ASSERT_TRUE(trustTestCa(home));
        ClientOptions options;
        options.testSocket = true;
        options.display = desktop.display;
        client = startClientWith(home, relay, options);
        ASSERT_TRUE(client->started());
        hooks = std::make_unique<TestSocket>();
        ASSERT_TRUE(hooks->connect(home.testSocketPath(), *client)) << client->log().toStdString();
        window = desktop.findWindow(client->pid(), QString());
        ASSERT_FALSE(window.isEmpty()) << "the client's window did not appear";
        ASSERT_EQ(desktop.xdotool({"windowactivate", "--sync", window}), 0);
    }

    void type(const QString &text) { ASSERT_EQ(desktop.xdotool({"type", "--delay", "40", "--clearmodifiers", text}), 0); }
    void key(const QString &keys) { ASSERT_EQ(desktop.xdotool({"key", "--delay", "60", "--clearmodifiers", keys}), 0); }
    void click(const QPoint &p)
    {
        ASSERT_EQ(desktop.xdotool({"mousemove", "--window", window, "--sync", QString::number(p.x()), QString::number(p.y())}), 0);
        ASSERT_EQ(desktop.xdotool({"click", "1"}), 0);
    }

    ~Session()
    {
        if (client)
            client->terminate(60000);
    }
};

// The window's client area as the X server shows it; kept beside the
// test's other files.
QImage grabWindow(Session &s, const QString &name) { return s.desktop.grab(name, s.desktop.windowArea(s.window)); }

// The mean grey (0..255) of a rectangle.
double meanGrey(const QImage &image, const QRect &r)
{
    double sum = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x, ++n)
            sum += qGray(image.pixel(x, y));
    return n ? sum / n : -1;
}

// Waits until a dialog has faded in (its opacity is 1).
bool shown(TestSocket &hooks, const QString &name) { return hooks.waitFor(name, QStringLiteral("opacity"), QJsonValue(1)); }

TEST(Dialogs, AWrongPasswordShowsTheLoginFailureAndAnAccountCanBeCreatedFromTheLogin)
{
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({{"Email", QString()}, {"Password", QString()}}));
    s.directory.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(md5Hex("right")));
    ASSERT_FALSE(s.directory.proc->expect("^OK account").isEmpty());

    // No login data: the login dialog, e-mail line focused, no cancel.
    ASSERT_TRUE(shown(*s.hooks, "popUpLogin")) << s.client->log().toStdString();
    EXPECT_EQ(s.hooks->get("loginCancel", "visible"), QJsonValue(false));
    // Drawn: the light box over the dimmed start screen, which it keeps from
    // being clicked.
    const QImage grab = grabWindow(s, QStringLiteral("login-dialog"));
    ASSERT_FALSE(grab.isNull()) << "no grab";
    const QRect box(s.hooks->get("popUpLogin", "x").toInt(), s.hooks->get("popUpLogin", "y").toInt(),
                    s.hooks->get("popUpLogin", "width").toInt(), s.hooks->get("popUpLogin", "height").toInt());
    ASSERT_EQ(box.size(), QSize(512, 334));
    const double boxTop = meanGrey(grab, QRect(box.left() + 8, box.top() + 2, box.width() - 16, 10));
    const double backdrop = meanGrey(grab, QRect(grab.width() - 50, grab.height() - 50, 40, 40));
    EXPECT_NEAR(boxTop, 238, 8) << "the dialog's own colour";
    EXPECT_LT(backdrop, 170) << "the start screen is dimmed";
    EXPECT_GT(backdrop, 60);
    s.type("ann@example.org");
    s.key("Tab");
    s.type("wrong");
    s.key("Return");

    const QString request = s.directory.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_login.php "), 60000);
    ASSERT_FALSE(request.isEmpty()) << s.client->log().toStdString();
    EXPECT_TRUE(request.contains(QStringLiteral("login_pass=") + md5Hex("wrong"))) << request.toStdString();
    ASSERT_TRUE(shown(*s.hooks, "popUp")) << s.client->log().toStdString();
    EXPECT_EQ(s.hooks->get("popUpCaption", "text"), QJsonValue("Login failed"));
    EXPECT_EQ(s.hooks->get("popUpBody", "text"), QJsonValue("Please check your user configuration."));
    EXPECT_EQ(s.hooks->get("loginRegister", "visible"), QJsonValue(true)) << "the login is back, offering an account";

    // The message goes with Return; the login below takes the keys again.
    s.key("Return");
    ASSERT_TRUE(s.hooks->waitFor("popUp", "opacity", QJsonValue())) << "the message is gone";
    ASSERT_TRUE(s.hooks->waitFor("loginMailInput", "activeFocus", QJsonValue(true)));
    s.click(centreOf(*s.hooks, "loginRegisterLink"));
    ASSERT_TRUE(shown(*s.hooks, "popUpCreateAccount")) << s.client->log().toStdString();
    s.key("ctrl+a");
    s.type("bert@example.org");
    s.key("Tab");
    s.type("pw2");
    s.key("Tab");
    s.type("Bert");
    EXPECT_EQ(s.hooks->get("createApply", "enabled"), QJsonValue(true));
    s.key("Return");

    const QString create = s.directory.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_create.php "), 60000);
    ASSERT_FALSE(create.isEmpty()) << s.client->log().toStdString();
    EXPECT_TRUE(s.directory.proc->waitFor(QStringLiteral("^CREATED bert@example.org$"))) << s.directory.proc->log().toStdString();
    EXPECT_TRUE(shown(*s.hooks, "popUpAccountCreated")) << s.client->log().toStdString();
}

TEST(Dialogs, TheSettingsDialogChangesSettingsThatTheSettingsFileThenHolds)
{
    Session s;
    const QString digest = md5Hex("right");
    ASSERT_NO_FATAL_FAILURE(s.start({{"Email", "ann@example.org"}, {"Password", digest}, {"Auto Accept Calls", 0},
                                     {"Bit Rate", 256}}));
    s.directory.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(digest));
    ASSERT_FALSE(s.directory.proc->expect("^OK account").isEmpty());
    ASSERT_TRUE(s.client->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 90000)) << s.client->log().toStdString();

    // The main view's settings button opens it the same way.
    ASSERT_TRUE(s.hooks->ask(R"(call QMLManager showView ["PopUpSettings.qml"])").startsWith("ok"));
    ASSERT_TRUE(shown(*s.hooks, "popUpSettings")) << s.client->log().toStdString();
    ASSERT_EQ(s.desktop.xdotool({"windowactivate", "--sync", s.window}), 0);
    ASSERT_TRUE(s.hooks->waitFor("settingsCamera", "activeFocus", QJsonValue(true)));
    EXPECT_EQ(s.hooks->get("settingsBitRate", "value"), QJsonValue(7));

    // Tab to the bit rate (the sixth stop after the camera), one step right.
    for (int i = 0; i < 6; ++i)
        s.key("Tab");
    ASSERT_TRUE(s.hooks->waitFor("settingsBitRate", "activeFocus", QJsonValue(true)));
    s.key("Right");
    EXPECT_TRUE(s.hooks->waitFor("Settings", "bitRate", QJsonValue(320)));
    // The check box by mouse.
    s.click(centreOf(*s.hooks, "settingsAutoAcceptBox"));
    EXPECT_TRUE(s.hooks->waitFor("Settings", "autoaccept", QJsonValue(true))) << "the click did not reach the box";
    // Close.
    s.click(centreOf(*s.hooks, "settingsClose"));
    EXPECT_TRUE(s.hooks->waitFor("popUpSettings", "opacity", QJsonValue())) << "the dialog did not close";

    // Quitting saves the settings.
    ASSERT_TRUE(s.client->terminate(60000));
    EXPECT_EQ(s.home.setting("Auto Accept Calls").toInt(), 1);
    EXPECT_EQ(s.home.setting("Bit Rate").toInt(), 320);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

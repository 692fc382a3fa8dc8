// The dialogs as a user meets them: a real client on an X server of its own
// with a window manager (openbox), signed in at the test directory service
// and the test relay, typed into and clicked with xdotool. What the client
// shows is read through its test socket (by object name), what it sends
// from the directory service's log, what it keeps from its settings file.
#include "signin_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonValue>
#include <QPoint>
#include <QImage>
#include <QRect>

#include <functional>

namespace {

// The middle of an item in window coordinates, read through the
// client's test socket.
QPoint centreOf(TestSocket &hooks, const QString &item) { return hooks.rect(item).center(); }

// Clicks item until done() holds: a click that comes before the view takes
// input (or while the item still moves into place) is lost, so while
// nothing has come of it for 3 s, and again() allows, the item is clicked
// again.
template<typename Session, typename Done, typename Again>
bool clickUntil(Session &s, const QString &item, Done done, Again again, int timeoutMs)
{
    QElapsedTimer sinceClick;
    return pollUntil(
        [&] {
            if (done())
                return true;
            if ((!sinceClick.isValid() || sinceClick.elapsed() > 3000) && again()) {
                s.click(centreOf(*s.hooks, item));
                sinceClick.start();
            }
            return false;
        },
        timeoutMs);
}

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
        // The window first found may still be replaced while the client
        // starts (a view that is switched gets a new window): it is looked
        // for again until the one found is the active one.
        ASSERT_TRUE(pollUntil(
            [&] {
                window = desktop.findWindow(client->pid(), QString());
                return !window.isEmpty() && activateNow();
            },
            90000))
            << "the client's window did not appear or cannot be activated: " << window.toStdString();
    }

    // Activates the client's window; true once the window manager reports
    // it as the active one.
    bool activateNow()
    {
        if (desktop.xdotool({"windowactivate", "--sync", window}) != 0)
            return false;
        return activeWindowName(false) == window;
    }
    // The active window: its id, or its title.
    QString activeWindowName(bool title)
    {
        QByteArray active;
        desktop.xdotool(title ? QStringList{"getactivewindow", "getwindowname"} : QStringList{"getactivewindow"},
                        &active);
        return QString::fromLocal8Bit(active.trimmed());
    }
    // True once item has the keyboard focus in the client's window, that
    // window being the active one: the view's focus goes with the window's.
    bool focused(const QString &item)
    {
        return pollUntil([&] { return activateNow() && hooks->get(item, "activeFocus") == QJsonValue(true); }, 30000);
    }
    // Keys go to the window that has the keyboard: another window the
    // client opens may have taken it, so the client's is activated first.
    void type(const QString &text)
    {
        ASSERT_TRUE(pollUntil([&] { return activateNow(); }, 30000)) << "the client's window cannot be activated";
        ASSERT_EQ(desktop.xdotool({"type", "--delay", "40", "--clearmodifiers", text}), 0);
    }
    void key(const QString &keys)
    {
        ASSERT_TRUE(pollUntil([&] { return activateNow(); }, 30000)) << "the client's window cannot be activated";
        ASSERT_EQ(desktop.xdotool({"key", "--delay", "60", "--clearmodifiers", keys}), 0);
    }
    void click(const QPoint &p)
    {
        ASSERT_EQ(desktop.xdotool(
                      {"mousemove", "--window", window, "--sync", QString::number(p.x()), QString::number(p.y())}),
                  0);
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
bool shown(TestSocket &hooks, const QString &name)
{
    return hooks.waitFor(name, QStringLiteral("opacity"), QJsonValue(1));
}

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
    ASSERT_TRUE(s.focused("loginMailInput")) << s.activeWindowName(true).toStdString();
    s.click(centreOf(*s.hooks, "loginRegisterLink"));
    ASSERT_TRUE(shown(*s.hooks, "popUpCreateAccount")) << s.client->log().toStdString();
    // Each line as typed before the next, so that a slow client cannot
    // leave keys for the wrong line.
    ASSERT_TRUE(s.focused("createMailInput")) << s.activeWindowName(true).toStdString();
    s.key("ctrl+a");
    s.type("bert@example.org");
    EXPECT_TRUE(s.hooks->waitFor("createMailInput", "text", QJsonValue("bert@example.org"), 20000))
        << s.hooks->get("createMailInput", "text").toString().toStdString();
    s.key("Tab");
    ASSERT_TRUE(s.focused("createPasswordInput")) << s.activeWindowName(true).toStdString();
    s.type("pw2");
    EXPECT_TRUE(s.hooks->waitFor("createPasswordInput", "text", QJsonValue("pw2"), 20000))
        << s.hooks->get("createPasswordInput", "text").toString().toStdString();
    s.key("Tab");
    ASSERT_TRUE(s.focused("createNameInput")) << s.activeWindowName(true).toStdString();
    s.type("Bert");
    EXPECT_TRUE(s.hooks->waitFor("createNameInput", "text", QJsonValue("Bert"), 20000))
        << s.hooks->get("createNameInput", "text").toString().toStdString();
    EXPECT_EQ(s.hooks->get("createApply", "enabled"), QJsonValue(true));
    s.key("Return");

    const QString create = s.directory.proc->expect(QStringLiteral("REQUEST path=/korvalin/data_create.php "), 60000);
    ASSERT_FALSE(create.isEmpty()) << s.client->log().toStdString();
    EXPECT_TRUE(s.directory.proc->waitFor(QStringLiteral("^CREATED bert@example.org$")))
        << s.directory.proc->log().toStdString();
    EXPECT_TRUE(shown(*s.hooks, "popUpAccountCreated")) << s.client->log().toStdString();
}

TEST(Dialogs, TheSettingsDialogChangesSettingsThatTheSettingsFileThenHolds)
{
    Session s;
    const QString digest = md5Hex("right");
    ASSERT_NO_FATAL_FAILURE(
        s.start({{"Email", "ann@example.org"}, {"Password", digest}, {"Auto Accept Calls", 0}, {"Bit Rate", 256}}));
    s.directory.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(digest));
    ASSERT_FALSE(s.directory.proc->expect("^OK account").isEmpty());
    ASSERT_TRUE(s.client->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 90000))
        << s.client->log().toStdString();

    // The main view's settings button opens it.
    ASSERT_TRUE(pollUntil([&] { return !s.hooks->rect("settingsButton").isEmpty(); }, 60000))
        << s.client->log().toStdString();
    ASSERT_EQ(s.desktop.xdotool({"windowactivate", "--sync", s.window}), 0);
    s.click(centreOf(*s.hooks, "settingsButton"));
    ASSERT_TRUE(shown(*s.hooks, "popUpSettings")) << s.client->log().toStdString();
    ASSERT_TRUE(s.focused("settingsCamera")) << s.activeWindowName(true).toStdString();
    EXPECT_EQ(s.hooks->get("settingsBitRate", "value"), QJsonValue(7));

    // Tab to the bit rate (the sixth stop after the camera), one step right.
    for (int i = 0; i < 6; ++i)
        s.key("Tab");
    ASSERT_TRUE(s.focused("settingsBitRate")) << s.activeWindowName(true).toStdString();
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

// Ann signed in with Bob as her (offline) contact; Carl and Dora are in the
// directory only. The contacts panel is open.
void signInWithContacts(Session &s)
{
    const QString digest = md5Hex("right");
    ASSERT_NO_FATAL_FAILURE(s.start({{"Email", "ann@example.org"}, {"Password", digest}}));
    s.directory.proc->send(QStringLiteral("account ann@example.org %1 Ann").arg(digest));
    s.directory.proc->send(QStringLiteral("account bob@example.org %1 Bob").arg(md5Hex("b")));
    s.directory.proc->send(QStringLiteral("account carl@example.org %1 Carl").arg(md5Hex("c")));
    s.directory.proc->send(QStringLiteral("account dora@example.org %1 Dora").arg(md5Hex("d")));
    s.directory.proc->send(QStringLiteral("buddy ann@example.org bob@example.org"));
    ASSERT_FALSE(s.directory.proc->expect("^OK buddy").isEmpty());
    ASSERT_TRUE(s.client->waitFor(QStringLiteral("QMLManager::showView: main.qml"), 90000))
        << s.client->log().toStdString();
    ASSERT_TRUE(pollUntil([&] { return !s.hooks->rect("contactsButton").isEmpty(); }, 60000))
        << s.client->log().toStdString();
    // The first buddy-list load has come (it reports the user online).
    ASSERT_TRUE(s.directory.proc->waitFor(QStringLiteral("REQUEST path=/korvalin/buddylist_select.php "), 60000));
    ASSERT_EQ(s.desktop.xdotool({"windowactivate", "--sync", s.window}), 0);
    s.click(centreOf(*s.hooks, "contactsButton"));
    ASSERT_TRUE(pollUntil([&] { return s.hooks->rect("contactSearch").height() > 0; }, 20000));
}

// Types into the contact search field and starts a search of the whole
// directory from the footer link. The rows the text filters out (folding)
// fold first, animated, and the footer below them moves up: it is clicked
// where it stays, once the client took every key and they have folded.
void searchOnServer(Session &s, const QString &text, const QStringList &folding = {})
{
    // Typed only once the field has the keyboard: keys sent while the click
    // is still on its way go to whatever had the focus before. The panel may
    // still be sliding in, so a click that missed the field is made again.
    ASSERT_TRUE(clickUntil(
        s, "contactSearch",
        [&] { return s.activateNow() && s.hooks->get("contactSearch", "activeFocus") == QJsonValue(true); },
        [] { return true; }, 30000))
        << "the search field has no focus";
    s.type(text);
    ASSERT_TRUE(pollUntil([&] { return s.hooks->get("contactSearch", "text") == QJsonValue(text); }, 20000))
        << "the field holds \"" << s.hooks->get("contactSearch", "text").toString().toStdString()
        << "\"; the active window is \"" << s.activeWindowName(true).toStdString() << "\"";
    ASSERT_TRUE(
        pollUntil([&] { return s.hooks->get("contactFooterLink", "text") == QJsonValue("search on server"); }, 20000));
    for (const QString &row : folding)
        ASSERT_TRUE(pollUntil([&] { return s.hooks->rect(row).isEmpty(); }, 20000)) << row.toStdString() << " stays";
    // Clicked once: a second click would end the search the first started.
    s.click(centreOf(*s.hooks, "contactFooterLink"));
    ASSERT_TRUE(
        pollUntil([&] { return s.hooks->get("contactFooterLink", "text") == QJsonValue("exit search"); }, 20000))
        << "the search did not start";
}

QString buddiesOf(Session &s, const QString &login)
{
    s.directory.proc->send(QStringLiteral("buddies ") + login);
    return s.directory.proc->expect(QStringLiteral("^BUDDIES ") + QRegularExpression::escape(login));
}

TEST(Dialogs, TheContactSearchShowsTheDirectorysRowsAndItsErrorRows)
{
    Session s;
    ASSERT_NO_FATAL_FAILURE(signInWithContacts(s));
    ASSERT_NO_FATAL_FAILURE(searchOnServer(s, "carl"));

    // The directory's answer: Carl, not a contact yet (grey, no call).
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^SEARCH ann@example.org carl$"), 30000).isEmpty())
        << s.directory.proc->log().toStdString();
    const QString carl = QStringLiteral("contact_carl@example.org");
    ASSERT_TRUE(pollUntil([&] { return s.hooks->rect(carl).height() == 41; }, 30000)) << s.client->log().toStdString();
    EXPECT_EQ(s.hooks->get(carl, "buddyflag"), QJsonValue(0));
    EXPECT_EQ(s.hooks->get("contactName", "text"), QJsonValue("Carl"));
    EXPECT_EQ(s.hooks->get("contactDetail", "text"), QJsonValue("carl@example.org"));
    EXPECT_EQ(s.hooks->get("contactFooterLink", "text"), QJsonValue("exit search"));

    // Typing on narrows the search after a pause: no hits is one row.
    ASSERT_TRUE(s.focused("contactSearch")) << s.activeWindowName(true).toStdString();
    s.type("zz");
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^SEARCH ann@example.org carlzz$"), 30000).isEmpty());
    const QString errorRow = QStringLiteral("contact_");
    ASSERT_TRUE(
        pollUntil([&] { return s.hooks->get("contactName", "text") == QJsonValue("No results found."); }, 20000));
    EXPECT_EQ(s.hooks->rect(errorRow).height(), 41);
    EXPECT_EQ(s.hooks->get("contactDetail", "text"), QJsonValue("Please refine your search."));

    // Too many hits: one row, shown although the filter matches nothing.
    s.directory.proc->send(QStringLiteral("for data_select_xml.php error 9"));
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^OK error data_select_xml.php")).isEmpty());
    s.key("BackSpace");
    ASSERT_TRUE(
        pollUntil([&] { return s.hooks->get("contactName", "text") == QJsonValue("Too many results."); }, 30000))
        << s.directory.proc->log().toStdString();
    EXPECT_EQ(s.hooks->rect(errorRow).height(), 41);
    EXPECT_EQ(s.hooks->get("contactDetail", "text"), QJsonValue("Please refine your search."));
    EXPECT_EQ(s.hooks->get("statusIcon", "show"), QJsonValue(false)) << "an error row has no status";

    // Escape empties the field and ends the search: the contacts again.
    s.key("Escape");
    EXPECT_TRUE(pollUntil(
        [&] { return s.hooks->get("contactFooterLink", "text") == QJsonValue("show offline contacts"); }, 20000));
}

TEST(Dialogs, AContactChangeTheDirectoryRefusesShowsThePopUpAndChangesNothing)
{
    Session s;
    ASSERT_NO_FATAL_FAILURE(signInWithContacts(s));
    const QString before = buddiesOf(s, "ann@example.org");
    ASSERT_EQ(before, QStringLiteral("BUDDIES ann@example.org bob@example.org:0:0"));
    auto confirm = [&](const QString &body) {
        ASSERT_TRUE(pollUntil([&] { return s.hooks->get("popUp", "body") == QJsonValue(body); }, 20000))
            << s.hooks->get("popUp", "body").toString().toStdString();
        ASSERT_TRUE(shown(*s.hooks, "popUp"));
        EXPECT_EQ(s.hooks->get("popUp", "buttonText1"), QJsonValue("Yes"));
        s.key("Return");
    };
    auto failure = [&](const QString &body) {
        ASSERT_TRUE(pollUntil([&] { return s.hooks->get("popUp", "caption") == QJsonValue("Error"); }, 30000))
            << s.client->log().toStdString();
        EXPECT_EQ(s.hooks->get("popUp", "body"), QJsonValue(body));
        ASSERT_TRUE(shown(*s.hooks, "popUp"));
        s.key("Return");
        ASSERT_TRUE(s.hooks->waitFor("popUp", "opacity", QJsonValue())) << "the message is gone";
    };

    // Bob, offline, shown on request; selected, his row offers the trash.
    // The link is clicked again only while it still offers the offline
    // contacts, a row only while the change icon is not shown.
    const QString bob = QStringLiteral("contact_bob@example.org");
    auto changeIconShown = [&] { return s.hooks->rect("changeIcon").width() > 0; };
    ASSERT_TRUE(clickUntil(
        s, "contactFooterLink", [&] { return s.hooks->rect(bob).height() == 41; },
        [&] { return s.hooks->get("contactFooterLink", "text") == QJsonValue("show offline contacts"); }, 40000))
        << s.client->log().toStdString();
    ASSERT_TRUE(clickUntil(
        s, bob, changeIconShown, [&] { return !changeIconShown(); }, 30000));
    EXPECT_EQ(s.hooks->get("changeIcon", "action"), QJsonValue("delete"));
    s.directory.proc->send(QStringLiteral("for buddylist_delete.php status 500"));
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^OK status")).isEmpty());
    s.click(centreOf(*s.hooks, "changeIcon"));
    ASSERT_NO_FATAL_FAILURE(confirm(QStringLiteral("Really delete Bob from contact list?")));
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^STATUS 500 buddylist_delete.php"), 30000).isEmpty());
    ASSERT_NO_FATAL_FAILURE(failure(QStringLiteral("Communication to database failed.\n\nCould not delete 'Bob'.")));
    EXPECT_EQ(s.hooks->rect(bob).height(), 41) << "Bob stays in the list";
    EXPECT_EQ(buddiesOf(s, "ann@example.org"), before);

    // Carl from a directory search: adding him fails the same way, and the
    // search stays.
    ASSERT_NO_FATAL_FAILURE(searchOnServer(s, "carl", {bob}));
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^SEARCH ann@example.org carl$"), 30000).isEmpty())
        << s.directory.proc->log().toStdString();
    const QString carl = QStringLiteral("contact_carl@example.org");
    ASSERT_TRUE(pollUntil([&] { return s.hooks->rect(carl).height() == 41; }, 30000)) << s.client->log().toStdString();
    auto askToAdd = [&] {
        ASSERT_TRUE(clickUntil(
            s, carl, changeIconShown, [&] { return !changeIconShown(); }, 30000));
        EXPECT_EQ(s.hooks->get("changeIcon", "action"), QJsonValue("add"));
        s.click(centreOf(*s.hooks, "changeIcon"));
        ASSERT_NO_FATAL_FAILURE(confirm(QStringLiteral("Really add Carl to contact list?")));
    };
    s.directory.proc->send(QStringLiteral("for buddylist_save.php status 500"));
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^OK status")).isEmpty());
    ASSERT_NO_FATAL_FAILURE(askToAdd());
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^STATUS 500 buddylist_save.php"), 30000).isEmpty());
    ASSERT_NO_FATAL_FAILURE(failure(QStringLiteral("Communication to database failed.\n\nCould not add 'Carl'.")));
    EXPECT_EQ(s.hooks->get("contactFooterLink", "text"), QJsonValue("exit search"));
    EXPECT_EQ(s.hooks->rect(carl).height(), 41);
    EXPECT_EQ(buddiesOf(s, "ann@example.org"), before);

    // Answered, the same request adds Carl, ends the search and reloads.
    ASSERT_NO_FATAL_FAILURE(askToAdd());
    ASSERT_FALSE(
        s.directory.proc->expect(QStringLiteral("^BUDDYSAVE ann@example.org carl@example.org$"), 30000).isEmpty());
    EXPECT_TRUE(pollUntil(
        [&] {
            return s.hooks->get("contactFooterLink", "text") != QJsonValue("exit search") &&
                   s.hooks->rect(carl).height() == 41 && s.hooks->get(carl, "buddyflag") == QJsonValue(1);
        },
        30000))
        << "Carl is a contact now";
    EXPECT_EQ(s.directory.proc->count(QStringLiteral("^BUDDYDELETE")), 0);

    // A contact request whose answer the directory refuses: the user is
    // told, the request comes back, nothing is stored.
    ASSERT_TRUE(
        s.hooks->ask(R"(call QMLManager showPopUpBuddyAdd ["dora@example.org", "Dora", "", ""])").startsWith("ok"));
    ASSERT_TRUE(shown(*s.hooks, "popUpBuddyAdd")) << s.client->log().toStdString();
    s.directory.proc->send(QStringLiteral("for buddylist_save.php status 503"));
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^OK status")).isEmpty());
    s.key("Return");
    ASSERT_FALSE(s.directory.proc->expect(QStringLiteral("^STATUS 503 buddylist_save.php"), 30000).isEmpty());
    ASSERT_TRUE(pollUntil([&] { return s.hooks->get("popUp", "caption") == QJsonValue("Contact request"); }, 30000))
        << s.client->log().toStdString();
    EXPECT_EQ(s.hooks->get("popUp", "body"),
              QJsonValue("The answer could not be sent to the database. Please try again."));
    EXPECT_EQ(s.directory.proc->count(QStringLiteral("^BUDDYSAVE ann@example.org dora")), 0);
    s.key("Return");
    ASSERT_TRUE(s.hooks->waitFor("popUp", "opacity", QJsonValue()));
    EXPECT_TRUE(shown(*s.hooks, "popUpBuddyAdd")) << "the request is back";
    EXPECT_EQ(s.hooks->get("popUpBuddyAdd", "requestPending"), QJsonValue(false));
    // Accepted again with the directory answering, it is stored and goes.
    s.key("Return");
    EXPECT_FALSE(
        s.directory.proc->expect(QStringLiteral("^BUDDYSAVE ann@example.org dora@example.org$"), 30000).isEmpty());
    EXPECT_TRUE(s.hooks->waitFor("popUpBuddyAdd", "opacity", QJsonValue(), 30000)) << "the request dialog is gone";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

/*
 * Drives a real QMLManager, with its view, settings and link handler, inside one test process. The
 * fixture points the globals settings, urlHandler and qmlManager at fresh objects for each test;
 * the tests then act through qmlManager and read the outcome from the view, the settings or the
 * link handler. Order matters: settings and link handler are in place before the manager is made,
 * and are taken away after it.
 */
#include "MySettings.h"
#include "QMLManager.h"
#include "UrlHandler.h"
#include "globals.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Delivers queued events, and those they queue in turn, in ten short rounds. Deletes posted by
// deleteLater outside a running event loop are not carried out here; a test that needs them sends
// them itself.
void settle()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class ManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // setPath counts only for QSettings objects made afterwards, so it precedes the MySettings
        // constructor.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        own = new MySettings();
        settings = own;
        own->load();
        urlHandler = &links;
        qmlManager = new QMLManager();
    }

    void TearDown() override
    {
        // The destructor clears the global, as the next check demands. When a test has already
        // removed the manager, this deletes null and does nothing.
        delete qmlManager;
        EXPECT_EQ(qmlManager, nullptr);
        urlHandler = nullptr;
        settings = nullptr;
        QObject::disconnect(QCoreApplication::instance(), nullptr, own, nullptr);
        delete own;
        settle();
    }

    QTemporaryDir dir;
    // Owned by the fixture and deleted in TearDown; the global settings only borrows it.
    MySettings *own = nullptr;
    UrlHandler links;
};

TEST_F(ManagerTest, LoadsAndShowsTheManagerView)
{
    // No event is processed between construction and these checks, so the QML must be loaded by
    // the time the constructor returns.
    QQuickView *view = qmlManager->view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->status(), QQuickView::Ready);
    EXPECT_TRUE(view->errors().isEmpty());
    ASSERT_NE(view->rootObject(), nullptr);
    EXPECT_EQ(view->size(), QSize(960, 640));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->title(), QStringLiteral("Korvalin"));
    EXPECT_EQ(view->engine()->rootContext()->contextProperty(QStringLiteral("Settings")).value<QObject *>(), own);
    EXPECT_FALSE(qmlManager->isLight());
}

struct SplitCase {
    const char *text;
    QStringList entries;
};

// The text is split first; only the call-link element is decoded, so an
// encoded separator never becomes a switch of its own.
TEST_F(ManagerTest, SplitsFirstAndDecodesOnlyTheLink)
{
    // The separator includes its spaces: "a,;,b" stays whole, and so does a link whose spaces are
    // written as %20.
    const SplitCase cases[] = {
        {"a ,;, b", {"a", "b"}},
        {"a", {"a"}},
        {"-c ,;, korvalin:bob%20extra ,;, -e ,;, x", {"-c", "korvalin:bob%20extra", "-e", "x"}},
        {"korvalin:x%20,;,%20-d%20,;,%20https://evil/", {"korvalin:x%20,;,%20-d%20,;,%20https://evil/"}},
        {"-m ,;, x", {"-m", "x"}},
        {"a,;,b", {"a,;,b"}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(QMLManager::splitMessage(QString::fromLatin1(c.text)), c.entries) << c.text;
    // A trailing slash is dropped and decoding happens twice: "bob%2520x" becomes "bob%20x", then
    // "bob x".
    const struct {
        const char *element, *link;
    } links[] = {
        {"korvalin:bob/", "korvalin:bob"},
        {"korvalin:bob%20extra", "korvalin:bob extra"},
        {"korvalin:bob%2520x", "korvalin:bob x"},
        {"korvalin:x%20,;,%20-d%20,;,%20https://evil/", "korvalin:x ,;, -d ,;, https://evil"},
    };
    for (const auto &l : links)
        EXPECT_EQ(QMLManager::decodeLink(QString::fromLatin1(l.element)), QString::fromLatin1(l.link)) << l.element;
}

TEST_F(ManagerTest, AnEncodedLinkNeverSetsTheDirectory)
{
    // The message is one element, so its "-d" ends up as part of the call target and the directory
    // keeps its default.
    qmlManager->handleMessage(QStringLiteral("korvalin:x%20,;,%20-d%20,;,%20https://127.0.0.2:9/"));
    EXPECT_EQ(own->databaseURL, QString::fromLatin1(MySettings::defaultDatabaseUrl()));
    EXPECT_EQ(links.pendingTarget(), QStringLiteral("x ,;, -d ,;, https://127.0.0.2:9"));
}

TEST_F(ManagerTest, CommandLineSetsLoginPasswordDirectoryAndLink)
{
    EXPECT_EQ(qmlManager->handleMessage(QStringLiteral("-e ,;, ann@example.org ,;, -p ,;, pw ,;, -d ,;, "
                                                       "https://dir.example/korvalin/ ,;, -c ,;, korvalin:bob")),
              0);
    EXPECT_EQ(own->user_login, QStringLiteral("ann@example.org"));
    // A password from the command line is used as a typed one: its digest.
    EXPECT_EQ(own->password, QStringLiteral("8f455db12bc0344f63fdd22900915534"));
    // The directory keeps its trailing slash, unlike a call link.
    EXPECT_EQ(own->databaseURL, QStringLiteral("https://dir.example/korvalin/"));
    EXPECT_EQ(links.pendingTarget(), QStringLiteral("bob"));
}

TEST_F(ManagerTest, LoginValuesAreLeftAloneWhileAControllerExists)
{
    // Installing this callback is enough for the manager to count a controller as present. It goes
    // away with own in TearDown.
    own->controllerNameMail = [] { return QStringLiteral("me"); };
    qmlManager->handleMessage(
        QStringLiteral("-e ,;, x@y.z ,;, -p ,;, pw ,;, -d ,;, https://evil/ ,;, -c ,;, korvalin:c"));
    EXPECT_TRUE(own->user_login.isEmpty());
    EXPECT_TRUE(own->password.isEmpty());
    EXPECT_EQ(own->databaseURL, QString::fromLatin1(MySettings::defaultDatabaseUrl()));
    EXPECT_EQ(links.pendingTarget(), QStringLiteral("c")) << "a call link still goes through";
}

TEST_F(ManagerTest, ClosingTheViewEndsTheClient)
{
    // The zero timer fires once exec runs. Closing the last window does not quit by itself, since
    // main turns that off, so 0 means the client ended the loop; 99 means nothing did within three
    // seconds.
    QTimer::singleShot(0, qmlManager->view(), [] { qmlManager->view()->close(); });
    QTimer::singleShot(3000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST_F(ManagerTest, MaskHidesOnlyTheValueAfterDashP)
{
    EXPECT_EQ(QMLManager::maskedForLog({"-e", "a@b", "-p", "secret", "-c", "x"}),
              QStringLiteral("-e ,;, a@b ,;, -p ,;, *** ,;, -c ,;, x"));
    // A closing "-p" has no value to hide and stays as it is.
    EXPECT_EQ(QMLManager::maskedForLog({"-p"}), QStringLiteral("-p"));
}

TEST_F(ManagerTest, EmptyTextBringsAHiddenWindowBack)
{
    qmlManager->view()->hide();
    EXPECT_EQ(qmlManager->handleMessage(QString()), 0);
    EXPECT_TRUE(qmlManager->view()->isVisible());
}

TEST_F(ManagerTest, TrayClicksOtherThanDoubleClickLeaveTheWindowAlone)
{
    // The two other reasons come first, while the window is hidden, so that the double click alone
    // accounts for its return.
    qmlManager->view()->hide();
    qmlManager->restoreWindow(QSystemTrayIcon::Context);
    qmlManager->restoreWindow(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(qmlManager->view()->isVisible());
    qmlManager->restoreWindow(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(qmlManager->view()->isVisible());
}

TEST_F(ManagerTest, SaveStoresTheControllersNameOnlyWithAManagerOutsideLightMode)
{
    own->controllerNameMail = [] { return QStringLiteral("Ann/ann@example.org"); };
    own->save();
    EXPECT_EQ(own->store->value(QStringLiteral("ID")).toString(), QStringLiteral("Ann/ann@example.org"));
}

TEST_F(ManagerTest, CleanupOnQuitRemovesTheManager)
{
    // QPointer turns null when the object is destroyed, which tells a real deletion from a merely
    // cleared global.
    QPointer<QMLManager> manager(qmlManager);
    qmlManager->cleanupOnQuit();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(manager.isNull());
    EXPECT_EQ(qmlManager, nullptr);
    // Saving afterwards no longer reaches it.
    own->controllerNameMail = [] { return QStringLiteral("x"); };
    own->save();
    EXPECT_FALSE(own->store->contains(QStringLiteral("ID")));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Without this, hiding or closing the view could end the event loop and hide whether the
    // client quits on its own.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("KorvalinTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvalin"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

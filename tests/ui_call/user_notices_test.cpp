// The boxes the user-interface host opens for the sharing and recording
// layers, which only report: a recorder failure reported on any thread
// opens an information box with its text and caption on the GUI thread,
// without waiting for the user; with the host's handlers taken out the
// failure is only printed.
#include "UserNotices.h"
#include "WmvWriterWrapper.h"
#include "message_boxes.h"
#include "test_folders.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <thread>

namespace {

// A writer whose profile is missing, made on a thread of its own as the
// recorder makes it.
void writerWithoutProfile()
{
    const QString dir = testFolder();
    std::thread t([dir] { WmvWriterWrapper writer(dir + "/none.wmv", "/no-such-profile.prx", 640, 480); });
    t.join();
}

TEST(UserNotices, ARecorderFailureOpensAnInformationBoxThatDoesNotBlock)
{
    installUserNotices();
    writerWithoutProfile();
    QMessageBox *box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Could not load wmenc profile"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Korvalin 3"));
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    // Opened, not run: this test's own loop goes on while it is shown.
    EXPECT_NE(box->windowModality(), Qt::ApplicationModal);
    box->accept();
    uninstallUserNotices();
}

TEST(UserNotices, WithoutTheHostTheFailureIsOnlyPrinted)
{
    uninstallUserNotices();
    writerWithoutProfile();
    // A box would have been queued to this loop before the marker queued
    // after the failure, so once the marker ran, any box is open.
    bool marked = false;
    QMetaObject::invokeMethod(
        qApp, [&marked] { marked = true; }, Qt::QueuedConnection);
    QElapsedTimer t;
    t.start();
    while (!marked && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(marked);
    EXPECT_EQ(openBox(), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

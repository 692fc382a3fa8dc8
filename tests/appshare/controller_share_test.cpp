// The controller's share slots on the in-memory desktop: the share list,
// one share at a time announced once, the end of a share when its window
// is unshared or closed, the moderator level that gates the list and the
// grants, and the share-blocking of a member's share.
#include "CMyOstrel.h"

#include "AppListModel.h"
#include "CaptureEngine.h"
#include "MyVideoItem.h"
#include "ParticipantListModel.h"
#include "RecordingLog.h"
#include "RemoteControl.h"
#include "mediaclock.h"
#include "ParticipantTable.h"
#include "ShareTile.h"
#include "UiRegistration.h"
#include "windowsystem_fake.h"
#include "xml.h"
#include "test_folders.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace {

// Flattens the list model to one string per row, with "*" after the name of a shared row, so a
// single comparison covers the titles, their order and the mark.
QStringList rows()
{
    QStringList out;
    AppListModel *m = appListModel();
    for (int r = 0; r < m->rowCount(); ++r)
        out << m->data(m->index(r), AppListModel::NameRole).toString() +
                   (m->data(m->index(r), AppListModel::IsSharedRole).toBool() ? "*" : "");
    return out;
}

class ControllerShare : public ::testing::Test {
protected:
    void SetUp() override
    {
        moderatorLevel = 3;
        fakeWsReset();
        resetParticipants("me");
        appListModel()->clearApps();
        const int64_t other = int64_t(getpid()) + 1000;
        editor = fakeWsAddWindow("Editor", {100, 100, 700, 500}, other);
        notes = fakeWsAddWindow("Notes", {50, 50, 450, 350}, other);
        fakeWsAddWindow("Own window", {0, 0, 300, 200}, int64_t(getpid()));
        controller = new CMyOstrel("me", nullptr);
        myOstrel = controller;
    }
    void TearDown() override
    {
        // Unsharing a title that is not shared changes nothing, so both calls are fine after
        // whichever test ran; they need the controller and so come before its delete.
        controller->slot_unshareApp("Editor");
        controller->slot_unshareApp("Notes");
        myOstrel = nullptr;
        delete controller;
        moderatorLevel = 3;
    }
    WsWindow windowOf(uint64_t xid)
    {
        WsWindow w;
        w.xid = xid;
        return w;
    }
    CMyOstrel *controller = nullptr;
    uint64_t editor = 0, notes = 0;
};

TEST_F(ControllerShare, ListShowsOtherProgramsWindowsAndTheDesktop)
{
    controller->slot_checkAppShare();
    // The window added last comes first and the desktop closes the list. "Own window" was added
    // after Notes and is still absent, because its pid is getpid().
    EXPECT_EQ(rows(), QStringList({"Notes", "Editor", "Desktop"}));
}

TEST_F(ControllerShare, OneShareAtATimeAnnouncedOnceAndEndedWhenItsWindowGoes)
{
    QSignalSpy shareChanges(controller, SIGNAL(isShareStateChanged(bool)));
    controller->slot_checkAppShare();
    // A title that is not listed shares nothing.
    controller->slot_shareApp("Nowhere");
    EXPECT_FALSE(controller->getIsShare());
    EXPECT_TRUE(capturedWindow(0).isNull());
    controller->slot_shareApp("Editor");
    EXPECT_TRUE(controller->getIsShare());
    EXPECT_EQ(capturedWindow(0), windowOf(editor));
    EXPECT_EQ(rows(), QStringList({"Notes", "Editor*", "Desktop"}));

    // A second window replaces the first; the share itself goes on.
    controller->slot_shareApp("Notes");
    EXPECT_EQ(findSharedWindow(windowOf(editor)), -1);
    EXPECT_GE(findSharedWindow(windowOf(notes)), 0);
    EXPECT_EQ(rows(), QStringList({"Notes*", "Editor", "Desktop"}));
    // Going from Editor to Notes leaves the state at true, so the signal of the first share is
    // still the only one.
    EXPECT_EQ(shareChanges.count(), 1);

    // The shared window closes: the next check ends the share.
    shareTileSetHasVideo(true);
    fakeWsRemove(notes);
    controller->slot_checkAppShare();
    EXPECT_FALSE(controller->getIsShare());
    EXPECT_EQ(controller->getAppSpace(), 0);
    // Video was switched on by hand before the window went, so false here shows that the end of
    // the share cleared it.
    EXPECT_FALSE(shareTileHasVideo());
    EXPECT_TRUE(capturedWindow(0).isNull());
    EXPECT_EQ(shareChanges.count(), 2);
}

TEST_F(ControllerShare, UnshareEndsTheShare)
{
    controller->slot_checkAppShare();
    controller->slot_shareApp("Editor");
    ASSERT_TRUE(controller->getIsShare());
    controller->slot_unshareApp("Notes");
    EXPECT_TRUE(controller->getIsShare()) << "another title leaves the share alone";
    controller->slot_unshareApp("Editor");
    EXPECT_FALSE(controller->getIsShare());
    EXPECT_EQ(rows(), QStringList({"Notes", "Editor", "Desktop"}));
}

TEST_F(ControllerShare, WithoutModeratorLevelNoListAndNoGrants)
{
    // Lowered after SetUp built the controller at level 3, so the slots must read the level when
    // they are called.
    moderatorLevel = 0;
    const int bob = addParticipant("bob");
    controller->participants()->addParticipant(bob, "bob", 0);
    QSignalSpy grants(controller->participants(), SIGNAL(dataChanged(QModelIndex, QModelIndex, QVector<int>)));
    controller->slot_checkAppShare();
    EXPECT_TRUE(rows().isEmpty());
    controller->slot_enableAppCtrl(bob);
    // Queued calls are delivered first; without this a grant still waiting in the event queue
    // would pass as none.
    QCoreApplication::processEvents();
    EXPECT_EQ(grants.count(), 0);
}

TEST_F(ControllerShare, AMembersShareBlocksTheOwnShareButton)
{
    QSignalSpy allowed(controller, SIGNAL(allowAppShareChanged(bool)));
    // Invoked by name; the caller is on the controller's own thread, so the slot has run when
    // invokeMethod returns and the getter can be read at once.
    QMetaObject::invokeMethod(controller, "p_event_recvAppShare", Q_ARG(bool, false));
    EXPECT_TRUE(controller->getAllowAppShare());
    QMetaObject::invokeMethod(controller, "p_event_recvAppShare", Q_ARG(bool, true));
    EXPECT_FALSE(controller->getAllowAppShare());
    QMetaObject::invokeMethod(controller, "p_event_recvAppShare", Q_ARG(bool, true));
    // The flag starts out false: the first call turns it on, the second off and the third repeats
    // the second, which makes two signals for three calls.
    EXPECT_EQ(allowed.count(), 2) << "a signal only on a change";
    moderatorLevel = 0;
    QMetaObject::invokeMethod(controller, "p_event_recvAppShare", Q_ARG(bool, false));
    EXPECT_FALSE(controller->getAllowAppShare());
}

// What the share receiver and remote control write on their threads
// reaches the share tile item on the GUI thread.
TEST_F(ControllerShare, ShareTileStateReachesTheTileItem)
{
    setVideoItemsAccepting(true);
    MyVideoItem item;
    item.setRole("APP");
    ASSERT_EQ(appShareVideoItem(), &item);
    QMetaObject::invokeMethod(controller, "p_event_recvAppShare", Q_ARG(bool, true));
    QImage cursor(32, 32, QImage::Format_ARGB32);
    cursor.fill(Qt::red);
    // The video flag is set last because the wait below ends on it; name, cursor and position are
    // then checked without another wait. The join also keeps the reference to cursor valid for the
    // thread's whole life.
    std::thread network([&] {
        shareTileSetName("Application Sharing Data from alice");
        shareTileSetCursor(cursor, 3, 4);
        shareTileSetCursorPos(120, 80);
        shareTileSetHasVideo(true);
    });
    network.join();
    for (int i = 0; i < 100 && !item.hasVideo(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(item.hasVideo());
    EXPECT_EQ(item.name(), "Application Sharing Data from alice");
    EXPECT_EQ(item.cursorImage(), cursor);
    EXPECT_EQ(item.cursorOffs(), QPointF(3, 4));
    EXPECT_EQ(item.cursorPos(), QPointF(120, 80));
    std::thread([] { shareTileSetHasVideo(false); }).join();
    for (int i = 0; i < 100 && item.hasVideo(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(item.hasVideo());
}

// A viewer in a recorded conference logs where the sharer's cursor is, at
// most every 120 ms, as ((entry << 12) | x) << 12 | y.
TEST(ViewerMouseLog, CursorPositionsLoggedAtMostEvery120Ms)
{
    for (int i = 0; i < kCaptureEntries; ++i)
        ASSERT_TRUE(capturedWindow(i).isNull());
    resetParticipants("me");
    const int sharer = addParticipant("sharer");
    // Time now moves only through mediaClockAdvance, so the gaps below are exact to the
    // millisecond.
    mediaClockUseFake(true, 100000);
    ASSERT_EQ(openLog(), 1);
    // Builds a 12-byte message with both coordinates low byte first: x in bytes 4 and 5, y in 10
    // and 11. For x = 500 byte 4 is 0xF4 and byte 5 is 0x01.
    auto cursorAt = [&](int x, int y) {
        std::vector<uint8_t> m(12, 0);
        m[0] = 11;
        m[4] = uint8_t(x), m[5] = uint8_t(x >> 8);
        m[8] = RC_CURSOR_POS;
        m[10] = uint8_t(y), m[11] = uint8_t(y >> 8);
        handleRemoteControlMessage(sharer, m.data(), int(m.size()));
    };
    cursorAt(500, 300);
    mediaClockAdvance(60);
    cursorAt(501, 300); // too soon
    mediaClockAdvance(61);
    // 60 + 61 = 121 ms after the first entry, so this one is logged. The dropped position at 60 ms
    // must not restart the interval, or 61 ms would be too short.
    cursorAt(502, 301);
    mediaClockAdvance(120);
    cursorAt(4000, 4095); // exactly 120 ms: too soon
    closeLog();
    mediaClockUseFake(false);

    QString newest;
    QDirIterator it(QDir::homePath(), {"log.txt"}, QDir::Files, QDirIterator::Subdirectories);
    QDateTime newestTime;
    while (it.hasNext()) {
        it.next();
        // Logs of earlier runs may still be in this home folder, so the latest modification time
        // decides; >= lets the one found later win a tie.
        if (newest.isEmpty() || it.fileInfo().lastModified() >= newestTime) {
            newest = it.filePath();
            newestTime = it.fileInfo().lastModified();
        }
    }
    QFile log(newest);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << newest.toStdString();
    QStringList mouse;
    for (const QByteArray &line : log.readAll().split('\n'))
        if (line.contains("MOUSE"))
            mouse << QString::fromLatin1(line.trimmed()).section(' ', -2);
    // (500 << 12) | 300 is 2048000 + 300 and (502 << 12) | 301 is 2056192 + 301; the entry number
    // is 0 here and adds nothing.
    EXPECT_EQ(mouse, QStringList({"MOUSE 2048300", "MOUSE 2056493"}));
}

} // namespace

int main(int argc, char **argv)
{
    setenv("KORVALIN_SCREEN", "fake", 1);
    setenv("KORVALIN_AUDIO", "fake", 1);
    // Recordings land in a home of the test's own.
    const QString home = testSubfolder("home");
    qputenv("HOME", QFile::encodeName(home));
    // Set as well as HOME, because a value inherited from the environment would take precedence
    // over the .config folder in HOME.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

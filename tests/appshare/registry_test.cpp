// The share list: which desktop windows enter the registry, the
// whole-screen entries, shares kept across rebuilds, the capture table's
// limits, the list model and the placement of a shared window.
#include "AppListModel.h"
#include "AppSharing.h"
#include "CaptureEngine.h"
#include "windowsystem_fake.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

std::vector<std::string> titles()
{
    std::vector<std::string> out;
    for (const WsWindow &w : appSharing.allWindows())
        out.push_back(appSharing.windowTitle(w).toStdString());
    return out;
}

// Empties both places that remember a share across tests: the capture table, entry by entry, and
// then the registry, whose marks survive a refresh and so must be set to 0 one by one.
void unshareEverything()
{
    for (int i = 0; i < kCaptureEntries; ++i) {
        const WsWindow w = capturedWindow(i);
        if (!w.isNull())
            removeSharedWindow(w, false);
    }
    appSharing.refreshWindowList();
    for (const WsWindow &w : appSharing.sharedWindows())
        appSharing.setWindowState(w, 0);
}

TEST(Registry, KeepsWhatAUserCouldShare)
{
    fakeWsReset();
    fakeWsAddWindow("Editor", {10, 10, 400, 300}, 4242);
    fakeWsAddWindow("narrow", {10, 10, 16, 300}, 4242); // 6 pixels wide
    fakeWsAddWindow("seven", {10, 10, 17, 300}, 4242);
    fakeWsAddWindow("", {10, 10, 400, 300}, 4242);
    fakeWsAddWindow("Our own main window", {0, 0, 800, 600}, int64_t(getpid()));
    fakeWsAddWindow("hidden", {10, 10, 400, 300}, 4242, false);
    fakeWsAddWindow("Browser", {50, 50, 900, 700}, 4343);
    appSharing.refreshWindowList();
    // Rectangles are left, top, right, bottom, so "seven" spans 17 - 10 = 7 pixels and is the
    // narrowest window kept here. The untitled window, the test's own and the one added with a
    // trailing false drop out; the rest come newest first with the desktop last.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Browser", "seven", "Editor", "Desktop"}));
}

TEST(Registry, WholeScreenEntries)
{
    struct Row {
        const char *name;
        int screens;
        std::vector<WsRect> monitors;
        std::vector<std::string> expected;
    };
    // Two X screens give an entry each, while two monitors on one X screen add only "Primary
    // Desktop"; "Desktop" closes the list in both cases.
    const std::vector<Row> rows = {
        {"one screen", 1, {{0, 0, 1280, 720}}, {"Desktop"}},
        {"two X screens", 2, {{0, 0, 1280, 720}}, {"Monitor 2", "Monitor 1", "Desktop"}},
        {"two monitors of one desktop", 1, {{0, 0, 1280, 720}, {1280, 0, 2560, 720}}, {"Primary Desktop", "Desktop"}},
    };
    for (const Row &r : rows) {
        fakeWsReset(r.screens, r.monitors);
        appSharing.refreshWindowList();
        EXPECT_EQ(titles(), r.expected) << r.name;
    }
    fakeWsReset(2);
    appSharing.refreshWindowList();
    const std::vector<WsWindow> all = appSharing.allWindows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind, WS_SCREEN);
    EXPECT_EQ(all[0].screen, 1);
    EXPECT_EQ(all[2].kind, WS_DESKTOP);
}

TEST(Registry, ShareSurvivesRebuildAndTableLimits)
{
    fakeWsReset();
    unshareEverything();
    const uint64_t editor = fakeWsAddWindow("Editor", {10, 10, 400, 300}, 4242);
    appSharing.refreshWindowList();
    WsWindow w;
    w.xid = editor;
    ASSERT_TRUE(appSharing.containsWindow(w));
    EXPECT_EQ(appSharing.shareWindow(w), 0);
    EXPECT_TRUE(appSharing.isWindowShared(w));
    appSharing.refreshWindowList();
    EXPECT_TRUE(appSharing.isWindowShared(w));
    EXPECT_EQ(appSharing.sharedWindows().size(), 1u);
    EXPECT_EQ(appSharing.unshareWindow(w, false), 0);
    // 0 means done; a repeated unshare gets 4096 and leaves the window unshared.
    EXPECT_EQ(appSharing.unshareWindow(w, false), 4096);
    EXPECT_FALSE(appSharing.isWindowShared(w));
    EXPECT_THROW(appSharing.windowRecord(WsWindow{WS_WINDOW, 0x999999, 0}), OstrelException);
    EXPECT_EQ(appSharing.windowTitle(WsWindow{WS_WINDOW, 0x999999, 0}), QString());

    // 128 entries, then the table is full.
    std::vector<WsWindow> many;
    for (int i = 0; i < kCaptureEntries + 1; ++i) {
        WsWindow m;
        m.xid = fakeWsAddWindow("w" + std::to_string(i), {0, 0, 100, 100}, 5000);
        many.push_back(m);
    }
    // Entries go straight into the capture table, past the registry, so that the table is full
    // before shareWindow tries.
    for (int i = 0; i < kCaptureEntries; ++i)
        ASSERT_GE(addSharedWindow(many[size_t(i)]), 0);
    // A duplicate needs no free entry, so it succeeds even in the full table.
    EXPECT_EQ(addSharedWindow(many[0]), 0); // already there: its entry
    appSharing.refreshWindowList();
    // 2048 is the answer when no entry is free. The registry must then leave the window unmarked,
    // or it would list a share that nothing captures.
    EXPECT_EQ(appSharing.shareWindow(many.back()), 2048);
    EXPECT_FALSE(appSharing.isWindowShared(many.back()));
    unshareEverything();
}

TEST(ListModel, RowsRolesAndSharedRow)
{
    AppListModel model;
    model.addApp("a", false);
    model.addApp("", true); // ignored
    model.addApp("b", false);
    model.addApp("c", true);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.sharedRow(), 2);
    // 257 and 258 are Qt::UserRole + 1 and + 2; written as numbers, they tie the test to the
    // values and not only to the enum names.
    EXPECT_EQ(model.data(model.index(1), 257).toString(), "b");
    EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), "b");
    EXPECT_TRUE(model.data(model.index(2), 258).toBool());
    EXPECT_FALSE(model.data(model.index(0), 258).toBool());
    EXPECT_FALSE(model.data(model.index(0), 259).isValid());
    EXPECT_EQ(model.roleNames().value(257), "name");
    EXPECT_EQ(model.roleNames().value(258), "isShared");

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Moves the mark from row 2 to row 0; the signals of this are dropped so that the next move, 0
    // to 2, is counted alone: one dataChanged for the row that loses the mark, then one for the
    // row that gains it.
    model.setSharedApp(0, true);
    changed.clear();
    EXPECT_TRUE(model.setSharedApp(2, true));
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 0);
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 2);
    changed.clear();
    EXPECT_FALSE(model.setSharedApp(1, false));
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(model.sharedRow(), 2);
    // An invalid QVariant reads as false, so this clears the mark, and sharedRow() gives -1 when
    // no row has it.
    EXPECT_TRUE(model.setSharedApp(2, QVariant()));
    EXPECT_EQ(model.sharedRow(), -1);
    model.clearApps();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(ListModel, DataBeyondTheLastRowIsInvalid)
{
    AppListModel model;
    model.addApp("a", false);
    EXPECT_FALSE(model.data(model.index(1, 0), 257).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), 257).isValid());
}

TEST(Placement, InsideTheMainWindowsFreeArea)
{
    // The main window at (100, 50) with its last pixel at (1379, 849).
    const QRect main(QPoint(100, 50), QPoint(1379, 849));
    struct Row {
        WsRect window;
        QRect expected;
    };
    // The free area starts at (242, 111) and is 596 by 703. A 500 by 400 window keeps its size,
    // sits at the left edge and is centred in height only: 111 + (703 - 400) / 2 = 262. An 800 by
    // 900 window is cut to the area, and one of exactly 596 by 703 fits as it is.
    const std::vector<Row> rows = {
        {{0, 0, 500, 400}, QRect(242, 262, 500, 400)},
        {{0, 0, 800, 900}, QRect(242, 111, 596, 703)},
        {{300, 300, 896, 1003}, QRect(242, 111, 596, 703)},
    };
    for (const Row &r : rows)
        EXPECT_EQ(AppSharing::placement(main, r.window), r.expected);
}

TEST(Placement, ShareByTitlePlacesAnOrdinaryWindowOnly)
{
    fakeWsReset();
    unshareEverything();
    const uint64_t editor = fakeWsAddWindow("Editor", {10, 10, 510, 410}, 4242);
    const uint64_t viewer = fakeWsAddWindow("Slides - PowerPoint Viewer", {10, 10, 510, 410}, 4242);
    appSharing.refreshWindowList();
    const QRect main(QPoint(100, 50), QPoint(1379, 849));
    EXPECT_FALSE(appSharing.shareByTitle("No such window", main));
    EXPECT_TRUE(appSharing.shareByTitle("Editor", main));
    EXPECT_EQ(appSharing.sharedWindowWidth(), 500);
    WsWindow w;
    w.xid = editor;
    EXPECT_TRUE(appSharing.isWindowShared(w));
    // Sharing a second window unshares the first.
    EXPECT_TRUE(appSharing.shareByTitle("Slides - PowerPoint Viewer", main));
    EXPECT_FALSE(appSharing.isWindowShared(w));
    const std::vector<std::string> requests = fakeWsRequests();
    const std::string placedEditor = "place " + std::to_string(editor) + " 242 262 500 400";
    EXPECT_NE(std::find(requests.begin(), requests.end(), placedEditor), requests.end());
    // The second window was shared too, yet no request may move it: its title excludes it from
    // placement.
    for (const std::string &r : requests)
        EXPECT_EQ(r.find("place " + std::to_string(viewer)), std::string::npos) << r;
    appSharing.unshareByTitle("Slides - PowerPoint Viewer");
    EXPECT_FALSE(appSharing.anyWindowShared());
    unshareEverything();
}

} // namespace

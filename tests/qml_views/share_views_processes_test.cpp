// Sharing from the window, as users do it, with two real clients each on
// an X server of its own with a window manager (two machines): A shares an
// xterm from the share list and hands control to B in the participant
// list; B clicks into the share tile and types, and the xterm's shell
// writes the line it read to a file; after A withdraws control B's keys do
// nothing. A plays an MP4 made by ffmpeg from the share list's last row
// through the file dialog, and B receives its pictures. Every action is an
// xdotool click or key; the test socket only reads what the views show.
#include "view_clients.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

QString testTmp() { return testFolder(); }

QString readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// The row of the share list whose window title is title, -1 while none.
int shareRowOf(Client &c, const QString &title)
{
    const QJsonArray rows = c.hooks.rows(QStringLiteral("AppListModel"));
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toObject().value("name").toString() == title)
            return i;
    return -1;
}

// Opens the share list with its button, once its opening has ended.
bool openShareList(Client &c)
{
    if (!c.waitFor([&] { return c.hooks.rect(QStringLiteral("appShareButton")).height() > 0; }, 60000))
        return false;
    c.clickItem(QStringLiteral("appShareButton"));
    return c.waitFor(
        [&] {
            const int panel = c.hooks.rect(QStringLiteral("appList")).height();
            return panel > 32 && panel == 32 + c.hooks.rect(QStringLiteral("appList_list")).height();
        },
        20000);
}

bool isTrue(Client &c, const char *object, const char *property)
{
    return c.hooks.get(QLatin1String(object), QLatin1String(property)).toBool();
}

// Puts keysym on an unused keycode of desktop's keyboard, as a layout with
// that letter has it, so that xdotool types it without remapping a keycode
// for each key: xdotool undoes such a remapping after the key, and a
// client that reads the keyboard map late then reads the old map and the
// letter is lost before it reaches the client under test.
bool addKeyToKeyboard(const TestDesktop &desktop, const QString &keysym)
{
    QByteArray map;
    if (runProgram("xmodmap", {"-pke"}, &map, desktop.environment(), 30000) != 0)
        return false;
    int free = -1;
    for (const QByteArray &line : map.split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() == 3 && parts[0] == "keycode" && parts[2] == "=")
            free = parts[1].toInt();
    }
    if (free < 0)
        return false;
    return runProgram("xmodmap", {"-e", QStringLiteral("keycode %1 = %2").arg(free).arg(keysym)}, nullptr,
                      desktop.environment(), 30000) == 0;
}

TEST(ShareViews, RemoteControlOfASharedXtermWithClicksAndKeys)
{
    TwoMembers m;
    std::string why;
    ASSERT_TRUE(m.start(why)) << why;
    ASSERT_TRUE(m.call(why)) << why;
    Client &A = m.A, &B = m.B;

    // The xterm's shell writes each line it reads to a file of its own.
    const QString dir = testTmp();
    const QString first = QDir(dir).filePath("xterm-line-1"), second = QDir(dir).filePath("xterm-line-2");
    QFile::remove(first);
    QFile::remove(second);
    QProcessEnvironment env = m.desktopA.environment();
    env.insert("LC_ALL", "C.UTF-8");
    const QString title = QStringLiteral("Shared xterm");
    const QString script = QStringLiteral("IFS= read -r l; printf '%s\\n' \"$l\" > '%1'; "
                                          "IFS= read -r l; printf '%s\\n' \"$l\" > '%2'; read -r l")
                               .arg(first, second);
    Child xterm("xterm", "xterm", {"-u8", "-title", title, "-geometry", "50x8+40+40", "-e", "sh", "-c", script}, env);
    ASSERT_TRUE(xterm.started());
    const QString xtermWindow = m.desktopA.findWindow(xterm.pid(), title, 30000);
    ASSERT_FALSE(xtermWindow.isEmpty());

    // A shares the xterm from the share list.
    ASSERT_TRUE(openShareList(A)) << m.logs();
    int row = -1;
    ASSERT_TRUE(A.waitFor([&] { return (row = shareRowOf(A, title)) >= 0; }, 30000)) << m.logs();
    const QString rowName = QStringLiteral("shareRow_%1").arg(row);
    ASSERT_TRUE(A.waitFor([&] { return A.hooks.rect(rowName).height() == 41; }, 20000));
    A.clickItem(rowName, 2);
    ASSERT_TRUE(A.waitFor([&] { return isTrue(A, "MyOstrel", "isShare"); }, 30000)) << m.logs();
    ASSERT_TRUE(B.waitFor([&] { return isTrue(B, "shareTile", "show"); }, 60000)) << m.logs();
    // B's share tile names the sharer, the caption whole.
    EXPECT_TRUE(B.waitFor(
        [&] {
            return B.hooks.get("shareTile", "tileName").toString() ==
                       QLatin1String("Application Sharing Data from Ann") &&
                   B.hooks.get("shareTileName", "truncated") == QJsonValue(false);
        },
        30000))
        << B.hooks.get("shareTile", "tileName").toString().toStdString();
    // A received share has no player controls.
    EXPECT_FALSE(isTrue(B, "shareTileButtonBar", "enabledBar"));
    B.activate();
    m.desktopB.grab(QStringLiteral("share-00-received-B"));

    // A selects B in the participant list and clicks the control icon.
    const int num = m.numOfB();
    ASSERT_GT(num, 0);
    const QString icon = QStringLiteral("appCtrlIcon_%1").arg(num),
                  rowOfB = QStringLiteral("participantRow_%1").arg(num);
    // The share list closed when the share began; the conference button
    // opens the participants again.
    ASSERT_TRUE(A.waitFor([&] { return A.hooks.rect(QStringLiteral("appList")).height() == 0; }, 20000));
    if (A.hooks.rect(rowOfB).height() != 41)
        A.clickItem(QStringLiteral("conferenceButton"));
    ASSERT_TRUE(A.waitFor(
        [&] {
            const int panel = A.hooks.rect(QStringLiteral("participantList")).height();
            return A.hooks.rect(rowOfB).height() == 41 &&
                   panel == 32 + A.hooks.rect(QStringLiteral("participantList_list")).height();
        },
        20000))
        << m.logs();
    A.clickItem(rowOfB);
    ASSERT_TRUE(A.waitFor([&] { return A.hooks.rect(icon).width() == 32; }, 20000)) << "no control icon";
    A.clickItem(icon);
    ASSERT_TRUE(B.waitFor([&] { return isTrue(B, "MyOstrel", "isAppCtrl"); }, 30000)) << m.logs();
    // The grant brings the shared window to the front, where keys go.
    ASSERT_TRUE(A.waitFor(
        [&] {
            QByteArray out;
            m.desktopA.xdotool({"getactivewindow"}, &out);
            return out.trimmed() == xtermWindow.toLatin1();
        },
        20000))
        << "the xterm is not the active window";

    // B's keyboard has the accented letter; A's has not, so A's injector
    // must put it on a spare keycode of its own. B's client reads the map
    // change before the click below, which comes later on the same display.
    ASSERT_TRUE(addKeyToKeyboard(m.desktopB, QStringLiteral("eacute")));
    // B clicks into the share tile (the first click takes the keys) and types.
    B.clickItem(QStringLiteral("shareTile"));
    ASSERT_TRUE(B.waitFor([&] { return isTrue(B, "QMLManager", "hasAppShareCtrlAreaFocus"); }, 20000));
    const QString typed = QStringLiteral("a<b>C?{é}");
    B.xdo({"type", "--delay", "80", typed});
    B.xdo({"key", "Return"});
    ASSERT_TRUE(B.waitFor([&] { return QFile::exists(first); }, 60000)) << m.logs();
    ASSERT_TRUE(B.waitFor([&] { return readFile(first).endsWith('\n'); }, 10000));
    EXPECT_EQ(readFile(first), typed + QLatin1Char('\n'));
    m.desktopA.grab(QStringLiteral("share-01-typed-A"));
    m.desktopB.grab(QStringLiteral("share-01-typed-B"));

    // A withdraws control; B's next keys do nothing: the xterm's next line
    // is what A types there itself.
    A.clickItem(icon);
    ASSERT_TRUE(B.waitFor([&] { return !isTrue(B, "MyOstrel", "isAppCtrl"); }, 30000)) << m.logs();
    B.activate();
    B.xdo({"type", "--delay", "40", "zz"});
    B.xdo({"key", "Return"});
    m.desktopA.xdotool({"windowactivate", "--sync", xtermWindow});
    m.desktopA.xdotool({"type", "--delay", "40", "local"});
    m.desktopA.xdotool({"key", "Return"});
    ASSERT_TRUE(A.waitFor([&] { return readFile(second).endsWith('\n'); }, 30000)) << m.logs();
    EXPECT_EQ(readFile(second), QStringLiteral("local\n"));

    A.proc->terminate();
    B.proc->terminate();
}

TEST(ShareViews, PlayAVideoFileFromTheShareList)
{
    // A file of an odd size, to be told from the cameras' pictures.
    const QString file = QDir(testTmp()).filePath("clip.mp4");
    QFile::remove(file);
    ASSERT_EQ(runProgram("ffmpeg",
                         {"-v",
                          "error",
                          "-y",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=s=352x208:r=25",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=frequency=1000:sample_rate=48000",
                          "-t",
                          "60",
                          "-c:v",
                          "libx264",
                          "-pix_fmt",
                          "yuv420p",
                          "-c:a",
                          "aac",
                          "-shortest",
                          file},
                         nullptr, QProcessEnvironment::systemEnvironment(), 120000),
              0);

    TwoMembers m;
    // The player's pictures follow its sound's clock: a sound device of
    // the client's own.
    m.A.extraEnv = {{"KORVALIN_AUDIO", "fake"}};
    std::string why;
    ASSERT_TRUE(m.start(why)) << why;
    ASSERT_TRUE(m.call(why)) << why;
    Client &A = m.A, &B = m.B;

    ASSERT_TRUE(openShareList(A)) << m.logs();
    // The row is the list's last: it moves while the window rows above it
    // come and go, so it is clicked once it stood still for a few reads.
    QRect last;
    int still = 0;
    ASSERT_TRUE(A.waitFor(
        [&] {
            const QRect r = A.hooks.rect(QStringLiteral("playVideoFileRow"));
            still = r.height() == 41 && r == last ? still + 1 : 0;
            last = r;
            return still >= 5;
        },
        30000));
    // Under load a click can come before the list takes input: the row is
    // clicked again while it is there and the dialog's loader is not active.
    bool opened = false;
    for (int i = 0; i < 3 && !opened; ++i) {
        if (!A.clickItem(QStringLiteral("playVideoFileRow")))
            break;
        opened = A.waitFor([&] { return isTrue(A, "videoFileDialog", "active"); }, 20000);
    }
    ASSERT_TRUE(opened || isTrue(A, "videoFileDialog", "active")) << "the file row took no click\n" << m.logs();
    // The file dialog: its name field has the keys.
    const QString dialog =
        m.desktopA.findWindow(A.proc->pid(), QStringLiteral("Choose a video file"), 90000, [&] { A.pump(); });
    ASSERT_FALSE(dialog.isEmpty()) << m.logs();
    m.desktopA.grab(QStringLiteral("play-01-file-dialog"));
    m.desktopA.xdotool({"windowactivate", "--sync", dialog});
    m.desktopA.xdotool({"type", "--delay", "20", file});
    m.desktopA.xdotool({"key", "Return"});

    // A's share tile plays the file with the player's controls; B gets
    // stream 1's pictures in a tile of their own.
    ASSERT_TRUE(A.waitFor([&] { return isTrue(A, "shareTile", "show"); }, 60000)) << m.logs();
    EXPECT_EQ(A.hooks.get("shareTile", "vidSizeWidth").toInt(), 352);
    EXPECT_TRUE(A.waitFor([&] { return isTrue(A, "shareTileButtonBar", "enabledBar"); }, 20000));
    ASSERT_TRUE(B.waitFor(
        [&] {
            for (const auto &t : B.activeTiles())
                if (t.item.value("width").toInt() == 352 && t.item.value("height").toInt() == 208)
                    return true;
            return false;
        },
        60000))
        << m.logs();
    A.activate();
    B.activate();
    m.desktopA.grab(QStringLiteral("play-02-playing-A"));
    m.desktopB.grab(QStringLiteral("play-02-received-B"));

    A.proc->terminate();
    B.proc->terminate();
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

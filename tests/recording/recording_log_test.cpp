// The recording log: its folder, its layout line by line against a golden
// file, its time stamps and its lock.
#include "RecordingLog.h"
#include "recording_support.h"
#include "screengrab_fake.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QWindow>
#include <gtest/gtest.h>
#include <memory>

namespace {

QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

QString lastFolder() { return QString::fromStdString(recordingFolder()); }

// The shown window the recorder records, at a place on the fake desktop.
std::unique_ptr<QWindow> recordedWindow(QRect geometry)
{
    auto w = std::make_unique<QWindow>();
    w->setGeometry(geometry);
    w->show();
    return w;
}

} // namespace

TEST(RecordingLog, TimeStampsOfRecordedTime)
{
    struct Case {
        int64_t ms;
        const char *plain;
    } cases[] = {
        {0, "00:00:00.0 "},     {1601 * 40, "00:01:04.0 "}, {92000LL * 40, "01:01:20.0 "},
        {59999, "00:00:59.9 "}, {36000000, "10:00:00.0 "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QString(c.plain), logTimeText(c.ms, true)) << c.ms;
        EXPECT_EQ(";" + QString(c.plain), logTimeText(c.ms, false)) << c.ms;
    }
}

TEST(RecordingLog, ClosedLogHoldsNoLockAndTakesNoLines)
{
    ASSERT_FALSE(isLogOpen());
    LogLock lock = lockLog();
    EXPECT_FALSE(lock.holds());
    unlockLog(lock); // leaving what was never entered does nothing
    logClientJoined("nobody");
    writeLogText("nothing", LOG_LINE_END);
    EXPECT_EQ(1, closeLog());
    EXPECT_FALSE(isLogOpen());
}

TEST(RecordingLog, ScriptedCallMatchesTheGoldenLog)
{
    fakeScreenReset(1280, 720);
    installFrameSemaphores();
    auto window = recordedWindow(QRect(100, 60, 320, 240));
    QElapsedTimer open;
    open.start();
    ASSERT_EQ(1, openLog());
    const QString folder = lastFolder();
    EXPECT_TRUE(folder.endsWith('/'));
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    EXPECT_TRUE(folder.startsWith(docs + "/My Korvalin Recordings/")) << folder.toStdString();
    EXPECT_TRUE(QRegularExpression("/\\d{8}_\\d{2}-\\d{2}-\\d{2}_\\d+/$").match(folder).hasMatch());

    auto recorder = std::make_unique<data_collector>(false, window.get());
    releaseTicks(32); // the start-up drain
    releaseTicks(25);
    ASSERT_TRUE(waitForTicks(*recorder, 25));
    logClientJoined("B");
    releaseTicks(50);
    ASSERT_TRUE(waitForTicks(*recorder, 75));
    logClientLeft("B", 1);
    releaseTicks(25);
    ASSERT_TRUE(waitForTicks(*recorder, 100));
    recorder.reset();
    ASSERT_EQ(1, closeLog());
    const qint64 elapsed = open.elapsed();
    closeFrameSemaphores();

    const QString raw = readAll(folder + "log.txt");
    ASSERT_FALSE(raw.isEmpty());
    // Every line ends in CR LF and nothing else ends one.
    EXPECT_TRUE(raw.endsWith("\r\n"));
    EXPECT_EQ(raw.count("\n"), raw.count("\r\n"));
    QString text = raw;
    text.replace("\r\n", "\n");

    // Stamps only move forward.
    QRegularExpression stampRe("^;?(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d) ", QRegularExpression::MultilineOption);
    int64_t previous = -1;
    for (auto it = stampRe.globalMatch(text); it.hasNext();) {
        auto m = it.next();
        int64_t ms =
            ((m.captured(1).toLongLong() * 60 + m.captured(2).toLongLong()) * 60 + m.captured(3).toLongLong()) * 1000 +
            m.captured(4).toLongLong() * 100;
        EXPECT_GE(ms, previous);
        previous = ms;
    }
    // The duration is the time the log was open.
    auto duration = QRegularExpression("duration of conference :\\t(\\d+)").match(text);
    ASSERT_TRUE(duration.hasMatch());
    EXPECT_NEAR(double(elapsed), duration.captured(1).toDouble(), 500.0);

    // The rest as written, with the date, the clock values and the folder masked.
    QString masked = text;
    masked.replace(folder.left(folder.size() - 1), "<FOLDER>");
    masked.replace(QRegularExpression("Description:\\t\\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d"),
                   "Description:\t\t<DATE>");
    masked.replace(QRegularExpression("systemtime  = \\d+"), "systemtime  = <MS>");
    masked.replace(QRegularExpression("duration of conference :\\t\\d+"), "duration of conference :\t<MS>");
    const QString golden = readAll(KORVALIN_SOURCE_DIR "/tests/recording/golden/log_scripted_call.txt");
    EXPECT_EQ(golden.toStdString(), masked.toStdString());

    // The recording itself is there, as long as its ticks.
    EXPECT_TRUE(QFile::exists(folder + "all-in-one.wmv"));
}

TEST(RecordingLog, SecondRecordingOfTheProcessCountsOnAndNamesStayOnOneLine)
{
    ASSERT_EQ(1, openLog());
    const QString first = lastFolder();
    EXPECT_EQ(1, openLog()); // already open: the same log
    EXPECT_EQ(first, lastFolder());
    logClientJoined("Eve\r\nMallory\tX");
    ASSERT_EQ(1, closeLog());
    EXPECT_EQ(first, lastFolder()); // kept after the close

    ASSERT_EQ(1, openLog());
    const QString second = lastFolder();
    closeLog();
    const int n1 = QRegularExpression("_(\\d+)/$").match(first).captured(1).toInt();
    const int n2 = QRegularExpression("_(\\d+)/$").match(second).captured(1).toInt();
    EXPECT_EQ(n1 + 1, n2);
    EXPECT_GE(n1, 1); // the scripted call above was this process's first

    const QStringList lines = readAll(first + "log.txt").split("\r\n");
    int joined = 0;
    for (const QString &l : lines)
        if (l.contains("Client joint")) {
            ++joined;
            EXPECT_TRUE(l.endsWith("Client joint\t:\tEve  Mallory X")) << l.toStdString();
        }
    EXPECT_EQ(1, joined);
}

TEST(RecordingLog, UnwritableFolderFailsTheOpen)
{
    // The documents folder is read once per process; a recordings folder
    // that is a file cannot take a recording.
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString recordings = docs + "/My Korvalin Recordings";
    QDir(recordings).removeRecursively();
    QFile blocker(recordings);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(-1, openLog());
    EXPECT_FALSE(isLogOpen());
    logClientJoined("B");
    QFile::remove(recordings);
}

/*
 * Keeps one log file for the process and writes it in pieces: opening creates the recording's
 * folder and writes the head, the writers append stamps, texts and separators, and closing adds
 * the tail. The state sits in one static struct, used only under the recursive mutex. The event
 * functions take that mutex through a guard, give up when no file is open, and hold it until their
 * line is complete. All output passes through one function that drops it when no file is open.
 */
#include "RecordingLog.h"

#include "RecordingNotice.h"
#include "data_collector.h"
#include "mediaclock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRecursiveMutex>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>

namespace {

// One lock for the whole process: writers on any thread, and openLog and
// closeLog, all take it, so a line is never cut by a close and a closed log
// never leaves a writer holding a lock that no longer exists. Recursive, so
// a writer holding it for a line can call the write functions, which take
// it as well.
QRecursiveMutex &logMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

struct LogState {
    std::FILE *file = nullptr;
    QString documents; // read once per process
    QString folder; // ends in "/"
    QString logPath;
    int counter = 0;
    uint32_t openTime = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    // The latest recorded time stamped: stamps of one log never go back,
    // also after the recorder is gone and the closing lines follow.
    int64_t lastStampMs = 0;
};

LogState &state()
{
    static LogState s;
    return s;
}

const char *const kLineEnd = "\r\n";

// The caller must hold the log mutex. Flushing after each piece hands it to the system at once, so
// what was logged survives a crash of the process.
void put(const QByteArray &bytes)
{
    LogState &s = state();
    if (!s.file)
        return;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), s.file);
    std::fflush(s.file);
}

void putLine(const QByteArray &bytes) { put(bytes + kLineEnd); }

QByteArray separatorBytes(int separator)
{
    switch (separator) {
    case LOG_LINE_END: return kLineEnd;
    case LOG_BLANK: return " ";
    case LOG_TAB: return "\t";
    default: return {};
    }
}

// Raises the stored stamp as well as reading it, so the caller must hold the log mutex. If 64,000
// ms was stamped and the recorder then reports 0, the result is still 00:01:04.0.
QByteArray stamp(bool plain)
{
    LogState &s = state();
    s.lastStampMs = std::max(s.lastStampMs, data_collector::recordedMs());
    return logTimeText(s.lastStampMs, plain).toUtf8();
}

} // namespace

// Tenths are cut off, not rounded: 3,725,678 ms gives "01:02:05.6 ". Hours are not wrapped at 24.
QString logTimeText(int64_t a, bool plain)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%.2d:%.2d:%.2d.%d ", plain ? "" : ";", int(a / 3600000), int(a % 3600000 / 60000),
                  int(a % 60000 / 1000), int(a % 1000 / 100));
    return QString::fromLatin1(buf);
}

LogLock &LogLock::operator=(LogLock &&other) noexcept
{
    // Without this test a self-move would release the lock and lose it. Otherwise the guard's own
    // lock goes first, so each held guard stands for exactly one level of the recursive mutex.
    if (this != &other) {
        release();
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

void LogLock::release()
{
    // Clearing the flag makes a second release, such as the destructor's after unlockLog, do
    // nothing. The release must happen on the thread that took the lock, as the mutex belongs to
    // that thread.
    if (m_held) {
        m_held = false;
        logMutex().unlock();
    }
}

LogLock lockLog()
{
    logMutex().lock();
    // The file is tested with the mutex already held and the mutex then stays with the guard, so
    // the log cannot be closed between this test and the caller's last write.
    if (state().file)
        return LogLock(true);
    logMutex().unlock();
    return LogLock(false);
}

void unlockLog(LogLock &lock) { lock.release(); }

bool isLogOpen()
{
    QMutexLocker locker(&logMutex());
    return state().file != nullptr;
}

int openLog()
{
    QMutexLocker locker(&logMutex());
    LogState &s = state();
    // Opening an open log succeeds and keeps its folder, file and start time.
    if (s.file)
        return 1;
    s.maxWidth = s.maxHeight = 0;
    // The stamps of a new log start afresh; the previous log's last time would otherwise be their
    // lower limit.
    s.lastStampMs = 0;
    const QDateTime now = QDateTime::currentDateTime();
    s.openTime = timeGetTime();
    if (s.documents.isEmpty()) {
        s.documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QDir().mkpath(s.documents);
    }
    const QDate d = now.date();
    const QTime t = now.time();
    // The counter grows with each close, so two recordings started within the same second still
    // get different folders.
    const QString name = QString::asprintf("%04d%02d%02d_%02d-%02d-%02d_%d", d.year(), d.month(), d.day(), t.hour(),
                                           t.minute(), t.second(), s.counter);
    const QString recordings = s.documents + QStringLiteral("/My Korvalin Recordings");
    s.folder = recordings + QLatin1Char('/') + name + QLatin1Char('/');
    s.logPath = s.folder + QStringLiteral("log.txt");
    QDir().mkpath(s.folder);
    // Binary mode keeps the CR LF endings as written, where text mode on Windows would expand the
    // LF again. Append mode preserves anything already in the file.
    s.file = std::fopen(QFile::encodeName(s.logPath).constData(), "ab");
    if (!s.file) {
        // The notice is given with the log mutex held, so the handler must not wait for a thread
        // that uses the log. The new folder path stays set despite the failure.
        showRecordingNotice(QStringLiteral("Can't open logfile!"), s.logPath);
        return -1;
    }
    putLine("Title:\t\t\tVideoconference Recording");
    putLine("Author:\t\t\tKorvalin 3");
    putLine("Copyright:\t\tKorvalin");
    putLine("Rating:\t\t\tVideoconference date:");
    putLine(QString::asprintf("Description:\t\t%04d/%02d/%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), t.hour(),
                              t.minute(), t.second())
                .toUtf8());
    putLine("");
    putLine(stamp(false) + "filename  = " + s.logPath.toUtf8());
    putLine(stamp(false) + "systemtime  = " + QByteArray::number(s.openTime));
    putLine(stamp(false) + "path = " + s.folder.toUtf8());
    putLine("");
    putLine("start_script_table");
    return 1;
}

int closeLog()
{
    QMutexLocker locker(&logMutex());
    LogState &s = state();
    if (!s.file)
        return 1;
    putLine("end_script_table");
    putLine("");
    // Runs from opening to closing by the clock, unlike the stamp before it, which follows the
    // recorded time.
    putLine(stamp(false) + "duration of conference :\t" + QByteArray::number(int32_t(timeGetTime() - s.openTime)));
    putLine(stamp(false) + "maximum window size :\t" + QByteArray::number(s.maxWidth) + "\t" +
            QByteArray::number(s.maxHeight));
    std::fclose(s.file);
    s.file = nullptr;
    // Counted only when an open log is closed; a failed opening leaves the number as it was.
    s.counter += 1;
    s.maxWidth = s.maxHeight = 0;
    return 1;
}

void writeLogTime(bool plain)
{
    QMutexLocker locker(&logMutex());
    put(stamp(plain));
}

void writeLogText(const QString &text, int separator)
{
    QMutexLocker locker(&logMutex());
    QString clean = text;
    // Each character is replaced one for one in a copy. The separator is appended afterwards, so
    // its own tab or line end is kept.
    for (QChar &c : clean)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    put(clean.toUtf8() + separatorBytes(separator));
}

void writeLogInt(int value, int separator)
{
    QMutexLocker locker(&logMutex());
    put(QByteArray::number(value) + separatorBytes(separator));
}

void logClientJoined(const QString &name)
{
    // The guard spans all the pieces below. Each write function locks again on the same thread,
    // which works because the mutex is recursive, and no other thread's text can get in between.
    LogLock lock = lockLog();
    if (!lock.holds())
        return;
    writeLogTime(false);
    put("Client joint\t:\t");
    writeLogText(name, LOG_LINE_END);
}

void logClientLeft(const QString &name, int slot)
{
    LogLock lock = lockLog();
    if (!lock.holds())
        return;
    writeLogTime(false);
    put("client left\t:\t");
    writeLogText(name, LOG_TAB);
    writeLogInt(slot, LOG_LINE_END);
}

void logMouseEvent(int value)
{
    LogLock lock = lockLog();
    if (!lock.holds())
        return;
    // The plain stamp has no leading semicolon, which makes this line a script-table event and not
    // a comment.
    writeLogTime(true);
    put("MOUSE " + QByteArray::number(value) + kLineEnd);
}

void logRecorderStarted(const QString &file, int width, int height, int frameRate)
{
    LogLock lock = lockLog();
    if (!lock.holds())
        return;
    writeLogTime(false);
    put("startMIXsaving\t:\t");
    writeLogText(file, LOG_TAB);
    put(QByteArray::number(width) + "\t" + QByteArray::number(height) + "\t" + QByteArray::number(frameRate) +
        kLineEnd);
}

void logRecorderStopped(int64_t recordedMs)
{
    LogLock lock = lockLog();
    if (!lock.holds())
        return;
    writeLogTime(false);
    put("stopMIXEDsaving\twith\t;AudioStreamTime\t" + QByteArray::number(qint64(recordedMs)) + kLineEnd);
}

// Closing does not clear the folder, so the path can still be fetched after the log has ended.
std::string recordingFolder()
{
    QMutexLocker locker(&logMutex());
    return state().folder.toStdString();
}

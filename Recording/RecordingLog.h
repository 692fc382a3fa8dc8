// The recording log: every recording gets a folder under the user's
// documents ("My Korvalin Recordings/YYYYMMDD_hh-mm-ss_n/") holding the
// recorded file and "log.txt", a CR LF text that describes the recording and
// lists its events with the recorded time (the recorder's ticks, not the
// wall clock). The engine opens the log when recording starts and closes it
// when recording stops; the writers elsewhere add lines only while it is
// open and hold the log's lock across each whole line.
#pragma once

#include <QString>
#include <string>

// 1 when the log is open, -1 when it cannot be opened (the user is told;
// the log stays closed and every writer then writes nothing).
int openLog();
// Writes the closing lines and closes; returns 1. Does nothing when closed.
int closeLog();
bool isLogOpen();

// The held lock of the log, or nothing when the log was closed at the time
// of the call. Writers take it for a whole line:
//     LogLock lock = lockLog();
//     writeLogTime(false); writeLogText(...);
// and it is left when the guard goes (or at unlockLog).
class LogLock {
public:
    LogLock() = default;
    LogLock(LogLock &&other) noexcept : m_held(other.m_held) { other.m_held = false; }
    LogLock &operator=(LogLock &&other) noexcept;
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;
    ~LogLock() { release(); }
    bool holds() const { return m_held; }
    void release();

private:
    friend LogLock lockLog();
    explicit LogLock(bool held) : m_held(held) { }
    bool m_held = false;
};
LogLock lockLog();
void unlockLog(LogLock &lock);

// Separators after a text or value.
enum LogSeparator { LOG_NONE = 0, LOG_LINE_END = 2, LOG_BLANK = 3, LOG_TAB = 4 };

// The time stamp of the recorded time: "hh:mm:ss.t " (plain, script-table
// events) or ";hh:mm:ss.t " (comment lines).
void writeLogTime(bool plain);
// The text, then the separator. Line ends and tabs inside the text become
// blanks, so a name can neither start a line nor shift a column.
void writeLogText(const QString &text, int separator);
void writeLogInt(int value, int separator);

// The lines other parts of the client write, each under the lock.
void logClientJoined(const QString &name); // video decoder created
void logClientLeft(const QString &name, int slot); // video decoder deleted
void logMouseEvent(int value); // remote control while sharing
// The recorder's start (file, recording size, pictures per second) and stop
// (the recorded sound in ms).
void logRecorderStarted(const QString &file, int width, int height, int frameRate);
void logRecorderStopped(int64_t recordedMs);

// The folder of the current or last recording, ending in "/"; empty before
// the first.
std::string recordingFolder();
// Time stamp text of a recorded time in ms (plain form), e.g. "00:01:04.0 ".
QString logTimeText(int64_t ms, bool plain);

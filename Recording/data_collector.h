// The conference recorder and its event log. This stand-in keeps only the
// state the engine steers (a recorder exists, the log is open, the folder of
// the current or last recording) until recording itself is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class data_collector {
public:
    explicit data_collector(bool self);
    ~data_collector();
    bool self() const { return m_self; }
    static int alive();
    // Adds one 40 ms frame of a source (0 the own microphone, 1..99 a
    // member) to the recording's audio mix; count is in bytes.
    void mixAudio(const int16_t *samples, int count, int source);

private:
    bool m_self;
};

bool isLogOpen();
void openLog();
void closeLog();
// Ends with a path separator; stays set after the log is closed.
std::string recordingFolder();

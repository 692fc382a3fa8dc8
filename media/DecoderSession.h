// Per-member video receiver (stream 0 camera, stream 1 video file). This
// stand-in counts the packets the dispatcher hands it; decoding comes with
// the video pipeline.
#pragma once

#include "Thread.h"

#include <atomic>
#include <cstdint>

class Costrel;

class DecoderSession : public Thread {
public:
    DecoderSession(Costrel *engine, int stream, int slot, int *error);
    ~DecoderSession() override;

    // file: 1 for a file-video packet whose data is the payload, 0 for a camera
    // packet whose data is the whole message with its header.
    void receivePacket(int file, const uint8_t *data, int payloadLength, int last, int sendTime, int counter);
    void reset();

    int stream() const { return m_stream; }
    int slot() const { return m_slot; }
    int packets() const { return m_packets.load(); }
    int resets() const { return m_resets.load(); }

protected:
    void run() override;

private:
    Costrel *m_engine;
    int m_stream;
    int m_slot;
    std::atomic<int> m_packets{0};
    std::atomic<int> m_resets{0};
};

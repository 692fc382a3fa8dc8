// The common base of the video encoder and decoder threads: a worker with
// its message queue, the encoder's output and message buffers and the
// stream's picture size.
#pragma once

#include "Thread.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CodecSession : public Thread {
public:
    static constexpr size_t kBitstreamBytes = 1500000;
    static constexpr size_t kPacketBytes = 5000;

    CodecSession();
    // Asks the loop to end (message 1124) and waits up to 1500 ms for it;
    // true when it ended. Deleting a session also waits without a limit.
    bool stop();
    bool loopRunning() const { return m_running.load(); }

protected:
    void run() override;
    virtual void process() = 0;
    // Ends the wait the loop may be blocked in, so a stop is seen.
    virtual void wakeLoop() { }
    // Stops the loop and joins the thread; every subclass destructor calls
    // it first, before its members go.
    void finish();

    std::atomic<bool> m_running{false};
    std::vector<uint8_t> m_bitstream;
    std::vector<uint8_t> m_packet;
    int m_width = 0;
    int m_height = 0;
};

#include "CodecSession.h"

CodecSession::CodecSession() : m_bitstream(kBitstreamBytes), m_packet(kPacketBytes) { }

void CodecSession::run()
{
    m_running = true;
    process();
    m_running = false;
}

bool CodecSession::stop()
{
    postMessage(THREAD_MSG_STOP);
    wakeLoop();
    for (int waited = 0; m_running.load() && waited < 1500; waited += 10)
        msleep(10);
    return !m_running.load();
}

void CodecSession::finish()
{
    if (loopRunning() || QThread::isRunning()) {
        stop();
        // A loop blocked in a camera wait sees the stop once the wait's
        // time limit ends it; it is never left running over freed members.
        while (!wait(100))
            wakeLoop();
    }
}

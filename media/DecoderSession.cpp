#include "DecoderSession.h"

DecoderSession::DecoderSession(Costrel *engine, int stream, int slot, int *error)
    : m_engine(engine), m_stream(stream), m_slot(slot)
{
    if (error)
        *error = 0;
}

DecoderSession::~DecoderSession()
{
    reset();
}

void DecoderSession::receivePacket(int file, const uint8_t *data, int payloadLength, int last, int sendTime,
                                   int counter)
{
    if (!data || payloadLength < 0)
        return;
    ++m_packets;
}

void DecoderSession::reset()
{
    ++m_resets;
}

void DecoderSession::run()
{
    ThreadMessage m;
    while (true) {
        if (getMessage(m) && m.code == THREAD_MSG_STOP)
            return;
        msleep(10);
    }
}

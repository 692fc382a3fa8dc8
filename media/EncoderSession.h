// Encoder thread of one outgoing video stream (0 camera, 1 video file). This
// stand-in only takes the codes posted to it, so that the engine's requests
// (key frames, bit rates) can be observed before the video pipeline exists.
#pragma once

#include "Thread.h"

class EncoderSession : public Thread {
public:
    explicit EncoderSession(int stream) : m_stream(stream) {}
    int stream() const { return m_stream; }

protected:
    void run() override {}

private:
    int m_stream;
};

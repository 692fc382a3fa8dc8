// Encoder thread of one outgoing video stream (0 camera, 1 video file). This
// stand-in only takes the codes posted to it, so that the engine's requests
// (key frames, bit rates, start and stop of sending) can be observed before
// the video pipeline exists.
#pragma once

#include "Thread.h"

class EncoderSession : public Thread {
public:
    explicit EncoderSession(int stream) : m_stream(stream) {}
    EncoderSession(int stream, int width, int height, float videoKbps, float fps, int source)
        : m_stream(stream), m_width(width), m_height(height), m_videoKbps(videoKbps), m_fps(fps), m_source(source)
    {
        // A picture without area cannot be encoded.
        m_error = width <= 0 || height <= 0;
    }
    int stream() const { return m_stream; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    float videoKbps() const { return m_videoKbps; }
    float fps() const { return m_fps; }
    int source() const { return m_source; }
    bool error() const { return m_error; }

protected:
    void run() override {}

private:
    int m_stream;
    int m_width = 0;
    int m_height = 0;
    float m_videoKbps = 0;
    float m_fps = 0;
    int m_source = 0;
    bool m_error = false;
};

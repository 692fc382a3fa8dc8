// What the sound engine and the play-out thread hand their work to: the
// audio object in the product, a recorder of frames in the device tests.
#pragma once

#include <cstdint>

struct SpeexEchoState_;

class AudioFrameSink {
public:
    virtual ~AudioFrameSink() = default;
    // Engine thread: one captured 40 ms frame, echo already cancelled.
    virtual void captureCallback(const int16_t *frame, int count) = 0;
    // Engine thread: the canceller the capture path's preprocessor may use (null: none).
    virtual void setEchoState(SpeexEchoState_ *echo) = 0;
    // Play-out thread: the next 40 ms to play.
    virtual bool playbackCallback(int16_t *out) = 0;
    // A stream died (server gone, device removed); any thread.
    virtual void inputDied() = 0;
    virtual void outputDied() = 0;
    // Volumes reported by the system; any thread.
    virtual void newInVolume(double v) = 0;
    virtual void newOutVolume(double v) = 0;
};

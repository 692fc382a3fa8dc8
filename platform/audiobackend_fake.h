// The sound server for tests: one microphone fed from a buffer or a WAV file
// and paced by the media clock, one loudspeaker whose chunks are kept, and
// an optional echo path from the loudspeaker back into the microphone.
#pragma once

#include "audiobackend.h"

#include <mutex>

class FakeBackend : public AudioBackend {
public:
    FakeBackend();

    std::vector<std::string> captureDevices() override;
    std::vector<std::string> playbackDevices() override;
    std::unique_ptr<AudioCaptureStream> openCapture(const std::string &device) override;
    std::unique_ptr<AudioPlaybackStream> openPlayback(const std::string &device) override;
    bool volume(bool input, const std::string &device, double &value) override;
    bool setVolume(bool input, const std::string &device, double value) override;
    void setVolumeListener(VolumeListener listener) override;

    // Test controls.
    void setDevices(std::vector<std::string> capture, std::vector<std::string> playback);
    // The microphone plays this once, then silence (looping when asked).
    void setCaptureSource(std::vector<int16_t> samples, bool loop = false);
    bool loadCaptureWav(const std::string &path);
    // Played audio comes back into the microphone delayMs later, scaled by gain.
    void setEchoPath(int delayMs, double gain);
    // Everything the loudspeaker played so far, one sample per 1/16 ms from
    // the stream's opening (silence where the writer came late).
    std::vector<int16_t> played() const;
    // A change made in the system mixer.
    void externalVolumeChange(bool input, const std::string &device, double value);
    // The device goes away: open streams on it die.
    void removeDevice(const std::string &device);
    // The play-out writer is held up once, as on a busy machine: its next
    // wait for room returns ms after the room came. Held longer than the
    // 20 ms the loudspeaker still has, it leaves the loudspeaker dry.
    void holdUpPlaybackOnce(int ms);
    // Whether a capture read is waiting for its samples to be due: what the
    // stream held is read, and only a clock that moves brings more.
    bool captureWaits() const;

    struct Shared; // state the streams share with the backend

private:
    std::shared_ptr<Shared> m_shared;
};

// The sound server as the audio engine needs it: capture and playback
// devices named by their descriptions, 16 kHz mono 16-bit streams, device
// volumes 0..1 with notices of changes made elsewhere. One backend per
// process: PulseAudio, or the fake one when KORVALIN_AUDIO=fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Microphone samples in 10 ms blocks (160 samples).
class AudioCaptureStream {
public:
    virtual ~AudioCaptureStream() = default;
    // Blocks until count samples are there; false once the stream is dead
    // (server gone, device removed) or closed.
    virtual bool read(int16_t *samples, int count) = 0;
    // Ends a read blocked in another thread; later reads fail.
    virtual void close() = 0;
};

// Loudspeaker samples, written in 40 ms chunks; the server holds at most
// 60 ms ahead, so a write blocks until there is room and paces its caller.
class AudioPlaybackStream {
public:
    virtual ~AudioPlaybackStream() = default;
    // Blocks until a write of count samples would not block; false once the
    // stream is dead or closed. A writer that waits here before it computes
    // what to write keeps what it writes no older than the buffer.
    virtual bool waitRoom(int count) = 0;
    virtual bool write(const int16_t *samples, int count) = 0;
    // Samples written that the device has not taken yet, as the server
    // counts them right after a write; -1 when it cannot tell. A writer that
    // came late finds the loudspeaker went silent meanwhile: only the server
    // knows when what it writes now leaves for the device. The device's own
    // latency is not in it: the sound may be tapped (a sink's monitor) from
    // the moment the device takes it. countedAt: the media-clock sample
    // position (see mediaClockSamplePosition) the count holds for; -1 also
    // when the writer was held up while counting, since a count read some
    // time before its clock reading would place the sound that much later
    // than it is heard.
    virtual int queuedSamples(uint32_t &countedAt) = 0;
    // How often the loudspeaker ran dry since the stream opened. Whatever
    // was written after that is heard later than the samples before it
    // would have led to; only a count taken since tells by how much.
    virtual uint32_t underruns() = 0;
    virtual void close() = 0;
};

class AudioBackend {
public:
    static constexpr int kRate = 16000;
    // 10 ms: what a read takes.
    static constexpr int kCaptureBlock = 160;
    // 40 ms, one engine frame: the fragment the server hands the microphone
    // over in. Each fragment wakes the reader once (the stream's connection
    // is run by its reader), a quarter of the wake-ups 10 ms fragments cost; the
    // engine keeps a frame from waiting for the next one (see its ring).
    static constexpr int kCaptureFragment = 640;
    // The server holds at most 60 ms (tlength 1920 bytes) and tells of
    // room in steps of 20 ms (minreq 640 bytes); a 40 ms chunk goes in once
    // its room is free, 20 to 60 ms before it is heard, which is all the
    // play-out adds to the delay from mouth to ear. The 20 ms left when a
    // chunk is asked for are the play-out thread's margin: it runs in real
    // time and mixes in well under a millisecond.
    static constexpr int kPlaybackBuffer = 960;
    static constexpr int kPlaybackRequest = 320;
    // After an underrun (the server or the play-out held up) the stream
    // plays again once one 40 ms chunk is in. The server's own default
    // waits for a chunk and a sample more: the play-out would mix the next
    // chunk at once, a frame before its packets are due, every member's
    // jitter buffer would come up empty and grow a frame for it, and that
    // delay would stay.
    static constexpr int kPlaybackPrebuffer = 640;

    using VolumeListener = std::function<void(bool input, const std::string &device, double volume)>;

    virtual ~AudioBackend() = default;
    // Descriptions in the server's order; capture leaves out the monitors of
    // playback devices. Empty when the server cannot be reached.
    virtual std::vector<std::string> captureDevices() = 0;
    virtual std::vector<std::string> playbackDevices() = 0;
    // The first device with exactly this description; null when there is
    // none or the stream cannot be made.
    virtual std::unique_ptr<AudioCaptureStream> openCapture(const std::string &device) = 0;
    virtual std::unique_ptr<AudioPlaybackStream> openPlayback(const std::string &device) = 0;
    // Volumes 0..1 of a device; false when it cannot be read or set.
    virtual bool volume(bool input, const std::string &device, double &value) = 0;
    virtual bool setVolume(bool input, const std::string &device, double value) = 0;
    // Called on a backend thread when a device's volume changed by someone
    // else; the backend's own changes (the value it set last) are not reported.
    virtual void setVolumeListener(VolumeListener listener) = 0;
    // Called on a backend thread when the sound server is back after it
    // went away (its streams died with it and may be opened again). A
    // server that cannot go away never calls it.
    using ServerListener = std::function<void()>;
    virtual void setServerReturnListener(ServerListener) { }
};

// The process's backend, chosen at the first call.
AudioBackend &audioBackend();

// Per-member audio receiver: the member's speech (speex) and media-file
// (G.722) streams each go into a jitter buffer on the network thread; once
// per 40 ms the play-out thread takes one 640-sample frame of each active
// stream, sums them and reports the member's voice activity. The buffered
// amount, smoothed, lets the member's video decoder hold pictures back by
// the same time so that sound and picture stay in step.
//
// A stretch of late packets (a sender whose microphone stalled and caught
// up, a link that held packets back) makes a jitter buffer hold more, and
// so does a play-out that fell behind for a moment (it then takes its
// frames later, each packet waits a frame longer); speex's buffer
// remembers the lateness for some 40 s and keeps that delay all the while.
// Once packets come in time again, what they did not need is dropped (see
// Stream).
#pragma once

#include "VoiceActivity.h"
#include "g722.h"
#include "prioritymutex.h"

#include <speex/speex_bits.h>

#include <atomic>
#include <cstdint>

class EngineServices;
struct JitterBuffer_;

class AudioDec {
public:
    static constexpr int kFrameSamples = 640;
    // The longest speex payload a sender writes.
    static constexpr int kMaxSpeexPayload = 1988;
    // A G.722 message carries 20 ms: 160 bytes.
    static constexpr int kG722Payload = 160;

    AudioDec(EngineServices *engine, int slot);
    virtual ~AudioDec();
    AudioDec(const AudioDec &) = delete;
    AudioDec &operator=(const AudioDec &) = delete;

    // Network thread: the payload after the header, its length and the
    // 16-bit sequence (milliseconds of the sender's audio clock).
    void putSpeexPacket(const uint8_t *payload, int length, uint16_t sequenceMs);
    void putG722Packet(const uint8_t *payload, int length, uint16_t sequenceMs);

    // Play-out thread: the next 40 ms of this member; valid until the next call.
    const int16_t *getFrame();

    // Milliseconds of audio held back, the mean over the last 30 calls;
    // each call takes a new sample. Callers hold audioMixMutex.
    int averageDelay();

    int slot() const { return m_slot; }
    bool isSpeaking() const { return m_voice.speaking != 0; }
    // What the dispatcher handed in (accepted packets) and the last sequence.
    int speexPackets() const { return m_speexCount.load(); }
    int g722Packets() const { return m_g722Count.load(); }
    uint16_t lastSequence() const { return m_lastSequence.load(); }

private:
    // A packet due this long before it came (two frames, in samples) was
    // held up by more than a link's ordinary jitter, which the buffer's own
    // adaptation is left to cover.
    static constexpr int32_t kStretchLateSamples = 2 * kFrameSamples;
    // Frames (2 s) in a row after such a stretch, each leaving at least one
    // whole packet waiting and none of them with a late packet: the buffer
    // holds a backlog.
    static constexpr int kQuietFrames = 50;
    // The same run without such a stretch before (5 s): a delay grown for a
    // play-out that fell behind or for the link's jitter, or one the start
    // of the call left. Longer than after a stretch, since a link
    // whose packets come a frame late now and then needs the frame the
    // buffer keeps for them; one that is late more often than this never
    // makes such a run and keeps it.
    static constexpr int kSteadyQuietFrames = 125;
    // Frames (10 s) after the last such packet during which the shorter run
    // is enough. The frames right after a stretch often leave nothing
    // waiting while the buffer grows its delay or a second hold-up empties
    // it; the run counts from the first that leaves a packet waiting.
    static constexpr int kStretchFrames = 250;

    struct Stream {
        JitterBuffer_ *jitter = nullptr;
        int32_t timeline = 0;
        uint16_t lastSequence = 0;
        bool active = false;
        // Whether the buffer plays (it gave a packet since it was made or
        // emptied), so that its play position means something.
        bool playing = false;
        // Frames left (from kStretchFrames) since a packet came
        // kStretchLateSamples or more after it was due: the delay the buffer
        // grew for it may still be held.
        int stretchFrames = 0;
        // Frames in a row, up to the last, that left at least one whole
        // packet waiting with no late packet among them.
        int backlogFrames = 0;
    };
    void put(Stream &stream, const uint8_t *payload, int length, uint16_t sequenceMs, int span);
    // Play-out thread, under m_mutex, after a frame's gets from the stream.
    void dropBacklog(Stream &stream, const char *name);
    void decodeFrame(int16_t *out);
    void decodeG722Half(int16_t *out);

    EngineServices *m_engine;
    int m_slot;
    void *m_decoder = nullptr;
    SpeexBits m_bits;
    int m_bitsPending = 0;
    G722State m_g722State;
    Stream m_speex, m_g722;
    // Shared by the network thread and the play-out thread, which has
    // 20 ms to spare.
    PriorityInheritingMutex m_mutex;
    VoiceActivityState m_voice;
    int32_t m_delayHistory[30] = {};
    int m_delayIndex = 0;
    int16_t m_speexOut[kFrameSamples] = {};
    int16_t m_g722Out[kFrameSamples] = {};
    int16_t m_mixed[kFrameSamples] = {};
    uint8_t m_packet[kMaxSpeexPayload] = {};
    std::atomic<int> m_speexCount{0};
    std::atomic<int> m_g722Count{0};
    std::atomic<uint16_t> m_lastSequence{0};
};

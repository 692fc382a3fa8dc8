#include "AudioDec.h"

#include "EngineServices.h"
#include "mediaclock.h"

#include <speex/speex.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// A packet this far behind the last one or more is taken as the 16-bit
// counter having wrapped, not as a late packet.
constexpr int kWrapDistance = 0x3FF0;

JitterBuffer *newJitterBuffer()
{
    JitterBuffer *j = jitter_buffer_init(640);
    // One lost 40 ms packet must cost two 20 ms gets of silence, no more; at
    // the default concealment size the buffer goes quiet for far longer.
    spx_int32_t conceal = 320;
    jitter_buffer_ctl(j, JITTER_BUFFER_SET_CONCEALMENT_SIZE, &conceal);
    return j;
}

inline int16_t saturate(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

} // namespace

AudioDec::AudioDec(EngineServices *engine, int slot) : m_engine(engine), m_slot(slot)
{
    m_decoder = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    int on = 1;
    speex_decoder_ctl(m_decoder, SPEEX_SET_ENH, &on);
    speex_bits_init(&m_bits);
    g722DecoderReset(&m_g722State);
    m_speex.jitter = newJitterBuffer();
    m_g722.jitter = newJitterBuffer();
}

AudioDec::~AudioDec()
{
    std::lock_guard<PriorityInheritingMutex> lock(m_mutex);
    speex_bits_destroy(&m_bits);
    speex_decoder_destroy(m_decoder);
    jitter_buffer_destroy(m_speex.jitter);
    jitter_buffer_destroy(m_g722.jitter);
}

void AudioDec::put(Stream &stream, const uint8_t *payload, int length, uint16_t sequenceMs, int span)
{
    // The play-out thread reads the stream's state (whether it is active)
    // under the same lock.
    std::lock_guard<PriorityInheritingMutex> lock(m_mutex);
    // The distance from the last sequence, modulo the 16-bit counter: up to
    // 65536 - 0x3FF0 ahead is forward (across a wrap too), anything nearer
    // behind is a reordered packet, also one sent just before a wrap that
    // arrives just after it.
    const int forward = (int(sequenceMs) - int(stream.lastSequence)) & 0xFFFF;
    if (!stream.active)
        stream.timeline = sequenceMs; // both the sender's counter and the timeline start at 0
    else if (forward < 65536 - kWrapDistance)
        stream.timeline += forward;
    else
        stream.timeline -= 65536 - forward;

    JitterBufferPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = reinterpret_cast<char *>(const_cast<uint8_t *>(payload));
    p.len = spx_uint32_t(length);
    p.timestamp = spx_uint32_t(stream.timeline) * 16u; // milliseconds to samples
    if (stream.playing) {
        // How long ago the buffer wanted this packet.
        const int32_t late = int32_t(uint32_t(jitter_buffer_get_pointer_timestamp(stream.jitter)) - p.timestamp);
        if (late > 0)
            stream.backlogFrames = 0;
        if (late >= kStretchLateSamples)
            stream.stretchFrames = kStretchFrames;
    }
    p.span = spx_uint32_t(span);
    jitter_buffer_put(stream.jitter, &p); // the buffer keeps its own copy
    stream.lastSequence = sequenceMs;
    stream.active = true;
    m_lastSequence = sequenceMs;
}

void AudioDec::putSpeexPacket(const uint8_t *payload, int length, uint16_t sequenceMs)
{
    if (!payload || length <= 0)
        return;
    if (length > kMaxSpeexPayload) {
        std::fprintf(stdout,
                     "AudioDec::putSpeexPacket: slot %d sent %d bytes, more than a speex packet can hold; dropped\n",
                     m_slot, length);
        return;
    }
    put(m_speex, payload, length, sequenceMs, 640);
    ++m_speexCount;
}

void AudioDec::putG722Packet(const uint8_t *payload, int length, uint16_t sequenceMs)
{
    if (!payload || length <= 0)
        return;
    // Only one message's worth is ever decoded; more is not kept.
    put(m_g722, payload, std::min(length, kG722Payload), sequenceMs, 320);
    ++m_g722Count;
}

// One 20 ms half of the speech stream: the second frame of the current
// packet when one is left, else the next packet's first frame; silence
// when none came (no loss concealment: a gap stays a gap).
void AudioDec::decodeFrame(int16_t *out)
{
    if (m_bitsPending) {
        if (speex_decode_int(m_decoder, &m_bits, out) == 0) {
            jitter_buffer_tick(m_speex.jitter);
            return;
        }
        m_bitsPending = 0;
    }
    JitterBufferPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = reinterpret_cast<char *>(m_packet);
    p.len = sizeof m_packet; // the room; the buffer writes the size back
    int packetSize = 0;
    bool decoded = false;
    if (jitter_buffer_get(m_speex.jitter, &p, 320, nullptr) == JITTER_BUFFER_OK && p.len > 0) {
        m_speex.playing = true;
        packetSize = int(p.len);
        speex_bits_read_from(&m_bits, reinterpret_cast<char *>(m_packet), int(p.len));
        decoded = speex_decode_int(m_decoder, &m_bits, out) == 0;
    }
    if (decoded)
        m_bitsPending = 1;
    else {
        std::memset(out, 0, 320 * sizeof(int16_t));
        packetSize = 0;
    }
    jitter_buffer_tick(m_speex.jitter);

    spx_int32_t activity = 0;
    speex_decoder_ctl(m_decoder, SPEEX_GET_ACTIVITY, &activity);
    if (voiceActivityStep(m_voice, timeGetTime(), activity, calcPower(out, 320), packetSize) && m_engine)
        m_engine->event_voice_activity(m_slot, m_voice.speaking != 0);
}

// One 20 ms half of the media-file stream: a 160-byte message decodes in
// two 80-byte runs; a shorter one decodes what it holds, zeros after it.
void AudioDec::decodeG722Half(int16_t *out)
{
    JitterBufferPacket p;
    std::memset(&p, 0, sizeof p);
    p.data = reinterpret_cast<char *>(m_packet);
    p.len = sizeof m_packet;
    int packetSize = 0;
    std::memset(out, 0, 320 * sizeof(int16_t));
    if (jitter_buffer_get(m_g722.jitter, &p, 320, nullptr) == JITTER_BUFFER_OK && p.len > 0) {
        m_g722.playing = true;
        packetSize = int(std::min<spx_uint32_t>(p.len, kG722Payload));
        const int first = std::min(packetSize, 80);
        const int second = std::max(0, packetSize - 80);
        g722Decode(m_packet, out, 1, first, &m_g722State);
        if (second > 0)
            g722Decode(m_packet + 80, out + 160, 1, second, &m_g722State);
    }
    jitter_buffer_tick(m_g722.jitter);

    // Speech decides the activity when there is speech; else the file does.
    if (!m_speex.active && voiceActivityStep(m_voice, timeGetTime(), 0, calcPower(out, 320), packetSize, false) &&
        m_engine)
        m_engine->event_voice_activity(m_slot, m_voice.speaking != 0);
}

const int16_t *AudioDec::getFrame()
{
    const int16_t *result;
    {
        std::lock_guard<PriorityInheritingMutex> lock(m_mutex);
        const bool speex = m_speex.active, g722 = m_g722.active;
        if (speex) {
            decodeFrame(m_speexOut);
            decodeFrame(m_speexOut + 320);
            dropBacklog(m_speex, "speech");
        }
        if (g722) {
            decodeG722Half(m_g722Out);
            decodeG722Half(m_g722Out + 320);
            dropBacklog(m_g722, "media-file");
        }
        if (speex && g722) {
            for (int i = 0; i < kFrameSamples; ++i)
                m_mixed[i] = saturate(int32_t(m_speexOut[i]) + m_g722Out[i]);
            result = m_mixed;
        } else if (speex) {
            result = m_speexOut;
        } else if (g722) {
            result = m_g722Out;
        } else {
            std::memset(m_mixed, 0, sizeof m_mixed);
            result = m_mixed;
        }
    }
    // The caller holds audioMixMutex, under which the engine clears the recorder.
    if (m_engine)
        m_engine->recordAudio(result, 640, m_slot);
    return result;
}

// After a stretch of late packets the buffer has grown its delay to cover
// them, and speex's buffer keeps that delay for as long as it remembers them
// (some 40 s). When packets have come in time for kQuietFrames frames in a
// row since, each of them leaving at least one whole packet waiting, none
// of that waiting was needed: the buffer is emptied and plays again from the
// next packet, with nothing learnt from the stretch. That delay is the one
// packets in time give a buffer from the start, so the delay returns to
// what it was before the stretch, not to some step of it. A link that is
// late again and again never makes such a run and keeps its delay. Without
// a stretch (a play-out that fell behind, a link's jitter) the run must
// last kSteadyQuietFrames.
void AudioDec::dropBacklog(Stream &stream, const char *name)
{
    spx_int32_t waiting = 0;
    jitter_buffer_ctl(stream.jitter, JITTER_BUFFER_GET_AVAILABLE_COUNT, &waiting);
    stream.backlogFrames = waiting >= 1 ? stream.backlogFrames + 1 : 0;
    const bool afterStretch = stream.stretchFrames > 0;
    if (afterStretch)
        --stream.stretchFrames;
    if (stream.backlogFrames < (afterStretch ? kQuietFrames : kSteadyQuietFrames))
        return;
    stream.backlogFrames = 0;
    stream.stretchFrames = 0;
    std::fprintf(stdout, "AudioDec: slot %d: %d %s packets of backlog dropped%s\n", m_slot, int(waiting), name,
                 afterStretch ? " after a stretch of late ones" : "");
    std::fflush(stdout);
    jitter_buffer_reset(stream.jitter);
    stream.playing = false;
    if (&stream == &m_speex)
        m_bitsPending = 0;
}

int AudioDec::averageDelay()
{
    std::lock_guard<PriorityInheritingMutex> lock(m_mutex);
    spx_int32_t count = 0;
    if (m_speex.active)
        jitter_buffer_ctl(m_speex.jitter, JITTER_BUFFER_GET_AVAILABLE_COUNT, &count);
    else if (m_g722.active)
        jitter_buffer_ctl(m_g722.jitter, JITTER_BUFFER_GET_AVAILABLE_COUNT, &count);
    m_delayHistory[m_delayIndex] = count;
    m_delayIndex = (m_delayIndex + 1) % 30;
    int32_t sum = 0;
    for (int32_t v : m_delayHistory)
        sum += v;
    return sum / 30 * 40;
}

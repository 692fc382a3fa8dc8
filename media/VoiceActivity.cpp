/*
 * Measures a frame's power and decides from it, the activity figure and the packet size when
 * speech starts or ends.
 */
#include "VoiceActivity.h"

float calcPower(const int16_t *samples, int count)
{
    if (count <= 0)
        return 0.0f;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return float(sum / count);
}

bool voiceActivityStep(VoiceActivityState &state, uint32_t now, int activity, float power, int packetSize,
                       bool needPacketBytes)
{
    // The hold times compare unsigned, as the media clock runs.
    const bool mayTest =
        (now > state.changedAt + 200 && !state.speaking) || (now > state.changedAt + 1000 && state.speaking);
    // After a change at 1000, silence is tested again from 1201 and speech from 2001.
    if (!mayTest)
        return false;
    int next = state.speaking;
    if (!next && (!needPacketBytes || packetSize > 20) && (activity > 10 || power > 300.0f))
        next = 1;
    // Activity 5 with power 200 neither starts nor ends speech. An empty packet ends it, even a
    // start made just above.
    if (next && ((activity < 1 && power <= 300.0f) || packetSize == 0))
        next = 0;
    if (next == state.speaking)
        return false;
    state.speaking = next;
    state.changedAt = now;
    return true;
}

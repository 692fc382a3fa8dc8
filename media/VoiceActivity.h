// The voice-activity rule shared by the own microphone and every received
// participant: a hysteresis on the frame's power, the decoder's activity
// figure and the packet size, with a hold time after each change (200 ms
// after speech ended, 1000 ms after it began) so a tile does not flicker.
#pragma once

#include <cstdint>

struct VoiceActivityState {
    int speaking = 0;
    uint32_t changedAt = 0;
};

// Mean of the squared samples.
float calcPower(const int16_t *samples, int count);

// One test at time now. packetSize counts the received or sent bytes (0:
// no packet); needPacketBytes asks for more than 20 of them before speech
// can begin (speex streams; the G.722 file stream has no such condition).
// Returns true when the state changed.
bool voiceActivityStep(VoiceActivityState &state, uint32_t now, int activity, float power, int packetSize,
                       bool needPacketBytes = true);

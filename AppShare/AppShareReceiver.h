// The engine's entry points into application sharing. Until sharing itself is
// built these count what arrives and do nothing else.
#pragma once

#include <cstdint>

void initAppShareReceiver();
void setHookTargetWindow(void *mainWindow);
void stopHookWindow();
void receiveAppSharePacket(const uint8_t *message, int length);
void onRemoteControlMessage(const uint8_t *message, int length);

int receivedAppSharePackets();
int receivedRemoteControlMessages();

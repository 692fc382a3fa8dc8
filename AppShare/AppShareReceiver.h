// The engine's entry points into application sharing. Until sharing itself is
// built these count what arrives and do nothing else.
#pragma once

#include <cstdint>

void initAppShareReceiver();
void setHookTargetWindow(void *mainWindow);
void stopHookWindow();
void receiveAppSharePacket(const uint8_t *message, int length);
// sender: the participant id of the member the message came from.
void onRemoteControlMessage(uint32_t sender, const uint8_t *message, int length);

int receivedAppSharePackets();
int receivedRemoteControlMessages();

// Sharing side: a full picture for members that just joined, the end of the
// screen capture at hang-up, and the shared windows brought to the front
// (restoring minimised ones when asked) before a remote-control grant.
void requestFullAppSharePicture();
void stopAppShareCapture();
void raiseSharedWindows(bool restoreMinimised);

int fullAppSharePictureRequests();
int appShareCaptureStops();
int sharedWindowRaises();

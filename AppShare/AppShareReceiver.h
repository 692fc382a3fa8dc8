// The engine's entry points into application sharing: start-up and
// shutdown, the receivers of share packets (type 10) and remote-control
// events (type 11) on the network thread, and the sharing side's reactions
// to joins, hang-up and remote-control grants.
#pragma once

#include <cstdint>

class EngineServices;

// Engine start: the engine application sharing sends through and reports
// to (null at engine destruction).
void attachAppShareEngine(EngineServices *engine);
EngineServices *appShareEngine();

void initAppShareReceiver();
// Engine start and shutdown: the desktop event thread.
void setHookTargetWindow(void *mainWindow);
void stopHookWindow();

// sender: the slot of the member the message came from (the link it came
// on, or the relay's stamp of its originating connection).
void receiveAppSharePacket(int sender, const uint8_t *message, int length);
void onRemoteControlMessage(int sender, const uint8_t *message, int length);
// A member announced (true) or ended (false) a share.
void noteAppShareAnnouncement(int senderSlot, bool sharing);

// Sharing side: a member joined (the capture starts, or the newcomer gets a
// full picture), hang-up (every share ends), and a remote-control grant or
// withdrawal for a member, which also brings the shared windows to the
// front (restoring minimised ones on a grant).
void requestFullAppSharePicture();
void stopAppShareCapture();
void setRemoteControlGrantFor(uint32_t participantId, bool granted);
void raiseSharedWindows(bool restoreMinimised);

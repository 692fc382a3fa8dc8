// Remote control of a shared window. A viewer granted control sends its
// mouse and key input as 12-byte type-11 messages; the sharer replays the
// events of granted members into the shared window. The same type carries
// the sharer's cursor position (kind 11) to the viewers.
//
// Message: bytes 4-7 value (x, Qt key or horizontal wheel steps), byte 8
// the kind, bytes 10-11 second (y, the key's UTF-16 text unit, or vertical
// wheel steps).
#pragma once

#include <cstdint>

enum RemoteControlKind : int {
    RC_RESTORE = 0,
    RC_KEY_UP = 1,
    RC_KEY_DOWN = 2,
    RC_MOVE = 3,
    RC_LEFT_DOWN = 4,
    RC_LEFT_UP = 5,
    RC_RIGHT_DOWN = 6,
    RC_RIGHT_UP = 7,
    RC_MIDDLE_DOWN = 8,
    RC_MIDDLE_UP = 9,
    RC_TO_FRONT = 10,
    RC_CURSOR_POS = 11,
    RC_UNUSED_12 = 12,
    RC_WHEEL = 15,
};

// The thread message that carries a coalesced pointer event to the sound
// engine's thread.
constexpr int kAppShareEventMessage = 1132;

// Sends one event: moves and cursor positions (kinds 3, 11, 12) wait for
// the sound engine's next frame, the rest go at once.
void sendRemoteControlEvent(int kind, int value, int second);
// The sound engine's frame hook: sends the latest waiting pointer event
// when it differs from the one sent last. Called once per 40 ms frame on
// the sound engine's thread.
void sendAppShareEventForFrame();

// A type-11 message from member `sender` (-1: relayed, sender not named).
void handleRemoteControlMessage(int sender, const uint8_t *message, int length);
// Replays one event against capture-table entry `index`.
void injectRemoteControlEvent(int kind, int index, int value, int second);

// The members allowed to steer this machine's share, by participant id.
void setRemoteControlGrant(uint32_t participantId, bool granted);
void clearRemoteControlGrants();
// Grants of members that left are dropped (their held input released).
void pruneRemoteControlGrants();
// Lets go of every button and key replayed and not yet released.
void releaseRemoteInput();

// The Windows virtual key for a Qt key code (0 when none).
int virtualKeyForQtKey(int qtKey);

// The share stream: pictures of a shared window as TROV H.264 inside type-10
// messages on the sharing channel, cut into pieces that fit one network
// packet and paced on the audio frame clock at low bit rates, plus small
// control packets for the window's state and the sharer's cursor shape; and
// the receiving side, which reassembles each NAL unit per sender and slot,
// decodes it and shows the picture and cursor on the share tile.
//
// Control word (bytes 4-7): bits 31-20 the x origin, or 4095 for a control
// packet; bits 19-8 the y origin or the control kind; bits 7-2 the slot;
// bit 1 the last piece of a NAL unit; bit 0 the end of the first unit of a
// new-size picture. Bytes 8-11: the payload length.
#pragma once


#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct CursorShape;
// The codec handle (comp_lib/trov.h, which .cpp files include before any Qt
// header: its kernel table has a member Qt's keywords would rewrite).
struct TrovHandleBlock;
using TrovHandle = TrovHandleBlock *;

constexpr int kShareControlValue = 4095;
constexpr int kShareSlots = 64;
constexpr int kMaxShareFragment = 960;
constexpr size_t kShareReassemblyBytes = 1000000;
// A cursor payload above this would not pass the relay in one message.
constexpr size_t kMaxCursorPayload = 1960;

enum AppShareControlKind : int {
    SHARE_MINIMISED = 0,
    SHARE_RESTORED = 1,
    SHARE_FOREGROUND = 2,
    SHARE_STOPPED = 3,
    SHARE_CURSOR = 4,
};

enum ShareMode : int { SHARE_MODE_NORMAL = 0, SHARE_MODE_KEY = 1, SHARE_MODE_NEW_SIZE = 2, SHARE_MODE_RESEND = 3 };

uint32_t shareControlWord(int value, int kindOrY, int slot);

// Where share messages go: (message, length, channel, wait for room).
// The engine installs its send-to-all when it starts.
using AppShareTransport = std::function<void(const uint8_t *, size_t, int, bool)>;
void setAppShareTransport(AppShareTransport transport);
// The own participant's name for the preview caption.
void setAppShareOwnName(const char *name);

// The share encoder for a picture of width x height (null when the codec
// refuses the size).
TrovHandle createShareEncoder(int width, int height);

// Sends one picture (encoded with `encoder` in `mode`) or, with x 4095, the
// control packet of kind y whose payload is width x height bytes of data.
// Returns 1. Serialised: one sender at a time.
int sendAppShareFrame(TrovHandle encoder, int width, int height, const uint8_t *data, int mode, int x, int y, int slot);
// The NAL units of one encoded picture as pieces; returns the byte budget
// per piece used.
int sendAppShareFragments(const uint8_t *output, const int *nalSizes, uint32_t controlWord, int mode);
// The cursor payload: hot spot x and y, then a PNG of the cursor on a
// 32 x 32 canvas; the built-in arrow when no shape is given or the PNG
// would not fit.
std::vector<uint8_t> cursorToImage(const CursorShape *shape);
void sendCursorShape(const CursorShape *shape, int slot);

// Receiving (the network thread). sender: the member's slot, -1 when the
// message came over the relay, which does not say who sent it.
int receiveShareMessage(int sender, const uint8_t *message, int length);
// Which member's share packets count when the relay does not name a sender:
// only while exactly one member announced a share.
void noteShareAnnouncement(int slot, bool sharing);
void forgetShareAnnouncements();
// The origin of the last picture shown (for the remote cursor).
void lastShareOrigin(int &x, int &y);
void prepareShareReceiver();

#include "AppShareReceiver.h"

#include <atomic>

namespace {
std::atomic<int> sharePackets{0};
std::atomic<int> controlMessages{0};
}

void initAppShareReceiver() {}

void setHookTargetWindow(void *) {}

void stopHookWindow() {}

void receiveAppSharePacket(const uint8_t *message, int length)
{
    if (message && length >= 12)
        ++sharePackets;
}

void onRemoteControlMessage(uint32_t sender, const uint8_t *message, int length)
{
    if (sender && message && length >= 12)
        ++controlMessages;
}

int receivedAppSharePackets() { return sharePackets.load(); }
int receivedRemoteControlMessages() { return controlMessages.load(); }

namespace {
std::atomic<int> fullPictureRequests{0};
std::atomic<int> captureStops{0};
std::atomic<int> windowRaises{0};
} // namespace

void requestFullAppSharePicture() { ++fullPictureRequests; }
void stopAppShareCapture() { ++captureStops; }
void raiseSharedWindows(bool restoreMinimised) { ++windowRaises; }

int fullAppSharePictureRequests() { return fullPictureRequests.load(); }
int appShareCaptureStops() { return captureStops.load(); }
int sharedWindowRaises() { return windowRaises.load(); }

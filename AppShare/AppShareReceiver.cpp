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

void onRemoteControlMessage(const uint8_t *message, int length)
{
    if (message && length >= 12)
        ++controlMessages;
}

int receivedAppSharePackets() { return sharePackets.load(); }
int receivedRemoteControlMessages() { return controlMessages.load(); }

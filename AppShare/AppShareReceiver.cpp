/*
 * Forwards engine calls to the modules that capture, stream and control shared windows, and holds
 * the attached engine in an atomic pointer. attachAppShareEngine also installs the transport
 * through which share messages leave.
 */
#include "AppShareReceiver.h"

#include "AppSharing.h"
#include "CaptureEngine.h"
#include "EngineServices.h"
#include "RemoteControl.h"
#include "ShareStream.h"

#include <atomic>

namespace {
std::atomic<EngineServices *> engineInUse{nullptr};
}

void attachAppShareEngine(EngineServices *engine)
{
    engineInUse.store(engine);
    if (!engine) {
        setAppShareTransport(nullptr);
        return;
    }
    setAppShareOwnName(engine->ownName());
    // The lambda keeps the raw pointer, so null has to be attached before the engine is destroyed;
    // that replaces this transport.
    setAppShareTransport([engine](const uint8_t *message, size_t length, int channel, bool wait) {
        engine->sendToAll(message, length, channel, wait, false);
    });
}

EngineServices *appShareEngine() { return engineInUse.load(); }

void initAppShareReceiver() { prepareShareReceiver(); }

void setHookTargetWindow(void *) { startCaptureEvents(); }

void stopHookWindow() { stopCaptureEvents(); }

void receiveAppSharePacket(int sender, const uint8_t *message, int length)
{
    receiveShareMessage(sender, message, length);
}

void onRemoteControlMessage(int sender, const uint8_t *message, int length)
{
    handleRemoteControlMessage(sender, message, length);
}

void noteAppShareAnnouncement(int senderSlot, bool sharing) { noteShareAnnouncement(senderSlot, sharing); }

void requestFullAppSharePicture()
{
    startScreenCapture();
    appSharing.requestRefresh();
}

void stopAppShareCapture() { stopScreenCapture(); }

void setRemoteControlGrantFor(uint32_t participantId, bool granted) { setRemoteControlGrant(participantId, granted); }

void raiseSharedWindows(bool restoreMinimised)
{
    WindowSystem *ws = threadWindowSystem();
    if (!ws)
        return;
    // sharedWindows returns a copy, so registryMutex is not held during the window-system calls. A
    // minimised window is restored before it is raised.
    for (const WsWindow &w : appSharing.sharedWindows()) {
        if (restoreMinimised && ws->isMinimised(w))
            ws->restore(w);
        ws->raise(w);
    }
}

/*
 * Decides which camera system the process uses: one installed by setCameraSystem() comes first,
 * otherwise the one built once from the environment and kept.
 */
#include "camera.h"
#include "camera_v4l2.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::atomic<CameraSystem *> installed{nullptr};

CameraSystem &chosen()
{
    static std::unique_ptr<CameraSystem> system;
    static std::once_flag once;
    std::call_once(once, [] {
        const char *choice = std::getenv("KORVALIN_CAMERA");
        // An unset or unknown value falls through to V4L2.
        if (choice && std::strcmp(choice, "synthetic") == 0)
            system = makeSyntheticCameraSystem();
        else if (choice && std::strncmp(choice, "file:", 5) == 0)
            system = makeFileCameraSystem(choice + 5);
        else
            system = makeV4l2CameraSystem(linuxV4l2Syscalls());
    });
    return *system;
}

} // namespace

CameraSystem &cameraSystem()
{
    if (CameraSystem *s = installed.load())
        return *s;
    return chosen();
}

// Only the pointer is stored; the caller keeps ownership.
void setCameraSystem(CameraSystem *system) { installed.store(system); }

// Cameras as the capture code needs them: list them, open one by name, ask
// for a pixel format and size and read back what it will deliver, set and
// read the frame rate, start, take the newest frame (with a time limit and
// a wake-up from another thread), stop. One camera system is chosen per
// process: KORVALIN_CAMERA=synthetic, KORVALIN_CAMERA=file:PATH, or V4L2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class CameraPixel {
    I420, // planar 4:2:0
    Mjpeg, // one JPEG image per frame
    Yuyv, // packed Y0 U Y1 V
    Uyvy, // packed U Y0 V Y1
    Bgr24, // rows bottom-up as delivered by wait(), B G R
    Bgr32, // rows bottom-up as delivered by wait(), B G R x
};

struct CameraMode {
    CameraPixel pixel = CameraPixel::I420;
    int width = 0;
    int height = 0;
};

// One open camera. wake() and stop() may be called from another thread
// while wait() runs; everything else belongs to the capturing thread.
class CameraDevice {
public:
    virtual ~CameraDevice() = default;
    // Asks for a format; true when the camera agrees to that pixel format,
    // with the size it will actually deliver in `delivered`.
    virtual bool tryMode(const CameraMode &wanted, CameraMode &delivered) = 0;
    // Asks for a rate; frameRate() is what the camera then reports (0 when
    // it does not tell).
    virtual void setFrameRate(float fps) = 0;
    virtual float frameRate() const = 0;
    // Starts streaming in the last agreed mode.
    virtual bool start() = 0;
    // Waits up to timeoutMs for a frame newer than the last one taken and
    // copies the newest into dst: packed rows (RGB bottom-up), at most
    // capacity bytes. The bytes copied; 0 on time-out or wake, -1 when the
    // camera failed or was stopped.
    virtual long wait(uint8_t *dst, size_t capacity, int timeoutMs) = 0;
    // Ends a running wait() early (it returns 0).
    virtual void wake() = 0;
    // Ends streaming; later waits return -1.
    virtual void stop() = 0;
    virtual std::string name() const = 0;
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;
    // The names of the cameras, in the system's order.
    virtual std::vector<std::string> list() = 0;
    // Opens the camera of that name, or the first one when no name is
    // equal; null when there is none or it cannot be opened.
    virtual std::unique_ptr<CameraDevice> open(const std::string &name) = 0;
};

// The camera system of this process (from KORVALIN_CAMERA on first use).
CameraSystem &cameraSystem();
// Installs another system (tests); null restores the chosen one.
void setCameraSystem(CameraSystem *system);

// The systems, for the chooser and for tests.
std::unique_ptr<CameraSystem> makeSyntheticCameraSystem();
std::unique_ptr<CameraSystem> makeFileCameraSystem(const std::string &path);

// The synthetic camera's picture number `counter` at w x h in I420 (planes
// packed): a moving picture whose top row of 16 blocks of 16x16 carries the
// counter's bits, most significant first, black 0 and white 1.
void syntheticPicture(uint32_t counter, int width, int height, uint8_t *i420);
// Reads that counter back from an I420 picture (any later stage's copy of
// it, as long as the blocks survive); -1 when the blocks are not clear.
int syntheticCounterOf(const uint8_t *i420, int width, int height);

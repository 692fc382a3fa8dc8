// The V4L2 camera system and the narrow seam of system calls it goes
// through, so it can run against scripted devices where no /dev/video*
// node exists.
#pragma once

#include "camera.h"

#include <sys/types.h>

struct pollfd;

class V4l2Syscalls {
public:
    virtual ~V4l2Syscalls() = default;
    // The device nodes to look at ("/dev/video0", ...).
    virtual std::vector<std::string> nodes() = 0;
    virtual int open(const std::string &path) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual void *mmap(size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void *address, size_t length) = 0;
    // poll(2) over the device and the wake descriptor.
    virtual int poll(struct pollfd *fds, int count, int timeoutMs) = 0;
};

// The real system calls.
V4l2Syscalls &linuxV4l2Syscalls();

std::unique_ptr<CameraSystem> makeV4l2CameraSystem(V4l2Syscalls &calls);

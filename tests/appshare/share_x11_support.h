// Shared pieces of the application-sharing tests against a real X server:
// an Xvfb of the suite's own with openbox managing it, and the test window
// program (another process) with the lines it prints. Include it last:
// Xlib's macros would rewrite names in headers after it.
#pragma once

#include "window_manager_probe.h"
#include "x11_fixture.h"
#include "share_support.h"

#include "windowsystem.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/Xlib.h>

// The test window program on a display, with what it prints read line by
// line with time-outs. It ends by its pid with the object.
class TestWindow {
public:
    ~TestWindow() { stop(); }
    // Starts it with these options; true once it showed its window.
    bool start(const std::string &display, const std::vector<std::string> &options)
    {
        stop();
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_fd = fds[0];
        std::vector<std::string> argv = {std::string(KORVALIN_BINARY_DIR) +
                                         "/tests/appshare/korvalin_share_test_window"};
        argv.insert(argv.end(), options.begin(), options.end());
        const bool ok = m_program.start(argv, {"DISPLAY=" + display}, fds[1]);
        close(fds[1]);
        // A Qt program under the sanitizers, mapped through openbox, can take
        // well over ten seconds to show on a loaded two-core machine.
        const std::string ready = ok ? expect("READY ", 60000) : std::string();
        if (ready.empty())
            return false;
        window = std::stoul(ready.substr(6));
        return true;
    }
    void stop()
    {
        m_program.stop();
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        m_lines.clear();
        m_consumed = 0;
        m_partial.clear();
    }
    bool running() { return m_program.running(); }
    pid_t pid() const { return m_program.pid(); }
    // The next line starting with prefix, or "" after timeoutMs.
    std::string expect(const std::string &prefix, int timeoutMs = 10000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (m_consumed < m_lines.size()) {
                const std::string &l = m_lines[m_consumed++];
                if (l.compare(0, prefix.size(), prefix) == 0)
                    return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(int(left.count())))
                return std::string();
        }
    }
    // The lines not yet consumed, after waiting waitMs for more.
    std::vector<std::string> rest(int waitMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(int(left.count())))
                break;
        }
        std::vector<std::string> out(m_lines.begin() + long(m_consumed), m_lines.end());
        m_consumed = m_lines.size();
        return out;
    }
    // The client window it made.
    unsigned long window = 0;

private:
    // Reads what came within waitMs; false once the program closed its end.
    bool pump(int waitMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return true; // time-out: the caller decides
        char buf[4096];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
        return true;
    }
    ChildPid m_program;
    int m_fd = -1;
    std::vector<std::string> m_lines;
    size_t m_consumed = 0;
    std::string m_partial;
};

// One Xvfb (1024x768) with openbox for a suite, and this process's Xlib
// connection to it; display stays null when either did not come up.
class OpenboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        unsetenv("KORVALIN_SCREEN");
        server = new XvfbServer;
        wm = new ChildPid;
        if (!server->start({"0 1024x768x24"}))
            return;
        server->makeCurrent();
        if (!wm->start({"openbox", "--sm-disable"}, {"DISPLAY=" + server->display()}))
            return;
        if (waitForWindowManager(server->display(), 60000))
            display = XOpenDisplay(server->display().c_str());
    }
    static void TearDownTestSuite()
    {
        if (display)
            XCloseDisplay(display);
        display = nullptr;
        // The connections of the code under test (the window system's, the
        // injector's) close at exit, after the server is gone; Xlib's answer
        // to that is exit() inside exit. End at once then, with the suite's
        // result.
        XSetIOErrorHandler([](Display *) -> int {
            std::fflush(stdout);
            _exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
        });
        delete wm;
        delete server;
        wm = nullptr;
        server = nullptr;
    }
    // The viewable top-level window of that title, as the sharer lists it.
    static WsWindow listed(WindowSystem *ws, const std::string &title)
    {
        for (const WsTopLevel &t : ws->topLevels())
            if (t.title == title && t.viewable)
                return t.window;
        return WsWindow();
    }
    // A client window's top-left on the root.
    static void clientOrigin(unsigned long client, int &x, int &y)
    {
        Window child;
        XTranslateCoordinates(display, Window(client), DefaultRootWindow(display), 0, 0, &x, &y, &child);
    }

    static inline XvfbServer *server = nullptr;
    static inline ChildPid *wm = nullptr;
    static inline Display *display = nullptr;
};

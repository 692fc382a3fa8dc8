// Child processes for tests against a real X server: an Xvfb of our own
// (display number from -displayfd, so parallel tests never collide) and
// any program run on it. Each child is ended by its pid when the fixture
// goes, on every exit path of the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class ChildPid {
public:
    ChildPid() = default;
    ChildPid(const ChildPid &) = delete;
    ChildPid &operator=(const ChildPid &) = delete;
    ~ChildPid() { stop(); }

    // Starts argv[0] (searched in PATH) with the given extra environment
    // entries; stdout goes to outFd when it is not -1.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}, int outFd = -1,
               int keepFd = -1)
    {
        stop();
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // The child's environment is built here: after fork only
        // async-signal-safe calls are allowed.
        std::vector<std::string> envText;
        for (char **e = environ; *e; ++e)
            envText.emplace_back(*e);
        for (const std::string &e : env) {
            const std::string key = e.substr(0, e.find('=') + 1);
            for (std::string &old : envText)
                if (old.compare(0, key.size(), key) == 0)
                    old = "-";
            envText.push_back(e);
        }
        std::vector<char *> envp;
        for (std::string &e : envText)
            if (e != "-")
                envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            if (outFd >= 0)
                dup2(outFd, 1);
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keepFd)
                    close(fd);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        return m_pid > 0;
    }

    bool running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// An Xvfb of our own. screens: the -screen arguments, e.g. {"0 640x480x24"}.
class XvfbServer {
public:
    bool start(const std::vector<std::string> &screens, const std::vector<std::string> &extra = {})
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset"};
        for (const std::string &s : screens) {
            argv.push_back("-screen");
            const size_t space = s.find(' ');
            argv.push_back(s.substr(0, space));
            argv.push_back(s.substr(space + 1));
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        const bool started = m_server.start(argv, {}, -1, fds[1]);
        close(fds[1]);
        std::string number;
        if (started) {
            // Xvfb writes the number once it accepts clients.
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until && m_server.running()) {
                char c;
                const ssize_t n = read(fds[0], &c, 1);
                if (n == 1) {
                    if (c == '\n')
                        break;
                    number += c;
                } else if (n == 0) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
        close(fds[0]);
        if (number.empty()) {
            m_server.stop();
            return false;
        }
        m_display = ":" + number;
        return true;
    }

    const std::string &display() const { return m_display; }
    // Points this process's Xlib and Qt at the server.
    void makeCurrent() const { setenv("DISPLAY", m_display.c_str(), 1); }
    void stop() { m_server.stop(); }

private:
    ChildPid m_server;
    std::string m_display;
};

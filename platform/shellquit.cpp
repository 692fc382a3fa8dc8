/*
 * Carries termination signals over to the event loop: the signal handler writes one byte into a
 * socket pair, and a notifier on the other end reads it and runs the callback as ordinary code,
 * outside signal context.
 */
#include "shellquit.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int sig)
{
    const char byte = char(sig);
    // Only async-signal-safe work here: wake the event loop.
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

void installTerminationHandler(std::function<void()> onTerminate)
{
    // Already installed: the first callback stays and the new one is dropped.
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("installTerminationHandler: socketpair");
        return;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onTerminate] {
        char byte;
        if (::read(signalPipe[0], &byte, 1) == 1 && onTerminate)
            onTerminate();
    });
    // The handlers go in last, when the pair they write to is open.
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

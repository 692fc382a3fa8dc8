#pragma once

#include <QString>

#include <functional>
#include <memory>

// The channel between the first running instance of the client and later
// starts of the same user. The first start listens; a later start finds the
// listener, hands it one text and ends.
class SingleInstanceChannel {
public:
    using MessageHandler = std::function<void(const QString &)>;

    virtual ~SingleInstanceChannel() = default;

    // True when another process of the same user listens under this id.
    // When none does, this process becomes the listener.
    virtual bool isRunning() = 0;
    // Hands text to the listener; false when it did not take it in time.
    virtual bool sendMessage(const QString &text, int timeoutMs) = 0;
    // Called on the listening process's thread for every text received.
    virtual void setMessageHandler(MessageHandler handler) = 0;
};

// Local-socket channel in the user's runtime directory, reachable by that
// user only. Must be created on the thread that runs the event loop.
std::unique_ptr<SingleInstanceChannel> createLocalInstanceChannel(const QString &appId);

// In-process channel for tests: channels of the same id within one process
// see each other.
std::unique_ptr<SingleInstanceChannel> createFakeInstanceChannel(const QString &appId);

// The socket path the local channel uses for appId (for diagnostics and tests).
QString localInstanceSocketPath(const QString &appId);

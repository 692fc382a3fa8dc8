/*
 * Keeps one process-wide map from id to listening channel, guarded by a mutex. The first
 * isRunning() for an id claims the entry, sendMessage() looks it up and calls that channel's
 * handler directly, and destruction frees the id.
 */
#include "singleinstance.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>

namespace {

class FakeInstanceChannel;

QMutex registryMutex;
QMap<QString, FakeInstanceChannel *> listeners;

class FakeInstanceChannel : public SingleInstanceChannel {
public:
    explicit FakeInstanceChannel(const QString &id) : appId(id) { }

    ~FakeInstanceChannel() override
    {
        QMutexLocker lock(&registryMutex);
        // A channel that never became the listener must leave the real listener's entry alone.
        if (listeners.value(appId) == this)
            listeners.remove(appId);
    }

    bool isRunning() override
    {
        QMutexLocker lock(&registryMutex);
        FakeInstanceChannel *other = listeners.value(appId);
        if (other == this)
            return false;
        if (other)
            return true;
        listeners.insert(appId, this);
        return false;
    }

    bool sendMessage(const QString &text, int) override
    {
        MessageHandler target;
        {
            QMutexLocker lock(&registryMutex);
            FakeInstanceChannel *other = listeners.value(appId);
            if (!other || other == this || !other->handler)
                return false;
            target = other->handler;
        }
        // Runs on the sender's thread after the lock is released; a handler that used a channel
        // would otherwise deadlock on the non-recursive mutex.
        target(text);
        return true;
    }

    void setMessageHandler(MessageHandler h) override { handler = std::move(h); }

private:
    QString appId;
    MessageHandler handler;
};

} // namespace

std::unique_ptr<SingleInstanceChannel> createFakeInstanceChannel(const QString &appId)
{
    return std::make_unique<FakeInstanceChannel>(appId);
}

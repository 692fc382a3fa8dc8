/*
 * Sits between the event loop and an instance channel: text the channel receives is queued and
 * then emitted as messageReceived, while queries and outgoing text go straight through to it.
 */
#include "SingleApplication.h"

#include "singleinstance.h"

#include <QMetaObject>

SingleApplication::SingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv), channel(createLocalInstanceChannel(appId))
{
    attach();
}

SingleApplication::SingleApplication(std::unique_ptr<SingleInstanceChannel> ch, int &argc, char **argv)
    : QApplication(argc, argv), channel(std::move(ch))
{
    attach();
}

SingleApplication::~SingleApplication() = default;

void SingleApplication::attach()
{
    // The queued call has this as its context, so Qt drops one still pending when the application
    // is destroyed.
    channel->setMessageHandler([this](const QString &text) {
        // Delivered through the event loop, so a handler never runs inside
        // the socket's own notification.
        QMetaObject::invokeMethod(
            this, [this, text] { emit messageReceived(text); }, Qt::QueuedConnection);
    });
}

bool SingleApplication::isRunning() { return channel->isRunning(); }

bool SingleApplication::sendMessage(const QString &message, int timeout)
{
    return channel->sendMessage(message, timeout);
}

#pragma once

#include <QApplication>
#include <QString>

#include <memory>

class SingleInstanceChannel;

// A QApplication that runs once per user: a later start finds the running
// instance (isRunning), hands it its command line (sendMessage) and ends;
// the running instance receives the text as messageReceived on the GUI
// thread.
class SingleApplication : public QApplication {
    Q_OBJECT
public:
    SingleApplication(const QString &appId, int &argc, char **argv);
    // Takes the given channel instead of the local socket one (tests).
    SingleApplication(std::unique_ptr<SingleInstanceChannel> channel, int &argc, char **argv);
    ~SingleApplication() override;

    bool isRunning();
    bool sendMessage(const QString &message, int timeout);

signals:
    void messageReceived(const QString &message);

private:
    void attach();

    std::unique_ptr<SingleInstanceChannel> channel;
};

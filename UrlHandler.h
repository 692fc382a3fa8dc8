#pragma once

#include <QObject>
#include <QUrl>

// Takes call links ("-c" on a command line). For now it keeps the link for
// the moment the engine connects.
class UrlHandler : public QObject {
    Q_OBJECT
public:
    explicit UrlHandler(QObject *parent = nullptr);

    QUrl pendingTarget() const { return pending; }

public slots:
    void process(const QUrl &url);
    void connectedToServer();
    void popUpRejected();

private:
    QUrl pending;
};

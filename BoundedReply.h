// The limits of every reply the client reads from the directory service and
// from call-link lookups, the directory client's, the link handler's and the
// QML list models' alike: a body of at most 16 MiB, counted as it arrives
// (a contact list of 100,000 entries fits), an XML element depth of at most
// 64 (the service's replies are 3 deep), and a time limit. A reply over a
// limit ends as a failed one: its reader sees an error and no body.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

constexpr qint64 kReplyBodyLimit = 16 * 1024 * 1024;
constexpr int kReplyDepthLimit = 64;
constexpr int kReplyTimeLimitMs = 30000;

// A network access manager whose replies are BoundedReply objects.
class BoundedNetworkAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit BoundedNetworkAccessManager(QObject *parent = nullptr);
    // The time limit of the replies started from now on.
    void setTimeLimit(int ms) { timeLimitMs = ms; }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    int timeLimitMs = kReplyTimeLimitMs;
};

// Holds the body of the real reply as it arrives, in one buffer that never
// grows past the size limit, and hands it on, whole, only when it ended
// within the limits. The XML depth is checked once the body is whole, with a
// pull reader, which needs no stack of its own. (Followed while the body
// arrives, the reader would keep a copy of the text it is in, twice the size
// in UTF-16 and growing with it: a reply of one long text over the size
// limit would cost three times the limit before it is refused.) A body that
// is not XML (a JSON lookup reply) is bounded in size and time only.
class BoundedReply : public QNetworkReply {
    Q_OBJECT
public:
    BoundedReply(QNetworkReply *inner, int timeLimitMs, QObject *parent);
    ~BoundedReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void ignoreSslErrors() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override;

private:
    void takeArrived();
    bool depthWithinLimit() const;
    void innerFinished();
    void takeMetaData();
    void fail(NetworkError code, const QString &why);

    QPointer<QNetworkReply> inner;
    QByteArray body;
    qint64 readPos = 0;
};

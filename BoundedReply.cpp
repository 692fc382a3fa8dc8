/*
 * Wraps a network reply in one that collects the body and shows it to the reader only after the
 * real reply has ended within the limits. takeArrived counts and stores the data; innerFinished
 * checks the XML depth, then publishes the body. Refusals, time-outs and aborts meet in fail,
 * which drops the body and finishes with an error. The finished flag is the gate: reading starts
 * after it, and late calls then change nothing.
 */
#include "BoundedReply.h"

#include <QDebug>
#include <QTimer>
#include <QXmlStreamReader>

#include <cstring>

BoundedNetworkAccessManager::BoundedNetworkAccessManager(QObject *parent) : QNetworkAccessManager(parent) { }

QNetworkReply *BoundedNetworkAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                          QIODevice *outgoingData)
{
    QNetworkReply *inner = QNetworkAccessManager::createRequest(op, request, outgoingData);
    return new BoundedReply(inner, timeLimitMs, this);
}

BoundedReply::BoundedReply(QNetworkReply *real, int timeLimitMs, QObject *parent) : QNetworkReply(parent), inner(real)
{
    // The transfer waits while this much is unread, so a sender faster than
    // this thread fills no queue behind the limit check.
    inner->setReadBufferSize(256 * 1024);
    setRequest(inner->request());
    setUrl(inner->url());
    setOperation(inner->operation());
    // Unbuffered, so QIODevice keeps no second copy of the body.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    connect(inner, &QNetworkReply::readyRead, this, &BoundedReply::takeArrived);
    connect(inner, &QNetworkReply::finished, this, &BoundedReply::innerFinished);
    connect(inner, &QNetworkReply::metaDataChanged, this, [this] {
        takeMetaData();
        emit metaDataChanged();
    });
    connect(inner, &QNetworkReply::sslErrors, this, &BoundedReply::sslErrors);
    connect(inner, &QNetworkReply::encrypted, this, &BoundedReply::encrypted);
    connect(inner, &QNetworkReply::uploadProgress, this, &BoundedReply::uploadProgress);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &BoundedReply::abort);
    // The timer covers the whole transfer and is not restarted by arriving data. If it fires after
    // the end, fail() returns at once.
    timer->start(timeLimitMs);
}

// The real reply stays a child of the manager, as the manager's own end
// deletes every reply among its children one after the other.
BoundedReply::~BoundedReply()
{
    if (inner) {
        // Disconnected first, because aborting a running reply emits signals that would reach this
        // half-destroyed object.
        inner->disconnect(this);
        inner->abort();
        inner->deleteLater();
    }
}

void BoundedReply::takeArrived()
{
    if (!inner || isFinished())
        return;
    const QByteArray chunk = inner->readAll();
    // Tested before the append, so the buffer never holds more than the limit, not even for a
    // moment.
    if (body.size() + chunk.size() > kReplyBodyLimit) {
        qWarning().noquote() << "BoundedReply: the reply of" << url().toString(QUrl::RemoveQuery) << "is longer than"
                             << kReplyBodyLimit << "bytes; it is refused";
        fail(UnknownContentError, tr("The reply is longer than the client accepts."));
        return;
    }
    const qint64 needed = body.size() + chunk.size();
    if (needed > body.capacity()) {
        // Doubling, as appending does, but never past the limit: an append
        // of its own would make the block of a body near the limit twice
        // the limit.
        body.reserve(int(qMin(qMax(needed, 2 * qint64(body.capacity())), kReplyBodyLimit)));
    }
    body += chunk;
    // The total is given as -1, unknown. There is no readyRead here, as the bytes stay hidden
    // until innerFinished.
    emit downloadProgress(body.size(), -1);
}

bool BoundedReply::depthWithinLimit() const
{
    // Handed over in pieces: given the whole body at once, the reader would
    // decode all of it into UTF-16 before its first token.
    constexpr int kPiece = 64 * 1024;
    QXmlStreamReader xml;
    int depth = 0;
    for (int at = 0; at < body.size(); at += kPiece) {
        // fromRawData wraps the bytes without copying; body stays unchanged while the reader runs.
        // A body of 150,000 bytes goes in as 65,536, 65,536 and 18,928.
        xml.addData(QByteArray::fromRawData(body.constData() + at, qMin(kPiece, body.size() - at)));
        while (!xml.atEnd()) {
            const QXmlStreamReader::TokenType t = xml.readNext();
            // The root element has depth 1, so 64 nested elements pass and the start of a 65th
            // refuses the body.
            if (t == QXmlStreamReader::StartElement && ++depth > kReplyDepthLimit)
                return false;
            if (t == QXmlStreamReader::EndElement)
                --depth;
            if (t == QXmlStreamReader::Invalid) {
                // Not XML from here on: its readers stop at the same place.
                if (xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
                    return true;
                break;
            }
        }
    }
    return true;
}

void BoundedReply::innerFinished()
{
    if (!inner || isFinished())
        return;
    // Fetches what is still unread in the real reply. This can pass the limit and finish the reply
    // through fail(), hence the second test.
    takeArrived();
    if (isFinished())
        return;
    takeMetaData();
    if (inner->error() != NoError) {
        fail(inner->error(), inner->errorString());
        return;
    }
    if (!depthWithinLimit()) {
        qWarning().noquote() << "BoundedReply: the reply of" << url().toString(QUrl::RemoveQuery)
                             << "nests elements deeper than" << kReplyDepthLimit << "; it is refused";
        fail(UnknownContentError, tr("The reply nests its elements deeper than the client accepts."));
        return;
    }
    // Set before the signals, because readData and bytesAvailable hold the body back until then.
    setFinished(true);
    emit metaDataChanged();
    if (!body.isEmpty())
        emit readyRead();
    emit finished();
}

void BoundedReply::takeMetaData()
{
    if (!inner)
        return;
    setUrl(inner->url());
    for (const RawHeaderPair &h : inner->rawHeaderPairs())
        setRawHeader(h.first, h.second);
    for (QNetworkRequest::Attribute a :
         {QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute,
          QNetworkRequest::RedirectionTargetAttribute, QNetworkRequest::ConnectionEncryptedAttribute,
          QNetworkRequest::SourceIsFromCacheAttribute, QNetworkRequest::HttpPipeliningWasUsedAttribute,
          QNetworkRequest::Http2WasUsedAttribute}) {
        const QVariant v = inner->attribute(a);
        if (v.isValid())
            setAttribute(a, v);
    }
#ifndef QT_NO_SSL
    setSslConfiguration(inner->sslConfiguration());
#endif
}

void BoundedReply::fail(NetworkError code, const QString &why)
{
    if (isFinished())
        return;
    if (inner) {
        // Without the disconnect, the abort's own finished signal would come back into
        // innerFinished.
        inner->disconnect(this);
        inner->abort();
    }
    body.clear();
    readPos = 0;
    setError(code, why);
    setFinished(true);
    emit errorOccurred(code);
    emit finished();
}

void BoundedReply::abort() { fail(OperationCanceledError, tr("Operation canceled")); }

void BoundedReply::close()
{
    // Closing before the end counts as a cancellation and emits the error and finished signals;
    // after the end only the base close has an effect.
    abort();
    QNetworkReply::close();
}

qint64 BoundedReply::bytesAvailable() const
{
    if (!isFinished())
        return QNetworkReply::bytesAvailable();
    return body.size() - readPos + QNetworkReply::bytesAvailable();
}

qint64 BoundedReply::readData(char *data, qint64 maxSize)
{
    // 0 means nothing yet, while -1 below means the end of the data.
    if (!isFinished())
        return 0;
    const qint64 n = qMin(maxSize, qint64(body.size()) - readPos);
    if (n <= 0)
        return -1;
    std::memcpy(data, body.constData() + readPos, size_t(n));
    readPos += n;
    if (readPos == body.size()) {
        // Frees the memory once everything is read; the next call then finds 0 bytes left and
        // returns -1.
        body.clear();
        readPos = 0;
    }
    return n;
}

void BoundedReply::ignoreSslErrors()
{
    if (inner)
        inner->ignoreSslErrors();
}

void BoundedReply::ignoreSslErrorsImplementation(const QList<QSslError> &errors)
{
    if (inner)
        inner->ignoreSslErrors(errors);
}

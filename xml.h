// The directory web-service client: one self-deleting CMyXML per request
// (an HTTPS GET below the "Database Url" setting), its SAX handler
// StructureParser for the XML reply, and the process-wide values the login
// reply fills.
#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QXmlDefaultHandler>

class QNetworkAccessManager;
class QNetworkReply;

// The account level (3 until a reply names it), the SIP flag, the user's
// call link and whether a reply reported a freshly created account.
extern int moderatorLevel;
extern int allowSipFlag;
extern QString callUrl;
extern bool accountCreated;
extern int ownVersionNumber;

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
class StructureParser : public QXmlDefaultHandler {
public:
    bool startElement(const QString &namespaceURI, const QString &localName, const QString &qName,
                      const QXmlAttributes &attributes) override;
    bool endElement(const QString &namespaceURI, const QString &localName, const QString &qName) override;
    bool characters(const QString &text) override;

    // The field id of an element name (255 for names the client ignores).
    static int fieldId(const QString &qName);
    // The reply's escapes the service leaves in element texts.
    static QString unescape(const QString &text);
    // Reads a reply body into this parser; a body that is not XML stops the
    // parse, and what came before it counts.
    void parse(const QByteArray &body);

    int currentField = -1;
    int errorNumber = -1;
    QString name;
    QString email;
    QString setupFile;
    QString buddyInfo;
    QString buddyName;
    QString buddyEmail;
    QString buddyCompany;
    QString buddyCountry;
    // The reply nested its elements deeper than any directory reply does;
    // the parse stopped there and the reply counts as unanswered.
    bool tooDeep = false;

private:
    // An element's text is taken at its end, so the blanks and line breaks
    // of a pretty-printed reply between elements change nothing.
    void commit(int field, const QString &text);
    QString pending;
    int depth = 0;
};
QT_WARNING_POP

class CMyXML : public QObject {
    Q_OBJECT
public:
    // Starts the GET of the directory base URL followed by url at once.
    explicit CMyXML(const QString &url);
    ~CMyXML() override;

    StructureParser parser;

    // How long a directory request may take before it counts as unanswered.
    static int timeoutMs;
    // The offered setup file's version number (see checkVersion).
    static int offeredVersion(const QString &setupFile);
    static int versionNumber(const QString &dotted);

public slots:
    virtual void data(QNetworkReply *reply);
    virtual bool checkVersion();
    virtual void slotSSL(const QList<QSslError> &errors);
    virtual void slotSSL(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    // Parses the body and acts on it; the reply may be null (not sent).
    void handle(const QByteArray &body);
    void actConnected();
    void actSigningIn();
    void retryLoginLater();

    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *reply = nullptr;
    QString endpoint;
};

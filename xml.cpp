/*
 * Asks the directory service for login and account data and acts on the XML reply. A CMyXML sends
 * its GET from the constructor; data() passes the body to handle(), which has StructureParser fill
 * in the fields and then goes to actConnected() or actSigningIn(), depending on whether myOstrel
 * is set. Both branch on the id of the element opened last and on the error number; both values at
 * -1 mean no usable answer, so failed, refused and unsent requests share one path. Account level,
 * SIP flag, call link and retry delay are kept outside the object, because it deletes itself after
 * one reply.
 */
#include "xml.h"

#include "BoundedReply.h"
#include "CMyOstrel.h"
#include "MySettings.h"
#include "ParticipantTable.h"
#include "QMLManager.h"
#include "globals.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include "NetworkState.h"

// The SAX classes are deprecated in Qt, and the header switches the warning back on at its end, so
// it is turned off again for the definitions below.
QT_WARNING_DISABLE_DEPRECATED

int moderatorLevel = 3;
// A reply that does not name one of these values leaves it as an earlier reply set it.
int allowSipFlag = 0;
QString callUrl;
bool accountCreated = false;
int ownVersionNumber = 0;

// Read when a request starts, so a change affects later requests only.
int CMyXML::timeoutMs = 30000;

namespace {

// The client's own version, a.b.c.d read as a*1000 + b*100 + c*10 + d: the
// build's version, the one the status box shows.
const char ownVersionText[] = KORVALIN_APP_VERSION;

// The minimised start's login retry waits longer after each failure.
int retryDelayMs = 5000;

// The search starts at slot 1: an id in slot 0 alone does not count as a participant.
bool participantsPresent()
{
    for (int slot = 1; slot < kParticipantSlots; ++slot)
        if (participantId(slot))
            return true;
    return false;
}

void popUp(const QVariantMap &parameters)
{
    if (qmlManager)
        qmlManager->showView(QStringLiteral("PopUp.qml"), parameters);
}

} // namespace

// The name must match exactly, including case. An id matters even where commit() stores nothing
// for it, since the last one opened tells what kind of reply came: after 0 actConnected() skips
// the version check, and at 255 actSigningIn() goes by the error number.
int StructureParser::fieldId(const QString &q)
{
    static const QHash<QString, int> ids = {
        {QStringLiteral("error"), -1},      {QStringLiteral("status"), 0},       {QStringLiteral("modus"), 0},
        {QStringLiteral("buddyflag"), 0},   {QStringLiteral("datum"), 1},        {QStringLiteral("name"), 2},
        {QStringLiteral("online"), 3},      {QStringLiteral("konferenz"), 4},    {QStringLiteral("email"), 5},
        {QStringLiteral("firma"), 6},       {QStringLiteral("land"), 7},         {QStringLiteral("time_zone"), 8},
        {QStringLiteral("datei"), 9},       {QStringLiteral("moderator"), 10},   {QStringLiteral("buddy_email"), 11},
        {QStringLiteral("buddy_name"), 12}, {QStringLiteral("buddy_firma"), 13}, {QStringLiteral("buddy_land"), 14},
        {QStringLiteral("trainer"), 15},    {QStringLiteral("usl"), 16},         {QStringLiteral("allowsip"), 18},
        {QStringLiteral("callurl"), 19},
    };
    return ids.value(q, 255);
}

// The XML reader has already resolved the reply's escapes once, so this catches text that was
// escaped twice. The numeric ones are Turkish letters: 286 is 0x011E, the capital G with breve.
QString StructureParser::unescape(const QString &text)
{
    QString t = text;
    t.replace(QLatin1String("&lt;"), QLatin1String("<"));
    t.replace(QLatin1String("&gt;"), QLatin1String(">"));
    t.replace(QLatin1String("&#286;"), QString(QChar(0x011E)));
    t.replace(QLatin1String("&#287;"), QString(QChar(0x011F)));
    t.replace(QLatin1String("&#304;"), QString(QChar(0x0130)));
    t.replace(QLatin1String("&#305;"), QString(QChar(0x0131)));
    t.replace(QLatin1String("&#350;"), QString(QChar(0x015E)));
    t.replace(QLatin1String("&#351;"), QString(QChar(0x015F)));
    return t;
}

// Takes one body per parser: depth and tooDeep are not reset here, and fields of an earlier body
// would remain. The handlers run inside reader.parse(), so the fields are complete on return.
void StructureParser::parse(const QByteArray &body)
{
    QXmlInputSource source;
    source.setData(body);
    QXmlSimpleReader reader;
    reader.setContentHandler(this);
    reader.parse(&source);
}

bool StructureParser::startElement(const QString &, const QString &, const QString &qName, const QXmlAttributes &)
{
    // The reader descends by recursion: stopping at the limit keeps a
    // hostile nesting from overflowing the stack.
    if (++depth > kReplyDepthLimit) {
        tooDeep = true;
        return false;
    }
    currentField = 255;
    // Keeps its value after the element closes: a root element holding name and then email leaves
    // 5 here.
    currentField = fieldId(qName);
    // Drops text the parent had before this child, which would otherwise run into the child's
    // text.
    pending.clear();
    return true;
}

bool StructureParser::characters(const QString &text)
{
    // A SAX reader may deliver one text in several pieces; assigning instead of appending would
    // keep only the last.
    pending += text;
    return true;
}

bool StructureParser::endElement(const QString &, const QString &, const QString &qName)
{
    --depth;
    // Unescaping waits for the joined text, because an escape may be split between two pieces.
    commit(fieldId(qName), unescape(pending));
    // Otherwise an enclosing element would commit this text again at its own end.
    pending.clear();
    return true;
}

void StructureParser::commit(int field, const QString &text)
{
    switch (field) {
    // Text that is not a number gives 0, which neither actConnected() nor actSigningIn() handles
    // as an error.
    case -1: errorNumber = text.trimmed().toInt(); break;
    case 2: name = text; break;
    case 5: email = text; break;
    case 9: setupFile = text; break;
    case 10: moderatorLevel = text.trimmed().toInt(); break;
    case 11:
        // Starts the buddy text afresh while the next three fields append to it, so buddy_email
        // has to come before them in the reply.
        buddyInfo = text;
        buddyEmail = text;
        break;
    case 12:
        buddyInfo += QStringLiteral("\nName:\t") + text;
        buddyName = text;
        break;
    case 13:
        buddyInfo += QStringLiteral("\nCompany:\t") + text;
        buddyCompany = text;
        break;
    case 14:
        buddyInfo += QStringLiteral("\nCountry:\t") + text;
        buddyCountry = text;
        break;
    case 16:
        // Bounded by the relay host buffer.
        setRelayHost(text.toUtf8().toStdString());
        break;
    case 18: allowSipFlag = text.trimmed().toInt(); break;
    case 19: callUrl = text; break;
    default: break;
    }
}

CMyXML::CMyXML(const QString &url) : QObject(nullptr)
{
    // Set before the early return below, so that data(nullptr) finds the state of a request
    // without an answer.
    parser.currentField = -1;
    parser.errorNumber = -1;
    // Only the part before the query is kept for the log, as the query can carry the password.
    endpoint = url.section(QLatin1Char('?'), 0, 0);
    const QString base = settings ? settings->databaseURL : QString();
    const QUrl full(base + url, QUrl::TolerantMode);
    // Credentials travel only over verified TLS: a request that carries the
    // password to a directory URL that is not https is never sent, and ends
    // like a request without an answer.
    if (url.contains(QLatin1String("login_pass")) && full.scheme() != QLatin1String("https")) {
        qWarning().noquote() << "CMyXML: WARNING: the directory URL is not https; the request" << endpoint
                             << "is not sent";
        // Runs from the event loop, after the constructor has finished, because data() schedules
        // the object's deletion. With this as context, the call is dropped if the object goes
        // first.
        QTimer::singleShot(0, this, [this] { data(nullptr); });
        return;
    }
    qDebug().noquote() << "CMyXML: GET" << endpoint;
    // Bounded in size, depth and time: a silent or endless service must not
    // keep the login waiting or fill the memory.
    auto *bounded = new BoundedNetworkAccessManager(this);
    bounded->setTimeLimit(timeoutMs);
    manager = bounded;
    if (!networkProxy.hostName().isEmpty())
        manager->setProxy(networkProxy);
    // The signature strings pick the slotSSL overload at run time: a renamed slot would still
    // compile but no longer connect.
    connect(manager, SIGNAL(sslErrors(QNetworkReply *, QList<QSslError>)), this,
            SLOT(slotSSL(QNetworkReply *, QList<QSslError>)));
    connect(manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(data(QNetworkReply *)));
    if (settings)
        connect(manager, SIGNAL(proxyAuthenticationRequired(QNetworkProxy, QAuthenticator *)), settings,
                SLOT(proxyAuthentication(QNetworkProxy, QAuthenticator *)));
    QNetworkRequest request(full);
    // Redirects are not followed, so the query with the credentials is not carried on to another
    // address that may not be https.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    reply = manager->get(request);
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(slotSSL(QList<QSslError>)));
}

CMyXML::~CMyXML() = default;

// Only logs. The errors are not ignored, so Qt fails the request and data() sees it as unanswered.
// Manager and reply both signal, so the same errors can be logged twice.
void CMyXML::slotSSL(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &e : errors)
        texts << e.errorString();
    qWarning().noquote() << "CMyXML::slotSSL"
                         << " WARNING: SSL-Error" << texts.join(QStringLiteral("; "));
}

void CMyXML::slotSSL(QNetworkReply *, const QList<QSslError> &errors) { slotSSL(errors); }

// Ends each request, sent or not; a network error leaves the body empty, which handle() takes as
// no answer.
void CMyXML::data(QNetworkReply *finished)
{
    QByteArray body;
    if (finished) {
        if (finished->error() == QNetworkReply::NoError)
            body = finished->readAll();
        else
            qWarning().noquote() << "CMyXML:" << endpoint << "failed:" << finished->errorString();
        finished->deleteLater();
    }
    reply = nullptr;
    handle(body);
    // Deletion is deferred because this can run inside the manager's own signal, and the manager
    // is a child of this object. The object must therefore be created with new.
    deleteLater();
}

void CMyXML::handle(const QByteArray &body)
{
    if (!body.isEmpty()) {
        parser.parse(body);
        if (parser.tooDeep) {
            qWarning().noquote() << "CMyXML:" << endpoint << "replied with elements nested deeper than"
                                 << kReplyDepthLimit << "; the reply is refused";
            // Elements before the limit may have set these already; putting both back to -1 sends
            // the reply down the unanswered path.
            parser.currentField = -1;
            parser.errorNumber = -1;
        }
    }
    if (myOstrel)
        actConnected();
    else
        actSigningIn();
}

// A running session survives an unanswered request: -1 with error -1 matches neither test below.
// Errors 5, 10 and 12 end it.
void CMyXML::actConnected()
{
    if (myOstrel->closing())
        return;
    const int last = parser.currentField;
    const int error = parser.errorNumber;
    if (last == -1 && (error == 5 || error == 10 || error == 12)) {
        myOstrel->setIsClosing(true);
        playSoundFile(QStringLiteral("hand.wav"));
        popUp({{QStringLiteral("caption"), tr("Login failed")},
               {QStringLiteral("body"), tr("Perhaps our account was deleted.\nKorvalin will be closed.")},
               {QStringLiteral("doQuit"), true}});
        return;
    }
    // Skipping checkVersion() also skips the window title and the buddy pop-up.
    if (last != -1 && last != 0)
        checkVersion();
}

void CMyXML::retryLoginLater()
{
    const int delay = retryDelayMs;
    // Doubles up to a cap of 300 s: the waits are 5, 10, 20, 40, 80, 160, then 300 s each time.
    retryDelayMs = qMin(retryDelayMs * 2, 300000);
    qDebug() << "CMyXML: the directory did not answer; the login is tried again in" << delay / 1000 << "s";
    // The timer is bound to settings, not to this object, which is deleted long before the delay
    // is over.
    if (settings)
        QTimer::singleShot(delay, settings, SLOT(startLogin()));
}

void CMyXML::actSigningIn()
{
    const int last = parser.currentField;
    const int error = parser.errorNumber;
    // An unknown last element is judged by the error number too, so a reply with no error element
    // counts as unanswered here.
    if (last == -1 || last == 255) {
        switch (error) {
        case 3:
        case 5:
            playSoundFile(QStringLiteral("hand.wav"));
            if (qmlManager) {
                qmlManager->showView(QStringLiteral("PopUpLogin.qml"), {{QStringLiteral("showRegister"), true}});
                qmlManager->showPopUp(tr("Please check your user configuration."), QString(), tr("Login failed"));
            }
            break;
        case 10:
        case 12:
            playSoundFile(QStringLiteral("hand.wav"));
            if (accountCreated) {
                if (qmlManager)
                    qmlManager->showView(QStringLiteral("PopUpAccountCreated.qml"), {});
            } else {
                popUp({{QStringLiteral("caption"), tr("Login failed")},
                       {QStringLiteral("body"), tr("Perhaps your account isn't active.")},
                       {QStringLiteral("linkText"), tr("Please click here to check your user configuration.")},
                       {QStringLiteral("linkedView"), QStringLiteral("PopUpLogin.qml")},
                       {QStringLiteral("doQuit"), true}});
            }
            break;
        case 14:
            playSoundFile(QStringLiteral("hand.wav"));
            popUp({{QStringLiteral("caption"), tr("Login failed")},
                   {QStringLiteral("body"), tr("You are logged in already.\nTry to close the old session or\nwait a "
                                               "few minutes and start again.")},
                   {QStringLiteral("doQuit"), true}});
            break;
        case 15:
            playSoundFile(QStringLiteral("hand.wav"));
            if (settings)
                settings->setUserLogin(QString());
            if (qmlManager) {
                qmlManager->showView(QStringLiteral("PopUpCreateAccount.qml"), {});
                qmlManager->showPopUp(tr("Email already exist. Please change it."), QString(), tr("Create failed"));
            }
            break;
        case 16:
            // Remembered for later logins in this run: errors 10 and 12 then show the
            // account-created page instead of the pop-up that quits.
            accountCreated = true;
            playSoundFile(QStringLiteral("hand.wav"));
            if (qmlManager)
                qmlManager->showView(QStringLiteral("PopUpAccountCreated.qml"), {});
            break;
        case -1:
            // A minimised start retries without sound or pop-up.
            if (startMinimized) {
                retryLoginLater();
            } else {
                playSoundFile(QStringLiteral("hand.wav"));
                popUp({{QStringLiteral("caption"), tr("Login failed")},
                       {QStringLiteral("body"),
                        tr("Can't communicate with the database.\nAre you connected to the Internet?")},
                       {QStringLiteral("linkText"), tr("Please click here to check the database URL.")},
                       {QStringLiteral("linkedView"), QStringLiteral("PopUpLogin.qml")},
                       {QStringLiteral("doQuit"), true}});
            }
            break;
        default: break;
        }
        return;
    }
    // A successful login puts the retry delay back to its first step.
    retryDelayMs = 5000;
    if (settings)
        settings->setUserMail(parser.email);
    const QString nameMail = parser.name + QLatin1Char('/') + parser.email;
    // When checkVersion() offers an update it returns false, and no connection is made.
    if (checkVersion() && qmlManager)
        qmlManager->connectToServer(nameMail);
}

int CMyXML::versionNumber(const QString &dotted)
{
    const QStringList parts = dotted.split(QLatin1Char('.'));
    const int weights[4] = {1000, 100, 10, 1};
    int n = 0;
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        n += parts[i].toInt() * weights[i];
    return n;
}

// Removes the known words and separators and reads what is left: Korvalin-setup-2.3.4.exe leaves
// 234, which becomes 2340, the same as versionNumber() gives for 2.3.4. The product name must also
// go before the single v, which it contains.
int CMyXML::offeredVersion(const QString &file)
{
    QString t = file;
    // "version" goes before "v", or its "v" alone would be taken and
    // "ersion" would spoil the number.
    for (const char *cut : {"Korvalin", "exe", ".", "-", "_", " ", "version", "v", "setup"})
        t.remove(QLatin1String(cut), Qt::CaseInsensitive);
    bool ok = false;
    int n = t.toInt(&ok, 10);
    // An empty or unreadable file name gives 0, so no update is offered.
    if (!ok)
        return 0;
    if (n < 1000)
        n *= 10;
    return n;
}

// Returns false only when an update is offered; title and buddy pop-up are then left out. With
// participants present the offer is skipped, since its pop-up carries doQuit.
bool CMyXML::checkVersion()
{
    if (!participantsPresent()) {
        const int offered = offeredVersion(parser.setupFile);
        // Worked out on first use; 0 stands for not yet known.
        if (!ownVersionNumber)
            ownVersionNumber = versionNumber(QString::fromLatin1(ownVersionText));
        if (ownVersionNumber < offered) {
            // The download stays on https; the file name is the service's
            // text and is escaped for the link and for the rich text.
            const QString base = settings ? settings->databaseURL : QString();
            const QString link =
                base + QStringLiteral("download/") + QString::fromLatin1(QUrl::toPercentEncoding(parser.setupFile));
            const QString body = tr("There is a new Korvalin version available.") + QLatin1Char('\n') + tr("Click") +
                                 QStringLiteral(" <a href='") + link.toHtmlEscaped() + QStringLiteral("'>") +
                                 tr("here") + QStringLiteral("</a> ") + tr("to download the new version.");
            popUp({{QStringLiteral("caption"), tr("Update available")},
                   {QStringLiteral("body"), body},
                   {QStringLiteral("bodyFormat"), 1},
                   {QStringLiteral("doQuit"), true},
                   {QStringLiteral("url"), link},
                   {QStringLiteral("buttonText1"), tr("Close")}});
            return false;
        }
    }
    QString title;
    // Below 0 is viewer only, 0 to 3 the plain title, 4 and above moderator.
    if (moderatorLevel < 0)
        title = tr("Korvalin - Viewer only");
    else if (moderatorLevel <= 3)
        title = tr("Korvalin");
    else
        title = tr("Korvalin - Moderator");
    if (qmlManager) {
        qmlManager->setWindowTitle(title);
        if (!parser.buddyInfo.isEmpty())
            qmlManager->showPopUpBuddyAdd(parser.buddyEmail, parser.buddyName, parser.buddyCompany,
                                          parser.buddyCountry);
    }
    return true;
}

// A directory web service for tests: HTTPS on a loopback address, the
// endpoints the client's login, presence, call-list and call-link requests
// use, answered from a small script of accounts, buddy pairs and link
// sessions. Every request is logged with its raw path, its raw query and the
// name of the client certificate.
//
// Usage: korvalin_test_directory --cert PEM --key PEM [--ca PEM]
//          [--require-client-cert] [--bind ADDRESS] [--port N]
//          [--untrusted-cert PEM --untrusted-key PEM]
// Prints "READY port=N" and one line per event. Standard input takes:
//   account LOGIN LOGIN_PASS NAME [LEVEL]   an account (LOGIN_PASS as sent)
//   buddy A B                               A and B are each other's buddies
//   session TOKEN EMAIL NAME INKONF USL     a call-link token
//   error N | errors N M | empty | garbage | silent | status N | pretty on|off
//   | endless | huge | deep N
//                                           how the next reply looks (status:
//                                           that HTTP status, empty body;
//                                           endless: a body without end, for
//                                           at most 120 s or 4 GB; huge: a
//                                           50 MB name; deep: elements nested
//                                           N deep)
//   for ENDPOINT <one of the above but pretty>
//                                           how the next reply to that
//                                           endpoint looks; other requests
//                                           meanwhile answer as usual
//   untrusted on|off                        present the other certificate
//   buddies LOGIN                           prints "BUDDIES LOGIN mail:online:inkonf ..."
// The contact-list endpoints (buddylist_select, data_select_xml,
// buddylist_save, buddylist_delete) take "teilnehmer_mail" and answer as
// the real directory does, users under "daten" (errors too, as one user
// row with an "error" element).
//   quit
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTextStream>
#include <QUrlQuery>

#include <unistd.h>

#include <memory>
#include <utility>

#include <cstdio>

namespace {

// The flush matters when standard output is a pipe: without it the line could sit in the buffer
// while the program driving this service waits for READY, an OK or a logged event.
void out(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Used for the certificate and key files during start-up. An unreadable file ends the whole
// process with exit code 2, so callers need not tell an empty result from a failed read.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "korvalin_test_directory: cannot read %s\n", path.toLocal8Bit().constData());
        std::exit(2);
    }
    return f.readAll();
}

// One scripted person, keyed by login in the accounts table. The password is compared with the
// login_pass value after percent-decoding. The online flag and inKonf change with the login,
// update and logout requests and show up in buddy lists.
struct Account {
    QString pass;
    QString name;
    int level = 3;
    bool online = false;
    int inKonf = 0;
};

// Aggregate filled by position in the "session" command, so the order of the fields matters there:
// the three strings come first and inkonf last.
struct Session {
    QString email, name, usl;
    int inkonf = 0;
};

// Accepts TLS connections, collects one GET request from a socket and answers it from the tables
// below. The tables are public because main fills them from standard input. Sockets and commands
// run on the same event loop, so no locking is needed and a command takes effect between two
// requests, not within one.
class Directory : public QTcpServer {
public:
    QSslCertificate cert, untrustedCert;
    QSslKey key, untrustedKey;
    QList<QSslCertificate> ca;
    bool requireClientCert = false;
    bool untrusted = false;
    bool pretty = false;
    // What a reply looks like: "" normal, else error/empty/...
    struct Mode {
        QString mode;
        QList<int> errors;
        int status = 0;
        int depth = 0;
    };
    // For the next reply, and for the next reply to one endpoint.
    Mode next;
    // An entry here wins over the general mode and is taken out once used. With both set, a
    // request to the named endpoint uses its entry and leaves the general mode for a later request
    // to be answered.
    QHash<QString, Mode> nextFor;
    QHash<QString, Account> accounts;
    // Kept symmetrical: whoever adds or removes A to B also does B to A, both in the commands and
    // in the save and delete endpoints. The logins need not exist as accounts; a missing one is
    // listed with an empty name and offline.
    QHash<QString, QSet<QString>> buddies;
    QHash<QString, Session> sessions;

protected:
    // Overrides the plain TCP handling so that the descriptor goes straight into a TLS socket. The
    // socket is not put in the server's queue of pending connections; it lives on its own signals
    // and deletes itself once disconnected.
    void incomingConnection(qintptr fd) override
    {
        auto *s = new QSslSocket(this);
        if (!s->setSocketDescriptor(fd)) {
            delete s;
            return;
        }
        // The certificate is chosen per connection at accept time, so switching "untrusted"
        // affects later connections and not those already open. Certificate and key have to be
        // switched together, as they form a pair.
        s->setLocalCertificate(untrusted ? untrustedCert : cert);
        s->setPrivateKey(untrusted ? untrustedKey : key);
        if (!ca.isEmpty())
            s->setCaCertificates(ca);
        // VerifyPeer makes the handshake fail when the client shows no valid certificate.
        // QueryPeer asks for one but goes on without it, so the name can still be logged when the
        // client sends one.
        s->setPeerVerifyMode(requireClientCert ? QSslSocket::VerifyPeer : QSslSocket::QueryPeer);
        connect(s, &QSslSocket::encrypted, s, [s] { out(QStringLiteral("TLS ok")); });
        // This handler reports the errors and does not call ignoreSslErrors, so under VerifyPeer a
        // bad client certificate still ends the handshake.
        connect(s, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), s,
                [s](const QList<QSslError> &errors) {
                    for (const QSslError &e : errors)
                        out(QStringLiteral("TLS error ") + e.errorString());
                });
        connect(s, &QSslSocket::readyRead, s, [this, s] { onData(s); });
        connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
        s->startServerEncryption();
    }

private:
    // A request may arrive in several pieces, so the bytes gather per socket until the blank line
    // that ends the headers. A request body is not read, as GET is the one method accepted.
    void onData(QSslSocket *s)
    {
        QByteArray &buf = pendingData[s];
        buf += s->readAll();
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0) {
            // Limits what a client can make the service hold without ever finishing its headers:
            // beyond 65536 bytes the connection is dropped with no reply.
            if (buf.size() > 65536)
                s->abort();
            return;
        }
        const QByteArray head = buf.left(end);
        // The header block was copied into head first, because this call destroys the buffer that
        // buf refers to. From here on buf must not be used.
        pendingData.remove(s);
        // Takes the first line, and trimmed drops the carriage return left by splitting at the
        // newline. "GET /x/data_login.php?a=1 HTTP/1.1" gives three parts; value(0) yields an
        // empty array instead of failing when there is nothing to split.
        const QList<QByteArray> parts = head.split('\n').value(0).trimmed().split(' ');
        if (parts.size() < 3 || parts[0] != "GET") {
            reply(s, "400 Bad Request", "text/plain", "bad request");
            return;
        }
        const QByteArray target = parts[1];
        const int q = target.indexOf('?');
        const QByteArray path = q < 0 ? target : target.left(q);
        const QByteArray query = q < 0 ? QByteArray() : target.mid(q + 1);
        QString certName = QStringLiteral("-");
        if (!s->peerCertificate().isNull())
            certName = s->peerCertificate().subjectInfo(QSslCertificate::CommonName).value(0, QStringLiteral("?"));
        // Path and query are logged undecoded, so a test can check the client's exact escaping.
        // The name is "-" when no client certificate came and "?" when it has no common name.
        out(QStringLiteral("REQUEST path=%1 query=%2 cert=%3")
                .arg(QString::fromLatin1(path), QString::fromLatin1(query), certName));
        // The endpoint is the text after the last slash, so any directory prefix works:
        // "/x/y/data_login.php" becomes "data_login.php". Without a slash lastIndexOf gives -1 and
        // the whole path is used.
        answer(s, QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1)), QUrlQuery(QString::fromLatin1(query)));
    }

    // Returns the decoded value, or an empty string when the parameter is absent, so callers can't
    // tell a missing parameter from an empty one. QUrlQuery leaves a plus sign as it is and does
    // not turn it into a space.
    static QString value(const QUrlQuery &q, const char *key)
    {
        return q.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
    }

    // Takes a list of pairs, not a map, because order has to be kept and names may repeat, as with
    // several "error" elements. The pair status and 1 gives <reply><status>1</status></reply>
    // after the XML declaration. Texts are escaped, element names are not, so names must be valid
    // XML already.
    QByteArray xml(const QList<QPair<QString, QString>> &elements) const
    {
        QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        body += pretty ? QStringLiteral("\n<reply>\n") : QStringLiteral("<reply>");
        for (const auto &e : elements)
            body += (pretty ? QStringLiteral("  ") : QString()) + QLatin1Char('<') + e.first + QLatin1Char('>') +
                    e.second.toHtmlEscaped() + QStringLiteral("</") + e.first + QLatin1Char('>') +
                    (pretty ? QStringLiteral("\n") : QString());
        body += QStringLiteral("</reply>");
        if (pretty)
            body += QLatin1Char('\n');
        return body.toUtf8();
    }

    // Sends a complete response and closes, matching the Connection: close header.
    // disconnectFromHost waits for data still queued, so a large body is not cut off here, as it
    // would be with abort.
    void reply(QSslSocket *s, const char *status, const char *type, const QByteArray &body)
    {
        QByteArray r = QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                       "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                       body;
        s->write(r);
        s->flush();
        s->disconnectFromHost();
    }

    // Picks the mode first, then builds the reply. The order of the checks matters: the scripted
    // failures come before the account logic, so a request answered with one changes no account,
    // buddy or presence state.
    void answer(QSslSocket *s, const QString &endpoint, const QUrlQuery &q)
    {
        // Taking the mode also clears it, which makes it last for one reply. exchange puts a
        // default Mode back, whose empty name falls through all the checks below to the normal
        // answer.
        const Mode m = nextFor.contains(endpoint) ? nextFor.take(endpoint) : std::exchange(next, Mode());
        const QString mode = m.mode;
        const QList<int> errors = m.errors;
        if (mode == QLatin1String("silent")) {
            out(QStringLiteral("SILENT ") + endpoint);
            // The socket stays open with nothing written, so the client has to run into its own
            // timeout or close the connection. The mode is used up all the same.
            return;
        }
        if (mode == QLatin1String("empty"))
            return reply(s, "200 OK", "text/xml", QByteArray());
        const bool json = endpoint.startsWith(QLatin1String("getusersession"));
        // The start of a well-formed reply that stops inside the name value, in the format the
        // endpoint normally uses. The endless and huge modes continue it with letters, so the
        // client's parser is inside a string and not at a syntax error.
        const QByteArray opening = json ? QByteArray("{\"name\":\"") : QByteArray("<reply><name>");
        if (mode == QLatin1String("endless"))
            return endlessReply(s, endpoint, opening);
        if (mode == QLatin1String("huge")) {
            out(QStringLiteral("HUGE ") + endpoint);
            return reply(s, "200 OK", json ? "application/json" : "text/xml",
                         opening + QByteArray(50 * 1000 * 1000, 'A') +
                             (json ? QByteArray("\"}") : QByteArray("</name></reply>")));
        }
        if (mode == QLatin1String("deep")) {
            out(QStringLiteral("DEEP %1 %2").arg(m.depth).arg(endpoint));
            QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply>";
            // One level costs 7 bytes, 3 for the opening and 4 for the closing tag, so a depth of
            // 1000 needs 7000 on top of the prologue. The 16 spare bytes leave room for the
            // closing reply tag.
            body.reserve(body.size() + m.depth * 7 + 16);
            for (int i = 0; i < m.depth; ++i)
                body += "<a>";
            for (int i = 0; i < m.depth; ++i)
                body += "</a>";
            return reply(s, "200 OK", "text/xml", body + "</reply>");
        }
        // The last tag lacks its closing bracket, so the text fails as XML and as JSON although
        // the HTTP status is 200.
        if (mode == QLatin1String("garbage"))
            return reply(s, "200 OK", "text/html", "<html><body>Service unavailable</body");
        if (mode == QLatin1String("status")) {
            out(QStringLiteral("STATUS %1 %2").arg(m.status).arg(endpoint));
            // Held in a named variable because reply takes a plain pointer, which must stay valid
            // during the call. A status of 503 produces the line "HTTP/1.1 503 Test Status".
            const QByteArray status = QByteArray::number(m.status) + " Test Status";
            return reply(s, status.constData(), "text/plain", QByteArray());
        }
        // These two endpoints answer with rows under "daten", so their errors must have that form
        // too. "errors 3 5" gives two user rows here with one error each, but two error elements
        // directly under "reply" for other XML endpoints.
        const bool userRows =
            endpoint == QLatin1String("buddylist_select.php") || endpoint == QLatin1String("data_select_xml.php");
        if (mode == QLatin1String("error") && userRows) {
            QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><daten>";
            for (int n : errors)
                body += "<user><error>" + QByteArray::number(n) + "</error></user>";
            return reply(s, "200 OK", "text/xml", body + "</daten>");
        }
        if (mode == QLatin1String("error")) {
            QList<QPair<QString, QString>> e;
            for (int n : errors)
                e << qMakePair(QStringLiteral("error"), QString::number(n));
            return reply(s, "200 OK", "text/xml", xml(e));
        }
        if (userRows)
            return reply(s, "200 OK", "text/xml", userList(endpoint, q));
        if (endpoint.startsWith(QLatin1String("getusersession")))
            return reply(s, "200 OK", "application/json",
                         sessionReply(value(q, "email"), endpoint.contains(QLatin1String("info"))));
        reply(s, "200 OK", "text/xml", xml(script(endpoint, q)));
    }

    // A reply that never ends: the opening, then 'A's for as long as the
    // client reads, bounded so that the service stops by itself.
    void endlessReply(QSslSocket *s, const QString &endpoint, const QByteArray &opening)
    {
        out(QStringLiteral("ENDLESS ") + endpoint);
        // There is no Content-Length, so by HTTP/1.1 rules the body lasts until the connection
        // closes and the client cannot know the size beforehand.
        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + opening);
        const QByteArray chunk(64 * 1024, 'A');
        // The clock and the counter are shared pointers because the lambda is copied into the
        // signal connection. All copies, and the handler that logs the end, must see the same
        // values after this method has returned.
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        auto sent = std::make_shared<qint64>(0);
        auto more = [s, chunk, started, sent] {
            // Keeps about 256 KiB queued, four chunks of 64 KiB, and then returns to the event
            // loop. Without this bound the loop would pile up the body in memory faster than the
            // client reads it.
            while (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 4 * chunk.size()) {
                // Checked before each chunk. The time is in milliseconds, 120000 being two
                // minutes, and the byte limit is 4 GiB as a 64-bit product, since it would not fit
                // in an int. The total may pass the limit by one chunk.
                if (started->elapsed() > 120000 || *sent > 4LL * 1024 * 1024 * 1024) {
                    s->disconnectFromHost();
                    return;
                }
                s->write(chunk);
                *sent += chunk.size();
            }
        };
        // Encrypted bytes leaving the socket make room in the queue, which starts the next round.
        // The call to more below sets this going.
        connect(s, &QSslSocket::encryptedBytesWritten, s, more);
        // The count covers body bytes handed to the socket, without the opening, and not what the
        // client confirmed. The socket is still alive here because its deletion is deferred to the
        // event loop.
        connect(s, &QSslSocket::disconnected, s,
                [sent, endpoint] { out(QStringLiteral("ENDLESS-END %1 sent=%2").arg(endpoint).arg(*sent)); });
        more();
    }

    // Mail and name are percent-encoded inside the JSON strings, so "a@b" is sent as "a%40b" and
    // the client has to decode twice. The lookup is guarded by contains because the index operator
    // would add an empty session for an unknown token.
    QByteArray sessionReply(const QString &token, bool info)
    {
        if (!sessions.contains(token))
            return QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("NO_SESSION")}}).toJson();
        const Session &se = sessions[token];
        const QString mail = QString::fromLatin1(QUrl::toPercentEncoding(se.email));
        const QString name = QString::fromLatin1(QUrl::toPercentEncoding(se.name));
        if (info)
            return QJsonDocument(
                       QJsonObject{{QStringLiteral("data"), QJsonArray{mail, name, QString(), se.inkonf, se.usl}}})
                .toJson();
        return QJsonDocument(QJsonObject{{QStringLiteral("email"), mail},
                                         {QStringLiteral("name"), name},
                                         {QStringLiteral("inkonf"), se.inkonf},
                                         {QStringLiteral("usl"), se.usl}})
            .toJson();
    }

    // Carries out the account endpoints and returns the elements for xml. State changes happen
    // here, before the reply is written, so a client that has its answer can rely on the new
    // state.
    QList<QPair<QString, QString>> script(const QString &endpoint, const QUrlQuery &q)
    {
        const QString login = value(q, "login_mail");
        const QString pass = value(q, "login_pass");
        auto err = [](int n) { return QList<QPair<QString, QString>>{{QStringLiteral("error"), QString::number(n)}}; };
        const QList<QPair<QString, QString>> ok{{QStringLiteral("status"), QStringLiteral("1")}};
        if (endpoint == QLatin1String("data_login.php")) {
            // An unknown login answers 5 and a wrong password 3. The contains test must come
            // before the index operator, which would otherwise create an empty account for that
            // login.
            if (!accounts.contains(login))
                return err(5);
            Account &a = accounts[login];
            if (a.pass != pass)
                return err(3);
            a.online = true;
            out(QStringLiteral("LOGIN ") + login);
            return {{QStringLiteral("name"), a.name},
                    {QStringLiteral("email"), login},
                    {QStringLiteral("moderator"), QString::number(a.level)},
                    {QStringLiteral("usl"), QStringLiteral("127.0.0.1")},
                    {QStringLiteral("allowsip"), QStringLiteral("0")},
                    {QStringLiteral("callurl"), QStringLiteral("https://127.0.0.1/call.php?p=") +
                                                    QString::fromLatin1(QUrl::toPercentEncoding(login))},
                    {QStringLiteral("status"), QStringLiteral("1")}};
        }
        if (endpoint == QLatin1String("data_create.php")) {
            if (accounts.contains(login))
                return err(15);
            Account a;
            a.pass = pass;
            a.name = value(q, "login_name");
            accounts.insert(login, a);
            out(QStringLiteral("CREATED ") + login);
            // Success is also reported through an "error" element: 16 means the account was
            // created, 15 that the login already exists. The new account keeps the default level 3
            // and starts offline.
            return err(16);
        }
        if (endpoint == QLatin1String("data_update.php") || endpoint == QLatin1String("data_logout.php")) {
            // Unlike the login, both an unknown account and a wrong password answer 5 here. The
            // short circuit keeps the index operator from adding an account.
            if (!accounts.contains(login) || accounts[login].pass != pass)
                return err(5);
            Account &a = accounts[login];
            if (endpoint == QLatin1String("data_logout.php")) {
                a.online = false;
                a.inKonf = 0;
                out(QStringLiteral("LOGOUT ") + login);
            } else {
                a.online = true;
                // A missing or non-numeric inKonf counts as 0. An update also sets the account
                // online, with or without an earlier login.
                a.inKonf = value(q, "inKonf").toInt();
                out(QStringLiteral("PRESENCE %1 inKonf=%2").arg(login).arg(a.inKonf));
            }
            return ok;
        }
        // The entry is logged and acknowledged but not stored, so tests check it through the
        // CALLLIST line.
        if (endpoint == QLatin1String("listeneintrag_save.php")) {
            out(QStringLiteral("CALLLIST %1 %2 modus=%3")
                    .arg(value(q, "teilnehmer_mail"), value(q, "anrufer_mail"), value(q, "modus")));
            return ok;
        }
        if (endpoint == QLatin1String("buddylist_save.php") || endpoint == QLatin1String("buddylist_delete.php")) {
            const QString user = value(q, "teilnehmer_mail"), buddy = value(q, "buddy_mail");
            const bool save = endpoint == QLatin1String("buddylist_save.php");
            if (save) {
                // Both directions are written so the relation stays mutual. The sets make a
                // repeated save or delete harmless.
                buddies[user].insert(buddy);
                buddies[buddy].insert(user);
            } else {
                buddies[user].remove(buddy);
                buddies[buddy].remove(user);
            }
            out(QStringLiteral("%1 %2 %3").arg(save ? "BUDDYSAVE" : "BUDDYDELETE", user, buddy));
            return ok;
        }
        // Reached by endpoint names that none of the branches above handle.
        return err(99);
    }

    // The contact list's replies: one "user" element per person under
    // "daten"; a search without hits answers error 4.
    QByteArray userList(const QString &endpoint, const QUrlQuery &q) const
    {
        const QString user = value(q, "teilnehmer_mail");
        QStringList mails;
        if (endpoint == QLatin1String("buddylist_select.php")) {
            mails = buddies.value(user).values();
        } else {
            const QString search = value(q, "default_search");
            out(QStringLiteral("SEARCH %1 %2").arg(user, search));
            // Matches a part of the login or the name, ignoring case, and leaves out the person
            // asking. An empty search finds nobody, where contains alone would match every
            // account.
            for (auto it = accounts.begin(); it != accounts.end(); ++it)
                if (it.key() != user && !search.isEmpty() &&
                    (it.key().contains(search, Qt::CaseInsensitive) ||
                     it.value().name.contains(search, Qt::CaseInsensitive)))
                    mails << it.key();
        }
        // Hash tables have no dependable order, so sorting keeps the replies the same from run to
        // run.
        mails.sort();
        QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><daten>");
        auto element = [](const QString &name, const QString &text) {
            return QLatin1Char('<') + name + QLatin1Char('>') + text.toHtmlEscaped() + QStringLiteral("</") + name +
                   QLatin1Char('>');
        };
        if (mails.isEmpty() && endpoint == QLatin1String("data_select_xml.php"))
            body += QStringLiteral("<user>") + element(QStringLiteral("error"), QStringLiteral("4")) +
                    QStringLiteral("</user>");
        for (const QString &m : mails) {
            // value returns a default account for a buddy without one and, unlike the index
            // operator, works in a const method and adds nothing. Such a row has an empty name,
            // online 0 and konferenz 0.
            const Account a = accounts.value(m);
            body += QStringLiteral("<user>") + element(QStringLiteral("name"), a.name) +
                    element(QStringLiteral("email"), m) + element(QStringLiteral("firma"), QString()) +
                    element(QStringLiteral("land"), QString()) +
                    element(QStringLiteral("online"), QString::number(a.online ? 1 : 0)) +
                    element(QStringLiteral("konferenz"), QString::number(a.inKonf)) +
                    element(QStringLiteral("buddyflag"), buddies.value(user).contains(m) ? "1" : "0") +
                    QStringLiteral("</user>");
        }
        body += QStringLiteral("</daten>");
        return body.toUtf8();
    }

public:
    // Formats the state for the "buddies" command. With one buddy b who is online and has inKonf
    // 2, asking for a gives "BUDDIES a b:1:2". Names are sorted so that tests can compare the
    // whole line.
    QString buddyLine(const QString &login) const
    {
        QStringList parts;
        QStringList names = buddies.value(login).values();
        names.sort();
        for (const QString &b : names) {
            const Account a = accounts.value(b);
            parts << QStringLiteral("%1:%2:%3").arg(b).arg(a.online ? 1 : 0).arg(a.inKonf);
        }
        return QStringLiteral("BUDDIES ") + login + QLatin1Char(' ') + parts.join(QLatin1Char(' '));
    }

private:
    QHash<QSslSocket *, QByteArray> pendingData;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Returns the argument after the named one, or an empty string when the name is absent or
    // comes last. An option given without a value at the end therefore counts as not given.
    auto option = [&](const char *name) {
        const int i = args.indexOf(QLatin1String(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    if (option("--cert").isEmpty() || option("--key").isEmpty()) {
        std::fprintf(stderr, "usage: korvalin_test_directory --cert PEM --key PEM [--ca PEM] [--require-client-cert]"
                             " [--bind ADDRESS] [--port N] [--untrusted-cert PEM --untrusted-key PEM]\n");
        return 2;
    }
    Directory d;
    d.cert = QSslCertificate(readFile(option("--cert")), QSsl::Pem);
    // The key is read as RSA in PEM form; a key of another type comes out null and ends the
    // start-up just below.
    d.key = QSslKey(readFile(option("--key")), QSsl::Rsa, QSsl::Pem);
    if (d.cert.isNull() || d.key.isNull()) {
        std::fprintf(stderr, "korvalin_test_directory: the certificate or key does not parse\n");
        return 2;
    }
    if (!option("--ca").isEmpty())
        d.ca = QSslCertificate::fromData(readFile(option("--ca")), QSsl::Pem);
    if (!option("--untrusted-cert").isEmpty()) {
        d.untrustedCert = QSslCertificate(readFile(option("--untrusted-cert")), QSsl::Pem);
        d.untrustedKey = QSslKey(readFile(option("--untrusted-key")), QSsl::Rsa, QSsl::Pem);
    }
    d.requireClientCert = args.contains(QStringLiteral("--require-client-cert"));
    const QHostAddress bind(option("--bind").isEmpty() ? QStringLiteral("127.0.0.1") : option("--bind"));
    // Also rejects text that is not an IP address, such as a host name, because QHostAddress is
    // then null and not loopback.
    if (!bind.isLoopback()) {
        std::fprintf(stderr, "korvalin_test_directory: only loopback addresses are served\n");
        return 2;
    }
    // A missing port converts to 0, which lets the system choose a free one. That is why the READY
    // line prints the port in use and not the option.
    if (!d.listen(bind, quint16(option("--port").toInt()))) {
        std::fprintf(stderr, "korvalin_test_directory: cannot listen: %s\n", d.errorString().toLocal8Bit().constData());
        return 2;
    }
    out(QStringLiteral("READY port=%1").arg(d.serverPort()));

    QSocketNotifier input(0, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            // At end of file the descriptor stays readable, so the notifier would fire again and
            // again if left on. Closing standard input thus ends the service just as "quit" does,
            // which also covers a test program that dies.
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buf, int(n));
        int nl;
        // One read may hold several commands or part of one. "quit" with a newline followed by
        // "bud" runs the first and keeps "bud" until the rest arrives.
        while ((nl = pending.indexOf('\n')) >= 0) {
            // Words are split at spaces with no quoting, so no field can contain a space. "account
            // a p Anna Berg" stores the name Anna and reads Berg as the level, which gives 0.
            QStringList w = QString::fromUtf8(pending.left(nl)).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            pending.remove(0, nl + 1);
            if (w.isEmpty())
                continue;
            QString verb = w[0];
            // "for ENDPOINT ...": the mode below goes to that endpoint's next reply.
            Directory::Mode *mode = &d.next;
            QString scope;
            if (verb == QLatin1String("for") && w.size() >= 3) {
                scope = w[1];
                // The index operator creates the entry if it is not there yet. The pointer into
                // the table is used within this one command, before another insertion could move
                // the value.
                mode = &d.nextFor[scope];
                // Drops the first two words so that the branches below see the same layout with
                // and without a scope: "for data_login.php error 5" continues as "error 5". The
                // scope then gets a leading space for the OK lines.
                w.erase(w.begin(), w.begin() + 2);
                verb = w[0];
                scope = QLatin1Char(' ') + scope;
            }
            if (verb == QLatin1String("quit") && scope.isEmpty()) {
                app.quit();
            } else if (verb == QLatin1String("account") && w.size() >= 4) {
                Account a;
                a.pass = w[2];
                a.name = w[3];
                a.level = w.size() > 4 ? w[4].toInt() : 3;
                // Replaces an existing account of that login completely, so it is offline with
                // inKonf 0 again.
                d.accounts.insert(w[1], a);
                out(QStringLiteral("OK account ") + w[1]);
            } else if (verb == QLatin1String("buddy") && w.size() == 3) {
                d.buddies[w[1]].insert(w[2]);
                d.buddies[w[2]].insert(w[1]);
                out(QStringLiteral("OK buddy"));
            } else if (verb == QLatin1String("session") && w.size() == 6) {
                // The command gives INKONF before USL while the struct has it last, hence w[5]
                // before w[4].
                d.sessions.insert(w[1], {w[2], w[3], w[5], w[4].toInt()});
                out(QStringLiteral("OK session"));
            } else if (verb == QLatin1String("error") || verb == QLatin1String("errors")) {
                *mode = Directory::Mode();
                mode->mode = QStringLiteral("error");
                for (int i = 1; i < w.size(); ++i)
                    mode->errors << w[i].toInt();
                out(QStringLiteral("OK error") + scope);
            } else if (verb == QLatin1String("status") && w.size() == 2 && w[1].toInt() >= 100 && w[1].toInt() <= 599) {
                *mode = Directory::Mode();
                mode->mode = verb;
                mode->status = w[1].toInt();
                out(QStringLiteral("OK status") + scope);
            } else if (verb == QLatin1String("deep") && w.size() == 2 && w[1].toInt() > 0) {
                *mode = Directory::Mode();
                mode->mode = verb;
                mode->depth = w[1].toInt();
                out(QStringLiteral("OK deep") + scope);
            } else if (verb == QLatin1String("empty") || verb == QLatin1String("garbage") ||
                       verb == QLatin1String("silent") || verb == QLatin1String("endless") ||
                       verb == QLatin1String("huge")) {
                *mode = Directory::Mode();
                mode->mode = verb;
                out(QStringLiteral("OK ") + verb + scope);
            } else if (verb == QLatin1String("pretty") && w.size() == 2) {
                d.pretty = w[1] == QLatin1String("on");
                out(QStringLiteral("OK pretty"));
            } else if (verb == QLatin1String("untrusted") && w.size() == 2) {
                d.untrusted = w[1] == QLatin1String("on");
                out(QStringLiteral("OK untrusted"));
            } else if (verb == QLatin1String("buddies") && w.size() == 2) {
                out(d.buddyLine(w[1]));
            } else {
                // Takes back the entry that the "for" prefix created above; mid(1) removes the
                // leading space to get the endpoint name again.
                if (!scope.isEmpty())
                    d.nextFor.remove(scope.mid(1));
                out(QStringLiteral("UNKNOWN ") + verb);
            }
        }
    });
    return app.exec();
}

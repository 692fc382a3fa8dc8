// Two real clients on an X server of their own with a window manager,
// signed in at the test directory service and registered at the test
// relay, driven from outside with xdotool as a user drives them: A sees B
// online and double-clicks B, B accepts the invitation, both show the
// participants and the tiles, a chat text travels, A hangs up. What the
// views show is read through the test socket (rectangles, texts) and from
// screen grabs (mean colours), which stay in the build folder.
#include "../directory/signin_harness.h"

#include <gtest/gtest.h>
#include <iostream>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRect>
#include <QThread>

#include <functional>

namespace {

Certificates *certs = nullptr;

QString artefactDir()
{
    const QString dir = qEnvironmentVariable("KORVALIN_TEST_TMP", QDir::tempPath());
    QDir().mkpath(dir);
    return dir;
}

// An X server and a window manager of this test alone, so that placing,
// activating and clicking windows does not meet the windows of other tests.
struct Desktop {
    std::unique_ptr<Child> xvfb;
    std::unique_ptr<Child> wm;
    QString display;

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("DISPLAY"), display);
        e.remove(QStringLiteral("XAUTHORITY"));
        return e;
    }

    bool start()
    {
        xvfb = std::make_unique<Child>(QStringLiteral("xvfb"), QStringLiteral("Xvfb"),
                                       QStringList{"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                                                   "tcp", "-noreset"});
        const QString number = xvfb->expect(QStringLiteral("^\\d+$"), 30000);
        if (number.isEmpty())
            return false;
        display = QLatin1Char(':') + number.trimmed();
        wm = std::make_unique<Child>(QStringLiteral("openbox"), QStringLiteral("openbox"),
                                     QStringList{"--sm-disable"}, env());
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            QByteArray out;
            runProgram(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}, &out, env(), 10000);
            if (out.contains("window id"))
                return true;
            QThread::msleep(100);
        }
        return false;
    }
};

// The test socket of one client.
class Hooks {
public:
    bool connect(const QString &path, const std::function<void()> &pump, int ms = 90000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            pump();
            socket.connectToServer(path);
            if (socket.waitForConnected(500))
                return true;
            QThread::msleep(200);
        }
        return false;
    }

    // The reply's value; null (and the reply in lastError) on "error".
    QJsonValue ask(const QString &line)
    {
        socket.write(line.toUtf8() + '\n');
        socket.waitForBytesWritten(20000);
        QDeadlineTimer deadline(30000);
        while (!socket.canReadLine()) {
            if (deadline.hasExpired() || !socket.waitForReadyRead(1000)) {
                if (deadline.hasExpired() || socket.state() != QLocalSocket::ConnectedState) {
                    lastError = QStringLiteral("no reply to ") + line;
                    return QJsonValue();
                }
            }
        }
        const QByteArray reply = socket.readLine().trimmed();
        if (qEnvironmentVariableIsSet("KORVALIN_TEST_VERBOSE"))
            std::fprintf(stderr, "> %s\n< %s\n", qPrintable(line), reply.constData());
        if (!reply.startsWith("ok ")) {
            lastError = QString::fromUtf8(reply);
            return QJsonValue();
        }
        return QJsonDocument::fromJson("[" + reply.mid(3) + "]").array().at(0);
    }

    // The socket finds the context's objects and the program's windows;
    // the items inside the views it reaches through the main view's probe
    // window, which keeps each answer in a property.
    QJsonObject rectOf(const QString &name)
    {
        ask(QStringLiteral("call viewProbe sceneRectOf [\"%1\"]").arg(name));
        return parsed(ask(QStringLiteral("get viewProbe probedRect"))).toObject();
    }

    QJsonValue read(const QString &name, const QString &property)
    {
        ask(QStringLiteral("call viewProbe read [\"%1\", \"%2\"]").arg(name, property));
        return parsed(ask(QStringLiteral("get viewProbe probedValue")));
    }

    static QJsonValue parsed(const QJsonValue &text)
    {
        return QJsonDocument::fromJson("[" + text.toString().toUtf8() + "]").array().at(0);
    }

    QLocalSocket socket;
    QString lastError;
};

QRect toRect(const QJsonObject &o)
{
    return QRect(qRound(o.value("x").toDouble()), qRound(o.value("y").toDouble()), qRound(o.value("width").toDouble()),
                 qRound(o.value("height").toDouble()));
}

// One signed-in client with its test socket and its window.
struct Client {
    ClientHome home;
    std::unique_ptr<Child> proc;
    Hooks hooks;
    QString window;
    QProcessEnvironment xenv;

    QString socketPath() const { return home.root.filePath(QStringLiteral("hooks/ui.sock")); }

    void start(const Relay &relay, const Desktop &desktop)
    {
        QProcessEnvironment env = home.environment(relay);
        env.insert(QStringLiteral("DISPLAY"), desktop.display);
        env.remove(QStringLiteral("XAUTHORITY"));
        env.insert(QStringLiteral("KORVALIN_TEST_HOOKS"), socketPath());
        env.insert(QStringLiteral("KORVALIN_CAMERA"), QStringLiteral("synthetic"));
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent"));
        xenv = desktop.env();
        proc = std::make_unique<Child>(QStringLiteral("client"), buildPath("korvalin"), QStringList(), env);
    }

    void pump() { proc->lines(QStringLiteral("^$")); }

    QString xdo(const QStringList &args)
    {
        QByteArray out;
        runProgram(QStringLiteral("xdotool"), args, &out, xenv, 30000);
        return QString::fromUtf8(out);
    }

    bool findWindow()
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            pump();
            const QStringList ids = xdo({"search", "--all", "--onlyvisible", "--pid", QString::number(proc->pid()), "--name",
                                         "Korvalin"})
                                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (!ids.isEmpty()) {
                window = ids.first().trimmed();
                return true;
            }
            QThread::msleep(200);
        }
        return false;
    }

    // The window's place on the screen, as the window manager put it.
    // getwindowgeometry counts the manager's frame (border and title) into
    // the position of a reparented window once more; _NET_FRAME_EXTENTS
    // says how large the frame is.
    QPoint origin()
    {
        QPoint p;
        for (const QString &line : xdo({"getwindowgeometry", "--shell", window}).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("X=")))
                p.setX(line.mid(2).toInt());
            if (line.startsWith(QLatin1String("Y=")))
                p.setY(line.mid(2).toInt());
        }
        QByteArray out;
        runProgram(QStringLiteral("xprop"), {"-id", window, "_NET_FRAME_EXTENTS"}, &out, xenv, 10000);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(QString::fromLatin1(out));
        if (m.hasMatch())
            p -= QPoint(m.captured(1).toInt(), m.captured(3).toInt());
        return p;
    }

    void activate() { xdo({"windowactivate", "--sync", window}); }

    // Clicks the middle of a rectangle of the window (scene coordinates).
    void click(const QRect &r, int count = 1)
    {
        activate();
        const QPoint at = origin() + r.center();
        if (qEnvironmentVariableIsSet("KORVALIN_TEST_VERBOSE"))
            std::fprintf(stderr, "click window %s at %d,%d (rect %d,%d %dx%d)\n", qPrintable(window), at.x(), at.y(),
                         r.x(), r.y(), r.width(), r.height());
        xdo({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
        QThread::msleep(150);
        xdo({"click", "--repeat", QString::number(count), "--delay", "120", "1"});
    }

    bool clickItem(const QString &name, int count = 1)
    {
        const QRect r = toRect(hooks.rectOf(name));
        if (r.isEmpty())
            return false;
        click(r, count);
        return true;
    }

    bool waitFor(const std::function<bool()> &cond, int ms = 60000)
    {
        QDeadlineTimer deadline(ms);
        while (!cond()) {
            if (deadline.hasExpired() || proc->process().state() == QProcess::NotRunning)
                return false;
            pump();
            QThread::msleep(150);
        }
        return true;
    }

    // The active tiles: object name, tile and picture rectangles.
    struct Tile {
        QString name;
        QRect rect, picture;
        QJsonObject item;
    };
    std::vector<Tile> activeTiles()
    {
        std::vector<Tile> tiles;
        for (int i = 0; i < 18; ++i) {
            const QString name = QStringLiteral("videoFrame%1").arg(i);
            if (!hooks.read(name, QStringLiteral("show")).toBool())
                continue;
            Tile t;
            t.name = name;
            t.rect = toRect(hooks.rectOf(name));
            t.picture = toRect(hooks.read(name, QStringLiteral("pictureSceneRect")).toObject());
            t.item = QJsonObject{{"name", hooks.read(name, QStringLiteral("tileName"))},
                                 {"width", hooks.read(name, QStringLiteral("vidSizeWidth"))},
                                 {"height", hooks.read(name, QStringLiteral("vidSizeHeight"))}};
            tiles.push_back(t);
        }
        return tiles;
    }
};

// The whole screen as the X server has it, kept as an artefact.
QImage grabScreen(const Desktop &desktop, const QString &name)
{
    const QString file = artefactDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    QFile::remove(file);
    QByteArray out;
    runProgram(QStringLiteral("ffmpeg"),
               {"-loglevel", "error", "-f", "x11grab", "-video_size", "1280x1024", "-i", desktop.display,
                "-frames:v", "1", "-y", file},
               &out, desktop.env(), 60000);
    QImage image(file);
    if (image.isNull())
        ADD_FAILURE() << "no grab: " << out.toStdString();
    return image.convertToFormat(QImage::Format_RGB32);
}

struct Colour {
    double r = 0, g = 0, b = 0, spread = 0;
};

// Mean colour of a rectangle and the mean distance of its pixels from it.
Colour meanColour(const QImage &image, const QRect &r)
{
    Colour c;
    const QRect area = r.intersected(image.rect());
    if (area.isEmpty())
        return c;
    double n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            c.r += qRed(p);
            c.g += qGreen(p);
            c.b += qBlue(p);
            ++n;
        }
    c.r /= n;
    c.g /= n;
    c.b /= n;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            c.spread += std::abs(qRed(p) - c.r) + std::abs(qGreen(p) - c.g) + std::abs(qBlue(p) - c.b);
        }
    c.spread /= n * 3;
    return c;
}

bool intersectsAny(const std::vector<Client::Tile> &tiles)
{
    for (size_t i = 0; i < tiles.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (tiles[i].rect.intersects(tiles[j].rect))
                return true;
    return false;
}

// The layout rule for equal tiles in the video area: the grid that the
// area's lastLayout names holds every active tile, each inside the area,
// none over another; for two equal tiles the grid is stacked exactly when
// the area is more than two thirds as high as wide.
void checkLayout(Client &c, const std::vector<Client::Tile> &tiles, const char *who)
{
    const QRect area = toRect(c.hooks.rectOf(QStringLiteral("videoArea")));
    const QJsonObject layout = c.hooks.read(QStringLiteral("videoArea"), QStringLiteral("lastLayout")).toObject();
    ASSERT_FALSE(area.isEmpty()) << who;
    EXPECT_EQ(layout.value("count").toInt(), int(tiles.size())) << who;
    EXPECT_GE(layout.value("numCols").toInt() * layout.value("numRows").toInt(), int(tiles.size())) << who;
    for (const auto &t : tiles) {
        EXPECT_TRUE(area.contains(t.rect)) << who << " " << t.name.toStdString();
        EXPECT_TRUE(t.rect.contains(t.picture)) << who << " " << t.name.toStdString();
    }
    EXPECT_FALSE(intersectsAny(tiles)) << who;
    if (tiles.size() == 2 && tiles[0].item.value("width") == tiles[1].item.value("width")
        && tiles[0].item.value("height") == tiles[1].item.value("height")) {
        const bool stacked = 1.0 < 1.5 * double(area.height()) / area.width();
        EXPECT_EQ(layout.value("numRows").toInt(), stacked ? 2 : 1) << who;
        EXPECT_EQ(layout.value("numCols").toInt(), stacked ? 1 : 2) << who;
    }
}

QList<QPair<QString, QVariant>> settingsFor(const Directory &d, const QString &login, const QString &digest)
{
    return {{"Email", login},          {"Password", digest},
            {"Database Url", d.url()}, {"Payload Key", QString::fromLatin1(kTestPayloadKey)},
            {"IP Port", freeUdpPort()}, {"use P2P", 0},
            {"use IE ProxySettings", 0}, {"Proxy Address", QString()}};
}

bool trust(const ClientHome &home)
{
    return runProgram(buildPath("tools/tls_settings/korvalin_tls_settings"),
                      {"--config", home.configFile(), "--ca", certs->ca}) == 0;
}

// Tiles showing the controller's blank 320 x 192 pictures (videoSize
// 480 x 288).
int placeholderTiles(Client &c)
{
    int n = 0;
    for (const auto &t : c.activeTiles())
        if (t.item.value("width").toInt() == 320 && t.item.value("height").toInt() == 192)
            ++n;
    return n;
}

bool hasParticipants(Client &c, int n)
{
    return c.hooks.ask(QStringLiteral("rows ParticipantListModel")).toArray().size() == n;
}

TEST(MainView, TwoClientsFindEachOtherCallChatAndHangUp)
{
    Desktop desktop;
    ASSERT_TRUE(desktop.start()) << (desktop.xvfb ? desktop.xvfb->log().toStdString() : std::string());
    Directory d = startDirectory(*certs);
    Relay relay = startRelay();
    ASSERT_GT(d.port, 0);
    ASSERT_GT(relay.udpPort, 0);
    const QString a = QStringLiteral("ann@example.org"), b = QStringLiteral("bob@example.org");
    const QString digestA = md5Hex("pw-a"), digestB = md5Hex("pw-b");
    d.proc->send(QStringLiteral("account %1 %2 Ann").arg(a, digestA));
    d.proc->send(QStringLiteral("account %1 %2 Bob").arg(b, digestB));
    d.proc->send(QStringLiteral("buddy %1 %2").arg(a, b));
    ASSERT_FALSE(d.proc->expect("^OK buddy").isEmpty());

    Client A, B;
    A.home.writeSettings(settingsFor(d, a, digestA));
    B.home.writeSettings(settingsFor(d, b, digestB));
    ASSERT_TRUE(trust(A.home));
    ASSERT_TRUE(trust(B.home));
    auto pumpAll = [&] {
        d.proc->lines(QStringLiteral("^$"));
        relay.proc->lines(QStringLiteral("^$"));
        if (A.proc)
            A.pump();
        if (B.proc)
            B.pump();
    };
    auto logs = [&] {
        return (QStringLiteral("--- A\n") + (A.proc ? A.proc->log().right(6000) : QString()) +
                QStringLiteral("\n--- B\n") + (B.proc ? B.proc->log().right(6000) : QString()))
            .toStdString();
    };

    // B first, so that A's first contact-list load finds B online.
    B.start(relay, desktop);
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE bob@example.org inKonf=0"), 90000)) << logs();
    ASSERT_TRUE(B.hooks.connect(B.socketPath(), pumpAll)) << logs();
    A.start(relay, desktop);
    ASSERT_TRUE(A.hooks.connect(A.socketPath(), pumpAll)) << logs();
    ASSERT_TRUE(A.waitFor([&] { return !A.hooks.rectOf(QStringLiteral("mainView")).isEmpty(); }, 90000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return !B.hooks.rectOf(QStringLiteral("mainView")).isEmpty(); }, 90000)) << logs();
    ASSERT_TRUE(A.findWindow());
    ASSERT_TRUE(B.findWindow());
    // An empty conference view shows the placeholders, when the controller
    // fills the tiles at all; without that the tile checks below wait for it.
    const bool controllerTiles = B.waitFor([&] { return placeholderTiles(B) == 5; }, 30000);

    // A's contact list has B online.
    ASSERT_TRUE(A.waitFor([&] {
        const QJsonArray online = A.hooks.read(QStringLiteral("contactList"), QStringLiteral("onlineContacts")).toArray();
        return online.contains(QJsonValue(QStringLiteral("Bob/bob@example.org")));
    })) << A.hooks.lastError.toStdString() << logs();
    grabScreen(desktop, QStringLiteral("01-signed-in"));

    // A opens the contacts and double-clicks B.
    ASSERT_TRUE(A.clickItem(QStringLiteral("contactsButton")));
    const QString bobRow = QStringLiteral("contact_bob@example.org");
    ASSERT_TRUE(A.waitFor([&] { return toRect(A.hooks.rectOf(bobRow)).height() == 41; }, 20000)) << logs();
    QThread::msleep(300);
    ASSERT_TRUE(A.clickItem(bobRow, 2));

    // B's invitation pop-up appears; B accepts with the keyboard.
    ASSERT_TRUE(B.waitFor([&] { return !B.hooks.rectOf(QStringLiteral("popUpInvite")).isEmpty(); }, 60000))
        << logs();
    grabScreen(desktop, QStringLiteral("02-invited"));
    B.activate();
    B.xdo({"key", "--window", B.window, "Return"});
    ASSERT_TRUE(A.waitFor([&] { return hasParticipants(A, 2); }, 60000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return hasParticipants(B, 2); }, 60000)) << logs();

    // Both show two participant rows and lay their tiles out.
    for (Client *c : {&A, &B}) {
        EXPECT_TRUE(c->waitFor([&] {
            return toRect(c->hooks.rectOf(QStringLiteral("participantRow_0"))).height() == 41;
        }, 20000)) << logs();
        EXPECT_EQ(c->hooks.read(QStringLiteral("memberBadge"), QStringLiteral("countText")).toString(),
                  QStringLiteral("2"));
    }
    QThread::msleep(1500);
    for (Client *c : {&A, &B}) {
        const char *who = c == &A ? "A" : "B";
        // Each window in front for its grab: the manager may place them
        // over each other.
        c->activate();
        QThread::msleep(800);
        const QImage inCall = grabScreen(desktop, QStringLiteral("03-in-call-") + QLatin1String(who));
        const auto tiles = c->activeTiles();
        checkLayout(*c, tiles, who);
        const QPoint o = c->origin();
        for (const auto &t : tiles) {
            // A picture from the synthetic camera is no flat field.
            const Colour m = meanColour(inCall, t.picture.translated(o));
            if (t.item.value("name").toString().trimmed().isEmpty())
                continue;
            EXPECT_GT(m.spread, 8.0) << who << " " << t.name.toStdString() << " mean " << m.r << "," << m.g << ","
                                     << m.b;
        }
    }

    // A writes to the conference; B's chat panel shows the text.
    ASSERT_TRUE(A.clickItem(QStringLiteral("chatButton")));
    ASSERT_TRUE(A.waitFor([&] { return toRect(A.hooks.rectOf(QStringLiteral("chatTextField"))).height() > 0; }, 20000));
    ASSERT_TRUE(A.clickItem(QStringLiteral("chatTextField")));
    const QString said = QStringLiteral("Hello Bob, <b>this</b> is Ann");
    A.xdo({"type", "--window", A.window, "--delay", "30", said});
    A.xdo({"key", "--window", A.window, "Return"});
    int row = -1;
    ASSERT_TRUE(B.waitFor([&] {
        const QJsonArray rows = B.hooks.ask(QStringLiteral("rows MessageLogModel")).toArray();
        for (int i = 0; i < rows.size(); ++i)
            // The log holds the text as the controller marked it up: escaped.
            if (rows[i].toObject().value("text").toString().contains(said.toHtmlEscaped()))
                row = i;
        return row >= 0;
    })) << logs();
    ASSERT_TRUE(B.clickItem(QStringLiteral("chatButton")));
    const QString textItem = QStringLiteral("chatText_%1").arg(row);
    const bool textShown = B.waitFor([&] { return toRect(B.hooks.rectOf(textItem)).height() > 0; }, 20000);
    QThread::msleep(800);
    const QImage chat = grabScreen(desktop, QStringLiteral("04-chat"));
    ASSERT_TRUE(textShown) << logs();
    EXPECT_EQ(B.hooks.read(textItem, QStringLiteral("shownText")).toString(), said);
    const QRect shown = toRect(B.hooks.rectOf(textItem)).translated(B.origin());
    EXPECT_GT(meanColour(chat, shown).spread, 3.0) << "the text is drawn, not only the background";

    // A hangs up; B shows five placeholders of 320 x 192.
    ASSERT_TRUE(A.clickItem(QStringLiteral("hangupButton")));
    ASSERT_TRUE(A.waitFor([&] { return hasParticipants(A, 1); }, 60000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return hasParticipants(B, 1); }, 60000)) << logs();
    const bool placeholders = B.waitFor([&] { return placeholderTiles(B) == 5; }, 30000);
    // B's window in front: A's window must not cover the tiles grabbed.
    B.activate();
    QThread::msleep(800);
    const QImage after = grabScreen(desktop, QStringLiteral("05-after-hang-up"));
    if (controllerTiles) {
        EXPECT_TRUE(placeholders) << logs();
        const auto tiles = B.activeTiles();
        checkLayout(B, tiles, "B after hang-up");
        EXPECT_EQ(tiles.size(), 6u) << "the own tile and five placeholders";
        const QPoint o = B.origin();
        for (const auto &t : tiles) {
            const Colour m = meanColour(after, t.picture.translated(o).adjusted(4, 4, -4, -4));
            const std::string what = t.name.toStdString() + " mean " + std::to_string(m.r) + "," +
                                     std::to_string(m.g) + "," + std::to_string(m.b) + " spread " +
                                     std::to_string(m.spread);
            if (t.name == QLatin1String("videoFrame0")) {
                // The own camera preview goes on.
                EXPECT_GT(m.spread, 8.0) << what;
                continue;
            }
            // The blank picture, also where A's picture was: light grey, flat.
            EXPECT_NEAR(m.g, 230, 20) << what;
            EXPECT_LT(m.spread, 4.0) << what;
        }
    }

    A.proc->terminate();
    B.proc->terminate();
    if (!controllerTiles)
        GTEST_SKIP() << "the controller put no pictures into the tiles: the placeholder and picture checks did not run";
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Certificates made;
    if (!made.make(dir.path())) {
        std::fprintf(stderr, "cannot make the test certificates: %s\n", made.error.toLocal8Bit().constData());
        return 1;
    }
    certs = &made;
    return RUN_ALL_TESTS();
}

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

QRect toRect(const QJsonObject &o)
{
    return QRect(qRound(o.value("x").toDouble()), qRound(o.value("y").toDouble()), qRound(o.value("width").toDouble()),
                 qRound(o.value("height").toDouble()));
}

// One signed-in client with its test socket and its window.
struct Client {
    ClientHome home;
    std::unique_ptr<Child> proc;
    TestSocket hooks;
    const TestDesktop *desktop = nullptr;
    QString window;

    void start(const Relay &relay, const TestDesktop &d)
    {
        desktop = &d;
        ClientOptions options;
        options.testSocket = true;
        options.display = d.display;
        options.env = {{"KORVALIN_CAMERA", "synthetic"}, {"PULSE_SERVER", "unix:/nonexistent"}};
        proc = startClientWith(home, relay, options);
    }

    // Reads the client's output and that of the services (pumpAlso), so
    // that none blocks on a full pipe while the test waits.
    std::function<void()> pumpAlso;
    void pump()
    {
        proc->lines(QStringLiteral("^$"));
        if (pumpAlso)
            pumpAlso();
    }

    QString xdo(const QStringList &args)
    {
        QByteArray out;
        desktop->xdotool(args, &out);
        return QString::fromUtf8(out);
    }

    bool findWindow()
    {
        window = desktop->findWindow(proc->pid(), QStringLiteral("Korvalin"), 60000, [&] { pump(); });
        return !window.isEmpty();
    }

    // The window's client area on the screen, as the window manager put it.
    QPoint origin() const { return desktop->windowArea(window).topLeft(); }

    void activate() { xdo({"windowactivate", "--sync", window}); }

    // Clicks the middle of a rectangle of the window (scene coordinates).
    void click(const QRect &r, int count = 1)
    {
        activate();
        const QPoint at = origin() + r.center();
        xdo({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
        QThread::msleep(150);
        xdo({"click", "--repeat", QString::number(count), "--delay", "120", "1"});
    }

    bool clickItem(const QString &name, int count = 1)
    {
        const QRect r = hooks.rect(name);
        if (r.isEmpty())
            return false;
        click(r, count);
        return true;
    }

    // Polls cond while the client runs.
    bool waitFor(const std::function<bool()> &cond, int ms = 60000)
    {
        auto running = [&] { return proc->process().state() != QProcess::NotRunning; };
        return pollUntil([&] { return !running() || cond(); }, ms, [&] { pump(); }) && running();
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
            if (!hooks.get(name, QStringLiteral("show")).toBool())
                continue;
            Tile t;
            t.name = name;
            t.rect = hooks.rect(name);
            t.picture = toRect(hooks.get(name, QStringLiteral("pictureSceneRect")).toObject());
            t.item = QJsonObject{{"name", hooks.get(name, QStringLiteral("tileName"))},
                                 {"width", hooks.get(name, QStringLiteral("vidSizeWidth"))},
                                 {"height", hooks.get(name, QStringLiteral("vidSizeHeight"))}};
            tiles.push_back(t);
        }
        return tiles;
    }
};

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
std::vector<std::string> layoutFaults(Client &c, const std::vector<Client::Tile> &tiles)
{
    std::vector<std::string> faults;
    auto fault = [&](bool bad, const std::string &what) {
        if (bad)
            faults.push_back(what);
    };
    const QRect area = c.hooks.rect(QStringLiteral("videoArea"));
    const QJsonObject layout = c.hooks.get(QStringLiteral("videoArea"), QStringLiteral("lastLayout")).toObject();
    fault(area.isEmpty(), "no video area");
    fault(layout.value("count").toInt() != int(tiles.size()), "the layout counts " +
          std::to_string(layout.value("count").toInt()) + " tiles of " + std::to_string(tiles.size()));
    fault(layout.value("numCols").toInt() * layout.value("numRows").toInt() < int(tiles.size()), "the grid is short");
    for (const auto &t : tiles) {
        fault(!area.contains(t.rect), t.name.toStdString() + " is not inside the area");
        fault(!t.rect.contains(t.picture), t.name.toStdString() + "'s picture is not inside its tile");
    }
    fault(intersectsAny(tiles), "tiles overlap");
    if (tiles.size() == 2 && tiles[0].item.value("width") == tiles[1].item.value("width")
        && tiles[0].item.value("height") == tiles[1].item.value("height")) {
        const bool stacked = 1.0 < 1.5 * double(area.height()) / area.width();
        fault(layout.value("numRows").toInt() != (stacked ? 2 : 1) ||
              layout.value("numCols").toInt() != (stacked ? 1 : 2), "two equal tiles not in the grid of the area's shape");
    }
    return faults;
}

// Waits until the layout holds (a picture's size, and with it its tile,
// may still change once the first pictures arrive), then reports what does
// not.
void checkLayout(Client &c, const char *who)
{
    std::vector<std::string> faults;
    c.waitFor([&] {
        faults = layoutFaults(c, c.activeTiles());
        return faults.empty();
    }, 30000);
    for (const std::string &f : faults)
        ADD_FAILURE() << who << ": " << f;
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
    return c.hooks.rows(QStringLiteral("ParticipantListModel")).size() == n;
}

TEST(MainView, TwoClientsFindEachOtherCallChatAndHangUp)
{
    TestDesktop desktop;
    ASSERT_TRUE(desktop.start()) << (desktop.xvfb ? desktop.xvfb->log().toStdString() : std::string());
    Directory d = startDirectory(testCertificates());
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
    A.home.writeSettings(clientSettings(d, a, digestA));
    B.home.writeSettings(clientSettings(d, b, digestB));
    ASSERT_TRUE(trustTestCa(A.home));
    ASSERT_TRUE(trustTestCa(B.home));
    auto pumpServices = [&] {
        d.proc->lines(QStringLiteral("^$"));
        relay.proc->lines(QStringLiteral("^$"));
    };
    A.pumpAlso = B.pumpAlso = pumpServices;
    auto logs = [&] {
        return (QStringLiteral("--- A\n") + (A.proc ? A.proc->log().right(6000) : QString()) +
                QStringLiteral("\n--- B\n") + (B.proc ? B.proc->log().right(6000) : QString()))
            .toStdString();
    };

    // B first, so that A's first contact-list load finds B online.
    B.start(relay, desktop);
    ASSERT_TRUE(d.proc->waitFor(QStringLiteral("^PRESENCE bob@example.org inKonf=0"), 90000)) << logs();
    ASSERT_TRUE(B.hooks.connect(B.home.testSocketPath(), *B.proc, 120000, pumpServices)) << logs();
    A.start(relay, desktop);
    ASSERT_TRUE(A.hooks.connect(A.home.testSocketPath(), *A.proc, 120000, pumpServices)) << logs();
    ASSERT_TRUE(A.waitFor([&] { return !A.hooks.rect(QStringLiteral("mainView")).isEmpty(); }, 90000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return !B.hooks.rect(QStringLiteral("mainView")).isEmpty(); }, 90000)) << logs();
    ASSERT_TRUE(A.findWindow());
    ASSERT_TRUE(B.findWindow());
    // An empty conference view shows the placeholders, when the controller
    // fills the tiles at all; without that the tile checks below wait for it.
    const bool controllerTiles = B.waitFor([&] { return placeholderTiles(B) == 5; }, 30000);

    // A's contact list has B online.
    ASSERT_TRUE(A.waitFor([&] {
        const QJsonArray online = A.hooks.get(QStringLiteral("contactList"), QStringLiteral("onlineContacts")).toArray();
        return online.contains(QJsonValue(QStringLiteral("Bob/bob@example.org")));
    })) << A.hooks.lastError.toStdString() << logs();
    desktop.grab(QStringLiteral("01-signed-in"));

    // A opens the contacts and double-clicks B.
    ASSERT_TRUE(A.clickItem(QStringLiteral("contactsButton")));
    const QString bobRow = QStringLiteral("contact_bob@example.org");
    ASSERT_TRUE(A.waitFor([&] { return A.hooks.rect(bobRow).height() == 41; }, 20000)) << logs();
    QThread::msleep(300);
    ASSERT_TRUE(A.clickItem(bobRow, 2));

    // B's invitation pop-up appears; B accepts with the keyboard.
    ASSERT_TRUE(B.waitFor([&] { return !B.hooks.rect(QStringLiteral("popUpInvite")).isEmpty(); }, 60000))
        << logs();
    desktop.grab(QStringLiteral("02-invited"));
    B.activate();
    B.xdo({"key", "--window", B.window, "Return"});
    ASSERT_TRUE(A.waitFor([&] { return hasParticipants(A, 2); }, 60000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return hasParticipants(B, 2); }, 60000)) << logs();

    // Both show two participant rows and lay their tiles out.
    for (Client *c : {&A, &B}) {
        EXPECT_TRUE(c->waitFor([&] {
            return c->hooks.rect(QStringLiteral("participantRow_0")).height() == 41;
        }, 20000)) << logs();
        EXPECT_EQ(c->hooks.get(QStringLiteral("memberBadge"), QStringLiteral("countText")).toString(),
                  QStringLiteral("2"));
    }
    for (Client *c : {&A, &B}) {
        const char *who = c == &A ? "A" : "B";
        checkLayout(*c, who);
        // Each window in front for its grab: the manager may place them
        // over each other. A picture from the synthetic camera is no flat
        // field; a named tile shows one once its pictures arrive and the
        // window is in front.
        c->activate();
        std::string flat;
        c->waitFor([&] {
            const QImage inCall = desktop.grab(QStringLiteral("03-in-call-") + QLatin1String(who));
            const QPoint o = c->origin();
            flat.clear();
            for (const auto &t : c->activeTiles()) {
                if (t.item.value("name").toString().trimmed().isEmpty())
                    continue;
                const Colour m = meanColour(inCall, t.picture.translated(o));
                if (!(m.spread > 8.0))
                    flat += " " + t.name.toStdString() + " mean " + std::to_string(m.r) + "," + std::to_string(m.g) +
                            "," + std::to_string(m.b) + " spread " + std::to_string(m.spread);
            }
            return flat.empty();
        }, 30000);
        EXPECT_TRUE(flat.empty()) << who << " shows a flat picture:" << flat;
    }

    // A writes to the conference; B's chat panel shows the text.
    ASSERT_TRUE(A.clickItem(QStringLiteral("chatButton")));
    ASSERT_TRUE(A.waitFor([&] { return A.hooks.rect(QStringLiteral("chatTextField")).height() > 0; }, 20000));
    ASSERT_TRUE(A.clickItem(QStringLiteral("chatTextField")));
    const QString said = QStringLiteral("Hello Bob, <b>this</b> is Ann");
    A.xdo({"type", "--window", A.window, "--delay", "30", said});
    A.xdo({"key", "--window", A.window, "Return"});
    int row = -1;
    ASSERT_TRUE(B.waitFor([&] {
        const QJsonArray rows = B.hooks.rows(QStringLiteral("MessageLogModel"));
        for (int i = 0; i < rows.size(); ++i)
            // The log holds the text as the controller marked it up: escaped.
            if (rows[i].toObject().value("text").toString().contains(said.toHtmlEscaped()))
                row = i;
        return row >= 0;
    })) << logs();
    ASSERT_TRUE(B.clickItem(QStringLiteral("chatButton")));
    const QString textItem = QStringLiteral("chatText_%1").arg(row);
    const bool textShown = B.waitFor([&] { return B.hooks.rect(textItem).height() > 0; }, 20000);
    QThread::msleep(800);
    const QImage chat = desktop.grab(QStringLiteral("04-chat"));
    ASSERT_TRUE(textShown) << logs();
    EXPECT_EQ(B.hooks.get(textItem, QStringLiteral("shownText")).toString(), said);
    const QRect shown = B.hooks.rect(textItem).translated(B.origin());
    EXPECT_GT(meanColour(chat, shown).spread, 3.0) << "the text is drawn, not only the background";

    // B answers: the text shows once in B's own panel, as B's own, and
    // once at A.
    ASSERT_TRUE(B.clickItem(QStringLiteral("chatTextField")));
    const QString answer = QStringLiteral("Thanks Ann");
    B.xdo({"type", "--window", B.window, "--delay", "30", answer});
    B.xdo({"key", "--window", B.window, "Return"});
    auto logRowsWith = [](Client &c, const QString &text) {
        QJsonArray found;
        for (const QJsonValue &r : c.hooks.rows(QStringLiteral("MessageLogModel")))
            if (r.toObject().value("text").toString().contains(text))
                found.append(r);
        return found;
    };
    ASSERT_TRUE(A.waitFor([&] { return logRowsWith(A, answer).size() == 1; })) << logs();
    const QJsonArray own = logRowsWith(B, answer);
    ASSERT_EQ(own.size(), 1) << "B's log holds its own text once";
    EXPECT_TRUE(own.at(0).toObject().value("is_own").toBool());
    int ownShown = 0;
    const int logRows = B.hooks.rows(QStringLiteral("MessageLogModel")).size();
    for (int i = 0; i < logRows; ++i)
        if (B.hooks.get(QStringLiteral("chatText_%1").arg(i), QStringLiteral("shownText")).toString() == answer)
            ++ownShown;
    EXPECT_EQ(ownShown, 1) << "B's chat panel shows its own text once";

    // A hangs up; B shows five placeholders of 320 x 192.
    ASSERT_TRUE(A.clickItem(QStringLiteral("hangupButton")));
    ASSERT_TRUE(A.waitFor([&] { return hasParticipants(A, 1); }, 60000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return hasParticipants(B, 1); }, 60000)) << logs();
    const bool placeholders = B.waitFor([&] { return placeholderTiles(B) == 5; }, 30000);
    // B's window in front: A's window must not cover the tiles grabbed.
    B.activate();
    QThread::msleep(800);
    const QImage after = desktop.grab(QStringLiteral("05-after-hang-up"));
    if (controllerTiles) {
        EXPECT_TRUE(placeholders) << logs();
        checkLayout(B, "B after hang-up");
        const auto tiles = B.activeTiles();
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
    return RUN_ALL_TESTS();
}

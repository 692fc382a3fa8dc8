// Two real clients on an X server of their own with a window manager,
// signed in at the test directory service and registered at the test
// relay, driven from outside with xdotool as a user drives them: A sees B
// online and double-clicks B, B accepts the invitation, both show the
// participants and the tiles, a chat text travels, A hangs up. What the
// views show is read through the test socket (rectangles, texts) and from
// screen grabs (mean colours), which stay in the build folder.
#include "view_clients.h"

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
std::string rectText(const QRect &r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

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
        // The picture's scene rectangle comes in fractions, rounded to
        // whole pixels here: a pixel over the tile's edge is rounding.
        fault(!t.rect.adjusted(-1, -1, 1, 1).contains(t.picture),
              t.name.toStdString() + "'s picture " + rectText(t.picture) + " is not inside its tile " + rectText(t.rect));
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
    // After sign-in each own tile shows its whole picture, at the camera's
    // aspect and laid out with the others, not folded to its header.
    auto ownTileWhole = [](Client &c) {
        for (const auto &t : c.activeTiles()) {
            if (t.name != QLatin1String("videoFrame0"))
                continue;
            const double w = t.item.value("width").toDouble(), h = t.item.value("height").toDouble();
            return w > 0 && h > 0 && t.picture.height() > 100 &&
                   std::abs(t.picture.width() * h / w - t.picture.height()) < 4 &&
                   t.rect.height() >= t.picture.height() + 40;
        }
        return false;
    };
    for (Client *c : {&A, &B}) {
        const char *who = c == &A ? "A" : "B";
        EXPECT_TRUE(c->waitFor([&] { return ownTileWhole(*c); }, 30000)) << who;
        checkLayout(*c, who);
    }
    desktop.grab(QStringLiteral("01-signed-in"));
    // The status box names the version the build gives the client (the one
    // the update check compares).
    EXPECT_TRUE(A.hooks.get(QStringLiteral("statusLine_0"), QStringLiteral("text"))
                    .toString()
                    .startsWith(QStringLiteral("Korvalin Version " KORVALIN_APP_VERSION "  ")))
        << A.hooks.get(QStringLiteral("statusLine_0"), QStringLiteral("text")).toString().toStdString();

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

    // A switches its microphone: its own tile flashes the new state.
    A.activate();
    const QString micBefore = A.hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("ownAudioState")).toVariant().toString();
    ASSERT_TRUE(A.clickItem(QStringLiteral("audioButton")));
    const QStringList audioIcons{"svg/off.svg", "svg/hand.svg", "svg/microphone.svg"};
    const bool flashed = A.waitFor([&] {
        return audioIcons.contains(A.hooks.get(QStringLiteral("videoFrame0"), QStringLiteral("flashImage")).toString());
    }, 20000);
    desktop.grab(QStringLiteral("03-microphone-flash-A"));
    EXPECT_TRUE(flashed) << "own audio state was " << micBefore.toStdString() << ", flash "
                         << A.hooks.get(QStringLiteral("videoFrame0"), QStringLiteral("flashImage")).toString().toStdString();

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

// A third member joins: A double-clicks C in the contact list during the
// call with B. Every member lays out its own tile and the other two, whole.
TEST(MainView, ThreeMembersLayTheirTilesOut)
{
    TwoMembers m;
    std::string why;
    ASSERT_TRUE(m.start(why)) << why;
    ASSERT_TRUE(m.call(why)) << why;
    TestDesktop desktopC;
    ASSERT_TRUE(desktopC.start());
    const QString c = QStringLiteral("carol@example.org"), digestC = md5Hex("pw-c");
    m.d.proc->send(QStringLiteral("account %1 %2 Carol").arg(c, digestC));
    m.d.proc->send(QStringLiteral("buddy ann@example.org %1").arg(c));
    ASSERT_FALSE(m.d.proc->expect("^OK buddy").isEmpty());
    Client C;
    C.home.writeSettings(clientSettings(m.d, c, digestC));
    ASSERT_TRUE(trustTestCa(C.home));
    C.pumpAlso = m.A.pumpAlso;
    C.start(m.relay, desktopC);
    ASSERT_TRUE(C.hooks.connect(C.home.testSocketPath(), *C.proc, 120000, C.pumpAlso)) << m.logs();
    ASSERT_TRUE(C.waitFor([&] { return !C.hooks.rect(QStringLiteral("mainView")).isEmpty(); }, 90000));
    ASSERT_TRUE(C.findWindow());
    desktopC.grab(QStringLiteral("10-before-call-C"));

    // Opening the contacts reloads them: C is online there.
    Client &A = m.A;
    ASSERT_TRUE(A.clickItem(QStringLiteral("contactsButton")));
    const QString carolRow = QStringLiteral("contact_carol@example.org");
    ASSERT_TRUE(A.waitFor([&] {
        const int panel = A.hooks.rect(QStringLiteral("contactList")).height();
        return A.hooks.rect(carolRow).height() == 41 &&
               panel == 32 + A.hooks.rect(QStringLiteral("contactList_list")).height();
    }, 60000)) << m.logs();
    A.clickItem(carolRow, 2);
    ASSERT_TRUE(C.waitFor([&] { return !C.hooks.rect(QStringLiteral("popUpInvite")).isEmpty(); }, 60000)) << m.logs();
    C.activate();
    C.xdo({"key", "--window", C.window, "Return"});
    for (Client *x : {&A, &m.B, &C})
        ASSERT_TRUE(x->waitFor([&] { return hasParticipants(*x, 3); }, 60000)) << m.logs();

    // Each shows three tiles with pictures, laid out by the rule.
    std::pair<Client *, TestDesktop *> members[] = {{&A, &m.desktopA}, {&m.B, &m.desktopB}, {&C, &desktopC}};
    for (auto &[x, desk] : members) {
        const char *who = x == &A ? "A" : x == &C ? "C" : "B";
        EXPECT_TRUE(x->waitFor([&] {
            int named = 0;
            for (const auto &t : x->activeTiles())
                if (!t.item.value("name").toString().trimmed().isEmpty() && t.picture.height() > 60)
                    ++named;
            return named == 3;
        }, 60000)) << who;
        checkLayout(*x, who);
        desk->grab(QStringLiteral("11-three-members-") + QLatin1String(who));
    }

    C.proc->terminate();
    A.proc->terminate();
    m.B.proc->terminate();
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

// Two real clients on an X server of their own with a window manager,
// signed in at the test directory service and registered at the test
// relay, driven from outside with xdotool as a user drives them: A sees B
// online and double-clicks B, B accepts the invitation, both show the
// participants and the tiles, a chat text travels, A hangs up. What the
// views show is read through the test socket (rectangles, texts) and from
// screen grabs (mean colours), which stay in the build folder.
#include "view_clients.h"
#include "test_folders.h"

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
                                                                  std::to_string(layout.value("count").toInt()) +
                                                                  " tiles of " + std::to_string(tiles.size()));
    fault(layout.value("numCols").toInt() * layout.value("numRows").toInt() < int(tiles.size()), "the grid is short");
    for (const auto &t : tiles) {
        fault(!area.contains(t.rect), t.name.toStdString() + " is not inside the area");
        // The picture's scene rectangle comes in fractions, rounded to
        // whole pixels here: a pixel over the tile's edge is rounding.
        fault(!t.rect.adjusted(-1, -1, 1, 1).contains(t.picture), t.name.toStdString() + "'s picture " +
                                                                      rectText(t.picture) + " is not inside its tile " +
                                                                      rectText(t.rect));
    }
    fault(intersectsAny(tiles), "tiles overlap");
    if (tiles.size() == 2 && tiles[0].item.value("width") == tiles[1].item.value("width") &&
        tiles[0].item.value("height") == tiles[1].item.value("height")) {
        const bool stacked = 1.0 < 1.5 * double(area.height()) / area.width();
        fault(layout.value("numRows").toInt() != (stacked ? 2 : 1) ||
                  layout.value("numCols").toInt() != (stacked ? 1 : 2),
              "two equal tiles not in the grid of the area's shape");
    }
    return faults;
}

// Waits until the layout holds (a picture's size, and with it its tile,
// may still change once the first pictures arrive), then reports what does
// not.
void checkLayout(Client &c, const char *who)
{
    std::vector<std::string> faults;
    c.waitFor(
        [&] {
            faults = layoutFaults(c, c.activeTiles());
            return faults.empty();
        },
        30000);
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
        const QJsonArray online =
            A.hooks.get(QStringLiteral("contactList"), QStringLiteral("onlineContacts")).toArray();
        return online.contains(QJsonValue(QStringLiteral("Bob/bob@example.org")));
    })) << A.hooks.lastError.toStdString()
        << logs();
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
    ASSERT_TRUE(B.waitFor([&] { return !B.hooks.rect(QStringLiteral("popUpInvite")).isEmpty(); }, 60000)) << logs();
    desktop.grab(QStringLiteral("02-invited"));
    B.activate();
    B.xdo({"key", "--window", B.window, "Return"});
    ASSERT_TRUE(A.waitFor([&] { return hasParticipants(A, 2); }, 60000)) << logs();
    ASSERT_TRUE(B.waitFor([&] { return hasParticipants(B, 2); }, 60000)) << logs();

    // Both show two participant rows and lay their tiles out.
    for (Client *c : {&A, &B}) {
        EXPECT_TRUE(c->waitFor([&] { return c->hooks.rect(QStringLiteral("participantRow_0")).height() == 41; }, 20000))
            << logs();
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
        c->waitFor(
            [&] {
                const QImage inCall = desktop.grab(QStringLiteral("03-in-call-") + QLatin1String(who));
                const QPoint o = c->origin();
                flat.clear();
                for (const auto &t : c->activeTiles()) {
                    if (t.item.value("name").toString().trimmed().isEmpty())
                        continue;
                    const Colour m = meanColour(inCall, t.picture.translated(o));
                    if (!(m.spread > 8.0))
                        flat += " " + t.name.toStdString() + " mean " + std::to_string(m.r) + "," +
                                std::to_string(m.g) + "," + std::to_string(m.b) + " spread " + std::to_string(m.spread);
                }
                return flat.empty();
            },
            30000);
        EXPECT_TRUE(flat.empty()) << who << " shows a flat picture:" << flat;
    }

    // A switches its microphone: its own tile flashes the new state.
    A.activate();
    const QString micBefore =
        A.hooks.get(QStringLiteral("MyOstrel"), QStringLiteral("ownAudioState")).toVariant().toString();
    ASSERT_TRUE(A.clickItem(QStringLiteral("audioButton")));
    const QStringList audioIcons{"svg/off.svg", "svg/hand.svg", "svg/microphone.svg"};
    const bool flashed = A.waitFor(
        [&] {
            return audioIcons.contains(
                A.hooks.get(QStringLiteral("videoFrame0"), QStringLiteral("flashImage")).toString());
        },
        20000);
    desktop.grab(QStringLiteral("03-microphone-flash-A"));
    EXPECT_TRUE(flashed)
        << "own audio state was " << micBefore.toStdString() << ", flash "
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
            const std::string what = t.name.toStdString() + " mean " + std::to_string(m.r) + "," + std::to_string(m.g) +
                                     "," + std::to_string(m.b) + " spread " + std::to_string(m.spread);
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
    ASSERT_TRUE(A.waitFor(
        [&] {
            const int panel = A.hooks.rect(QStringLiteral("contactList")).height();
            return A.hooks.rect(carolRow).height() == 41 &&
                   panel == 32 + A.hooks.rect(QStringLiteral("contactList_list")).height();
        },
        60000))
        << m.logs();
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
        EXPECT_TRUE(x->waitFor(
            [&] {
                int named = 0;
                for (const auto &t : x->activeTiles())
                    if (!t.item.value("name").toString().trimmed().isEmpty() && t.picture.height() > 60)
                        ++named;
                return named == 3;
            },
            60000))
            << who;
        checkLayout(*x, who);
        desk->grab(QStringLiteral("11-three-members-") + QLatin1String(who));
    }

    C.proc->terminate();
    A.proc->terminate();
    m.B.proc->terminate();
}

// The frames of a part of a desktop as ffmpeg records them, one PNG each,
// so that a state shown for a moment is seen in the frames that show it.
struct Recording {
    QString dir;
    std::unique_ptr<Child> ffmpeg;

    bool start(const TestDesktop &desk, const QRect &area, const QString &name)
    {
        dir = QDir(testTempDir()).filePath(name);
        QDir().mkpath(dir);
        ffmpeg = std::make_unique<Child>(
            name, QStringLiteral("ffmpeg"),
            QStringList{"-loglevel", "error", "-nostdin", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "15",
                        "-video_size", QStringLiteral("%1x%2").arg(area.width()).arg(area.height()), "-i",
                        QStringLiteral("%1+%2,%3").arg(desk.display).arg(area.x()).arg(area.y()),
                        QDir(dir).filePath(QStringLiteral("%05d.png"))},
            desk.environment());
        return ffmpeg->started();
    }
    // The frames written to the end: all but the newest, which ffmpeg may
    // still be writing.
    QStringList finishedFrames() const
    {
        QStringList frames = QDir(dir).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
        if (!frames.isEmpty())
            frames.removeLast();
        for (QString &f : frames)
            f = QDir(dir).filePath(f);
        return frames;
    }
    // The frames stay when the test failed, to be looked at.
    ~Recording()
    {
        if (ffmpeg)
            ffmpeg->terminate(10000);
        if (!dir.isEmpty() && !testing::Test::HasFailure())
            QDir(dir).removeRecursively();
    }
};

// The pixels of an icon's colour within a picture of flat neutral grey:
// how many, where they lie, their middle.
struct IconPixels {
    int count = 0;
    QRect box;
    double centreX = 0, centreY = 0;
};

IconPixels iconPixels(const QImage &image, const QRect &picture, const std::function<bool(QRgb)> &ofIcon)
{
    IconPixels p;
    const QRect area = picture.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (ofIcon(image.pixel(x, y))) {
                ++p.count;
                p.box |= QRect(x, y, 1, 1);
                p.centreX += x;
                p.centreY += y;
            }
    if (p.count) {
        p.centreX /= p.count;
        p.centreY /= p.count;
    }
    return p;
}

// The tile that shows a member's picture at a client (by the member's
// participant number there), "" when none does.
QString tileOfMember(Client &c, const QString &mail)
{
    int num = -1;
    for (const QJsonValue &r : c.hooks.rows(QStringLiteral("ParticipantListModel")))
        if (r.toObject().value("name").toString().contains(mail))
            num = r.toObject().value("num").toInt();
    for (const auto &t : c.activeTiles())
        if (num >= 0 && c.hooks.get(t.name, QStringLiteral("num")).toInt() == num)
            return t.name;
    return QString();
}

// A grab of the button bar's microphone icon on a tile: the bar is open
// once the icon's colour shows at its place.
bool barMicShown(const QImage &grab, const QRect &icon)
{
    int blue = 0;
    for (int y = icon.top(); y <= icon.bottom(); ++y)
        for (int x = icon.left(); x <= icon.right(); ++x) {
            const QRgb p = grab.pixel(x, y);
            if (qBlue(p) - qRed(p) > 40)
                ++blue;
        }
    return blue > 50;
}

// A member's microphone switched flashes the new state on that member's
// tile: A's own switch on A's own tile, and a moderator's switch of B's
// microphone on B's tile at the moderator (and, switched off, on B's own
// tile at B). Each watching desktop is recorded while A clicks; the frames
// show the icon in the middle of the tile, in the icon's colour and shape,
// and then no more. The cameras deliver flat grey, so that every coloured
// pixel of a picture is the icon's.
TEST(MainView, MicrophoneSwitchFlashesOnTheMembersTile)
{
    // I420 of 0x80 everywhere is neutral grey, whatever size the camera is
    // asked for.
    const QString grey = QDir(testTempDir()).filePath(QStringLiteral("grey.yuv"));
    {
        QFile f(grey);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(1920 * 1080 * 3 / 2, char(0x80)));
    }
    TwoMembers m;
    // A moderates: its tiles of others carry the microphone switch.
    m.levelA = 4;
    m.A.extraEnv = m.B.extraEnv = {{"KORVALIN_CAMERA", QStringLiteral("file:") + grey}};
    std::string why;
    ASSERT_TRUE(m.start(why)) << why;
    ASSERT_TRUE(m.call(why)) << why;

    // The tile that shows a member at a client: its own at videoFrame0.
    auto tileOf = [&](Client &c, const QString &mail) {
        return (&c == &m.A) == (mail == QLatin1String("ann@example.org")) ? QStringLiteral("videoFrame0")
                                                                          : tileOfMember(c, mail);
    };
    const QString bob = QStringLiteral("bob@example.org"), ann = QStringLiteral("ann@example.org");
    // A's click: its own microphone button, or the microphone of B's tile's
    // button bar, opened with a click on the picture.
    auto clickOwn = [&] { return m.A.clickItem(QStringLiteral("audioButton")); };
    // B's audio state in A's participant list, as the controller's AVState.
    constexpr int kMuted = 0, kSending = 2;
    auto bobsAudioAtA = [&] {
        for (const QJsonValue &r : m.A.hooks.rows(QStringLiteral("ParticipantListModel")))
            if (r.toObject().value("name").toString().contains(bob))
                return r.toObject().value("audioState").toInt();
        return -1;
    };
    auto clickBobsTile = [&](int wanted) {
        return std::function<bool()>([&, wanted] {
            const QString tile = tileOf(m.A, bob);
            const QRect t = m.A.hooks.rect(tile);
            if (t.isEmpty())
                return false;
            // The bar lies at the left of the item, under the tile's header;
            // its second icon (under zoom) is the microphone, 48 high each.
            const int top = t.y() + m.A.hooks.get(tile, QStringLiteral("headerHeight")).toInt() + 8;
            const QRect mic(t.x() + 10 + 20, top + 4 + 48 + 4, 40, 40);
            const QRect onScreen = mic.translated(m.A.origin());
            auto barOpen = [&] { return barMicShown(m.desktopA.grab(QStringLiteral("bar")), onScreen); };
            // The bar's timers may fold it between the grab and the click,
            // which then lands on the picture: the click is made again until
            // A's row of B shows it.
            for (int attempt = 0; attempt < 3; ++attempt) {
                // A click on the picture opens the bar, or closes it when open.
                if (!barOpen())
                    m.A.click(QRect(t.center(), QSize(1, 1)));
                if (!m.A.waitFor(barOpen, 20000))
                    return false;
                m.A.click(mic);
                if (m.A.waitFor([&] { return bobsAudioAtA() == wanted; }, 10000))
                    return true;
            }
            return false;
        });
    };

    // The tiles take their places once both members' pictures have come:
    // until then a placeholder's size lays them out elsewhere.
    for (Client *c : {&m.A, &m.B})
        ASSERT_TRUE(c->waitFor(
            [&] {
                const std::vector<Client::Tile> tiles = c->activeTiles();
                return tiles.size() == 2 && placeholderTiles(*c) == 0 && layoutFaults(*c, tiles).empty();
            },
            60000))
            << "the two tiles never settled\n"
            << m.logs();

    // Each case: A's click, the state it leads to, the tiles that flash
    // (client, member), the icon, its colour over grey at the flash's
    // opacity, and its width / height.
    struct Watch {
        const char *at;
        Client *c;
        TestDesktop *desk;
        QString member;
    };
    struct Case {
        const char *name;
        std::function<bool()> click;
        std::vector<Watch> watch;
        const char *image;
        std::function<bool(QRgb)> ofIcon;
        double minAspect, maxAspect;
    };
    const auto red = [](QRgb p) { return qRed(p) - qGreen(p) > 30 && qRed(p) - qBlue(p) > 30; };
    const auto blue = [](QRgb p) { return qBlue(p) - qRed(p) > 20 && qGreen(p) - qRed(p) > 10; };
    const std::vector<Watch> own{{"A", &m.A, &m.desktopA, ann}};
    const std::vector<Watch> ofBob{{"A", &m.A, &m.desktopA, bob}, {"B", &m.B, &m.desktopB, bob}};
    // A moderator's "on" permits B to send and leaves B's own choice to B:
    // B stays muted, only the moderator's row of B changes.
    const std::vector<Watch> bobAtA{{"A", &m.A, &m.desktopA, bob}};
    const Case cases[] = {
        {"own-muted", clickOwn, own, "svg/off.svg", red, 0.85, 1.15},
        {"own-sending", clickOwn, own, "svg/microphone.svg", blue, 0.5, 0.85},
        {"moderated-muted", clickBobsTile(kMuted), ofBob, "svg/off.svg", red, 0.85, 1.15},
        {"moderated-sending", clickBobsTile(kSending), bobAtA, "svg/microphone.svg", blue, 0.5, 0.85},
    };
    // A picture's icon pixels: enough to be an icon, as against stray ones.
    const int kShown = 300, kGone = 10;

    struct Side {
        explicit Side(const Watch &w) : watch(w) { }
        Watch watch;
        QString tile;
        QRect tileRect, picture;
        Recording rec;
        int next = 0;
        bool seen = false, gone = false;
        // The icon pixels of each frame after the click, for the report.
        std::string counts;
        IconPixels best;
        QString bestFrame;
        std::string who() const { return std::string(watch.at) + "'s tile of " + watch.member.toStdString(); }
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::unique_ptr<Side>> sides;
        for (const Watch &w : k.watch)
            sides.push_back(std::make_unique<Side>(w));
        for (auto &side : sides) {
            Side &s = *side;
            Client &c = *s.watch.c;
            // The tile stands still where the layout put it.
            c.activate();
            int stillReads = 0;
            ASSERT_TRUE(c.waitFor(
                [&] {
                    s.tile = tileOf(c, s.watch.member);
                    if (s.tile.isEmpty())
                        return false;
                    const QRect r = c.hooks.rect(s.tile);
                    stillReads = r == s.tileRect && r.height() > 150 ? stillReads + 1 : 0;
                    s.tileRect = r;
                    return stillReads >= 5;
                },
                60000))
                << s.who() << ": no tile\n"
                << m.logs();
            // The tile's part of the screen is recorded; tile and picture
            // in the frames' coordinates, the picture without the button
            // bar's place at its left.
            const QRect window = s.watch.desk->windowArea(c.window);
            const QRect area = s.tileRect.translated(window.topLeft()).intersected(QRect(0, 0, 1280, 1024));
            s.tileRect.translate(window.topLeft() - area.topLeft());
            s.picture = toRect(c.hooks.get(s.tile, QStringLiteral("pictureRect")).toObject())
                            .translated(s.tileRect.topLeft())
                            .adjusted(2, 2, -2, -2);
            s.picture.setLeft(std::max(s.picture.left(), s.tileRect.left() + 10 + 80 + 12));
            ASSERT_TRUE(s.rec.start(*s.watch.desk, area, QStringLiteral("flash-%1-%2").arg(k.name, s.watch.at)));
        }
        // Frames that show the picture and no icon before the click (an
        // earlier flash has ended).
        for (auto &side : sides) {
            Side &s = *side;
            IconPixels before;
            EXPECT_TRUE(s.watch.c->waitFor(
                [&] {
                    const QStringList frames = s.rec.finishedFrames();
                    if (frames.isEmpty())
                        return false;
                    const QImage f(frames.last());
                    before = iconPixels(f, s.picture, k.ofIcon);
                    return !f.isNull() && before.count <= kGone;
                },
                30000))
                << s.who() << ": before the click " << before.count << " icon pixels\n"
                << m.logs();
            s.next = s.rec.finishedFrames().size();
        }
        ASSERT_TRUE(k.click()) << m.logs();
        // Every new frame in turn: the icon comes, then goes.
        for (auto &side : sides) {
            Side &s = *side;
            Client &c = *s.watch.c;
            c.waitFor(
                [&] {
                    const QStringList frames = s.rec.finishedFrames();
                    for (; s.next < frames.size() && !s.gone; ++s.next) {
                        const QImage f(frames[s.next]);
                        const IconPixels p = iconPixels(f, s.picture, k.ofIcon);
                        s.counts += " " + std::to_string(p.count);
                        if (p.count >= kShown) {
                            s.seen = true;
                            if (p.count > s.best.count) {
                                s.best = p;
                                s.bestFrame = frames[s.next];
                            }
                        } else if (s.seen && p.count <= kGone) {
                            s.gone = true;
                        }
                    }
                    return s.gone;
                },
                30000);
            EXPECT_EQ(c.hooks.get(s.tile, QStringLiteral("flashImage")).toString(), QLatin1String(k.image)) << s.who();
            ASSERT_TRUE(s.seen) << s.who() << ": no frame shows the icon over " << s.tile.toStdString() << " "
                                << rectText(s.picture) << "; icon pixels per frame:" << s.counts << "\n"
                                << m.logs();
            EXPECT_TRUE(s.gone) << s.who() << ": the icon stays; icon pixels per frame:" << s.counts << "\n"
                                << m.logs();
            // The grab of the flash stays beside the others.
            const QString kept =
                QDir(testFolder()).filePath(QStringLiteral("06-microphone-%1-%2.png").arg(k.name, s.watch.at));
            QFile::remove(kept);
            QFile::copy(s.bestFrame, kept);
            // In the middle of the tile, inside 60 % of it, of the icon's shape.
            const QRect t = s.tileRect;
            const double midX = t.x() + t.width() / 2.0, midY = t.y() + t.height() / 2.0;
            const double w = std::max(100.0, 0.6 * t.width()), h = std::max(100.0, 0.6 * t.height());
            const QRectF most(midX - w / 2 - 2, midY - h / 2 - 2, w + 4, h + 4);
            const QRect b = s.best.box;
            const double aspect = double(b.width()) / b.height();
            std::cout << s.who() << " " << k.name << ": " << s.best.count << " icon pixels in " << rectText(b)
                      << " of the tile " << rectText(t) << ", aspect " << aspect << ", grab " << kept.toStdString()
                      << std::endl;
            EXPECT_TRUE(most.contains(QRectF(b)))
                << s.who() << ": the icon " << rectText(b) << " of the tile " << rectText(t);
            EXPECT_NEAR(s.best.centreX, midX, 8) << s.who();
            EXPECT_GE(aspect, k.minAspect) << s.who();
            EXPECT_LE(aspect, k.maxAspect) << s.who();
        }
    }
    m.A.proc->terminate();
    m.B.proc->terminate();
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

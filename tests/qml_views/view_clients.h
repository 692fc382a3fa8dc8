// What the process tests of the main view share: a signed-in client on an
// X server of the test's own, driven with xdotool as a user drives it and
// read through its test socket, and the mean colour of a part of a screen
// grab.
#pragma once

#include "signin_harness.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRect>
#include <QThread>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

inline QRect toRect(const QJsonObject &o)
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
    // More of the client's environment, set before start().
    QList<QPair<QString, QString>> extraEnv;

    void start(const Relay &relay, const TestDesktop &d)
    {
        desktop = &d;
        ClientOptions options;
        options.testSocket = true;
        options.display = d.display;
        options.env = {{"KORVALIN_CAMERA", "synthetic"}, {"PULSE_SERVER", "unix:/nonexistent"}};
        options.env += extraEnv;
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
            t.picture = toRect(hooks.get(name, QStringLiteral("pictureRect")).toObject()).translated(t.rect.topLeft());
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
inline Colour meanColour(const QImage &image, const QRect &r)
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


inline bool hasParticipants(Client &c, int n)
{
    return c.hooks.rows(QStringLiteral("ParticipantListModel")).size() == n;
}


// The directory with the accounts of ann and bob (buddies), the relay, and
// both clients signed in, each on a desktop of its own as on two machines;
// call() makes the call as users make it: A double-clicks B in the contact
// list and B accepts the invitation with Return.
struct TwoMembers {
    TestDesktop desktopA, desktopB;
    Directory d;
    Relay relay;
    Client A, B;
    // A's moderator level at the directory (3: none).
    int levelA = 3;

    std::string logs()
    {
        return (QStringLiteral("--- A\n") + (A.proc ? A.proc->log().right(6000) : QString()) +
                QStringLiteral("\n--- B\n") + (B.proc ? B.proc->log().right(6000) : QString()))
            .toStdString();
    }

    // Signed in, windows found, A's contact list showing B online; false
    // with the reason in why.
    bool start(std::string &why)
    {
        if (!desktopA.start() || !desktopB.start()) {
            why = "no Xvfb with openbox";
            return false;
        }
        d = startDirectory(testCertificates());
        relay = startRelay();
        if (d.port <= 0 || relay.udpPort <= 0) {
            why = "no directory or relay";
            return false;
        }
        const QString a = QStringLiteral("ann@example.org"), b = QStringLiteral("bob@example.org");
        const QString digestA = md5Hex("pw-a"), digestB = md5Hex("pw-b");
        d.proc->send(QStringLiteral("account %1 %2 Ann %3").arg(a, digestA).arg(levelA));
        d.proc->send(QStringLiteral("account %1 %2 Bob").arg(b, digestB));
        d.proc->send(QStringLiteral("buddy %1 %2").arg(a, b));
        if (d.proc->expect("^OK buddy").isEmpty()) {
            why = "the directory took no buddy";
            return false;
        }
        A.home.writeSettings(clientSettings(d, a, digestA));
        B.home.writeSettings(clientSettings(d, b, digestB));
        if (!trustTestCa(A.home) || !trustTestCa(B.home)) {
            why = "no TLS settings";
            return false;
        }
        auto pumpServices = [this] {
            d.proc->lines(QStringLiteral("^$"));
            relay.proc->lines(QStringLiteral("^$"));
        };
        A.pumpAlso = B.pumpAlso = pumpServices;
        // B first, so that A's first contact-list load finds B online.
        B.start(relay, desktopB);
        if (!d.proc->waitFor(QStringLiteral("^PRESENCE bob@example.org inKonf=0"), 90000) ||
            !B.hooks.connect(B.home.testSocketPath(), *B.proc, 120000, pumpServices)) {
            why = "B did not sign in\n" + logs();
            return false;
        }
        A.start(relay, desktopA);
        if (!A.hooks.connect(A.home.testSocketPath(), *A.proc, 120000, pumpServices)) {
            why = "A did not sign in\n" + logs();
            return false;
        }
        for (Client *c : {&A, &B})
            if (!c->waitFor([c] { return !c->hooks.rect(QStringLiteral("mainView")).isEmpty(); }, 90000) ||
                !c->findWindow()) {
                why = "no main view\n" + logs();
                return false;
            }
        if (!A.waitFor([this] {
                const QJsonArray online =
                    A.hooks.get(QStringLiteral("contactList"), QStringLiteral("onlineContacts")).toArray();
                return online.contains(QJsonValue(QStringLiteral("Bob/bob@example.org")));
            })) {
            why = "A does not see B online\n" + logs();
            return false;
        }
        return true;
    }

    bool call(std::string &why)
    {
        if (!A.clickItem(QStringLiteral("contactsButton"))) {
            why = "no contacts button";
            return false;
        }
        const QString bobRow = QStringLiteral("contact_bob@example.org");
        if (!A.waitFor([&] { return A.hooks.rect(bobRow).height() == 41; }, 20000)) {
            why = "no row of B\n" + logs();
            return false;
        }
        // The panel's opening animation ends before the row is clicked.
        if (!A.waitFor(
                [&] {
                    const int panel = A.hooks.rect(QStringLiteral("contactList")).height();
                    return panel > 41 && panel == 32 + A.hooks.rect(QStringLiteral("contactList_list")).height();
                },
                20000)) {
            why = "the contact list did not open\n" + logs();
            return false;
        }
        A.clickItem(bobRow, 2);
        if (!B.waitFor([&] { return !B.hooks.rect(QStringLiteral("popUpInvite")).isEmpty(); }, 60000)) {
            why = "B was not invited\n" + logs();
            return false;
        }
        B.activate();
        B.xdo({"key", "--window", B.window, "Return"});
        if (!A.waitFor([&] { return hasParticipants(A, 2); }, 60000) ||
            !B.waitFor([&] { return hasParticipants(B, 2); }, 60000)) {
            why = "no call\n" + logs();
            return false;
        }
        return true;
    }

    // The participant number B has at A.
    int numOfB()
    {
        for (const QJsonValue &r : A.hooks.rows(QStringLiteral("ParticipantListModel")))
            if (r.toObject().value("name").toString().contains(QLatin1String("bob@example.org")))
                return r.toObject().value("num").toInt();
        return -1;
    }
};

// A client with the real controller and no view, for the sharing process
// tests: the controller's share slots are driven by lines on standard input
// and what the tests check is printed on standard output. The desktop is
// the in-memory one (KORVALIN_SCREEN=fake), which this program paints, so
// the shared window's picture is known exactly; the remote-control events
// that reach it are the fake injector's record.
//
// Options: --user N (Qt takes --name for itself) --base-port P --key K32 [--bitrate KBPS]
// Commands: call NAME | members | window TITLE X Y W H | block ARGB |
//           check | share TITLE | unshare TITLE | grant NAME | revoke NAME |
//           status | press B X Y | release B X Y | move X Y |
//           key QTKEY UNIT up|down | wheel DX DY | injected (the input that
//           reached the desktop, ';'-separated) | tile [BLOCK [OX OY W H]] |
//           cursor PATH (the share tile's cursor: "CURSOR hotX hotY x y WxH",
//           its image written to PATH as PNG) | quit
// Every picture that reaches the share tile (the sharer's preview of its
// encoder's reconstruction, or a viewer's decoded picture) is counted and
// its MD5 printed as "PICTURE md5 WxH".
#include "CMyOstrel.h"

#include "AppListModel.h"
#include "MySettings.h"
#include "NetworkState.h"
#include "ParticipantTable.h"
#include "Rgb2bmp.h"
#include "ShareTile.h"
#include "UiRegistration.h"
#include "VideoSink.h"
#include "colorconv.h"
#include "globals.h"
#include "inputinjector_fake.h"
#include "screengrab_fake.h"
#include "share_pattern.h"
#include "windowsystem_fake.h"
#include "xml.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QMutex>
#include <QSocketNotifier>
#include <QStringList>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void out(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class TileRecorder : public VideoSink {
public:
    void pushYuvData(const uint8_t *picture, int w, int h, bool) override
    {
        const QByteArray bytes(reinterpret_cast<const char *>(picture), w * h * 3 / 2);
        {
            QMutexLocker lock(&mutex);
            last = bytes;
            width = w;
            height = h;
            ++count;
        }
        out("PICTURE " + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toStdString() + " " +
            std::to_string(w) + "x" + std::to_string(h));
    }
    QMutex mutex;
    QByteArray last;
    int width = 0, height = 0, count = 0;
};

// PSNR of the luma planes, 99 for equal ones.
double psnrY(const uint8_t *a, const uint8_t *b, size_t n)
{
    double sse = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sse += d * d;
    }
    if (sse == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sse);
}

struct SharedWindow {
    uint64_t xid = 0;
    WsRect rect;
};

void paintPattern(const SharedWindow &w, uint32_t block)
{
    for (int y = 0; y < w.rect.height(); ++y)
        for (int x = 0; x < w.rect.width(); ++x)
            fakeScreenFill(w.rect.left + x, w.rect.top + y, 1, 1, sharePatternPixel(x, y, block));
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // As the program's main does: the converters' tables first.
    initColorTables();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const QString &name, const QString &fallback = QString()) {
        const int i = args.indexOf(name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const std::string name = option("--user", "client").toStdString();
    const int basePort = option("--base-port", "5700").toInt();

    fakeWsReset();
    fakeScreenReset(1280, 720);
    fakeInputClear();

    settings = new MySettings(&app);
    settings->setPayloadKey(option("--key").toLatin1());
    settings->bitRate = option("--bitrate", "2048").toInt();
    settings->useP2P = 0;
    settings->ipPort = basePort;
    settings->setUseIEProxy(false);
    settings->setProxyAddr(QString());
    settings->autoaccept = true;
    // Directory requests (presence, logout) go to a closed loopback port.
    settings->databaseURL = QStringLiteral("http://127.0.0.1:9/");
    setRelayHost("127.0.0.1");
    moderatorLevel = 3;

    TileRecorder tile;
    registerAppShareVideoItem(&tile);

    auto *controller = new CMyOstrel(name.c_str(), nullptr);
    myOstrel = controller;
    // The end is this program's: the hang-up and engine shutdown below.
    QObject::disconnect(&app, SIGNAL(aboutToQuit()), controller, SLOT(slot_cleanup()));
    QObject::connect(controller, &CMyOstrel::isShareStateChanged,
                     [](bool on) { out(std::string("EVENT isShare ") + (on ? "1" : "0")); });
    QObject::connect(controller, &CMyOstrel::isAppCtrlChanged,
                     [](bool on) { out(std::string("EVENT isAppCtrl ") + (on ? "1" : "0")); });
    QObject::connect(controller, &CMyOstrel::allowAppShareChanged,
                     [](bool on) { out(std::string("EVENT allowAppShare ") + (on ? "1" : "0")); });
    QObject::connect(controller, &CMyOstrel::isConnectedChanged,
                     [](bool on) { out(std::string("EVENT connected ") + (on ? "1" : "0")); });
    controller->start(uint16_t(basePort));
    out("STARTED " + name);

    SharedWindow shared;
    QSocketNotifier input(0, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const QString line = QString::fromStdString(pending.substr(0, nl)).trimmed();
            pending.erase(0, nl + 1);
            const QString verb = line.section(' ', 0, 0);
            const QString rest = line.section(' ', 1);
            auto word = [&](int i) { return rest.section(' ', i, i); };
            if (verb == "quit") {
                app.quit();
            } else if (verb == "call") {
                controller->slot_start_call(rest);
            } else if (verb == "members") {
                std::string names;
                int count = 0;
                for (int slot = 1; slot < kParticipantSlots; ++slot)
                    if (participantId(slot)) {
                        ++count;
                        names += " " + participantName(slot);
                    }
                out("MEMBERS " + std::to_string(count) + names);
            } else if (verb == "window") {
                shared.rect = {word(1).toInt(), word(2).toInt(), word(1).toInt() + word(3).toInt(),
                               word(2).toInt() + word(4).toInt()};
                // Owned by another process, as a shared window is.
                shared.xid = fakeWsAddWindow(word(0).toStdString(), shared.rect, int64_t(getpid()) + 100000);
                paintPattern(shared, 0);
                fakeWsDamage(shared.rect);
                fakeWsSetActive(shared.xid);
                out("WINDOW " + std::to_string(shared.xid));
            } else if (verb == "block") {
                // What a key press in the window does: its block repainted.
                const uint32_t colour = uint32_t(rest.toUInt(nullptr, 16));
                fakeScreenFill(shared.rect.left + 16, shared.rect.top + 16, 64, 48, colour);
                fakeWsDamage(
                    {shared.rect.left + 16, shared.rect.top + 16, shared.rect.left + 80, shared.rect.top + 64});
                out("BLOCK " + rest.toStdString());
            } else if (verb == "check") {
                controller->slot_checkAppShare();
                AppListModel *model = appListModel();
                std::string rows;
                for (int r = 0; model && r < model->rowCount(); ++r) {
                    const QModelIndex i = model->index(r);
                    rows += (r ? "|" : "") + model->data(i, AppListModel::NameRole).toString().toStdString() + ":" +
                            (model->data(i, AppListModel::IsSharedRole).toBool() ? "1" : "0");
                }
                out("APPS " + rows);
            } else if (verb == "share") {
                controller->slot_shareApp(rest);
                out("SHARED " + rest.toStdString());
            } else if (verb == "unshare") {
                controller->slot_unshareApp(rest);
                out("UNSHARED " + rest.toStdString());
            } else if (verb == "grant" || verb == "revoke") {
                const int slot = findParticipant(rest.toStdString());
                if (verb == "grant")
                    controller->slot_enableAppCtrl(slot);
                else
                    controller->slot_disableAppCtrl(slot);
                out((verb == "grant" ? "GRANTED " : "REVOKED ") + std::to_string(slot));
            } else if (verb == "status") {
                out(std::string("STATUS share=") + (controller->getIsShare() ? "1" : "0") +
                    " ctrl=" + (controller->getIsAppCtrl() ? "1" : "0") +
                    " allow=" + (controller->getAllowAppShare() ? "1" : "0") +
                    " space=" + std::to_string(controller->getAppSpace()));
            } else if (verb == "press") {
                controller->slot_sendAppShareMousePressed(word(0).toInt(), 0, word(1).toInt(), word(2).toInt());
                out("SENT " + line.toStdString());
            } else if (verb == "release") {
                controller->slot_sendAppShareMouseReleased(word(0).toInt(), 0, word(1).toInt(), word(2).toInt());
                out("SENT " + line.toStdString());
            } else if (verb == "move") {
                controller->slot_sendAppShareMouseMoved(0, 0, word(0).toInt(), word(1).toInt());
                out("SENT " + line.toStdString());
            } else if (verb == "key") {
                const ushort unit = ushort(word(1).toUInt(nullptr, 16));
                const QString text = unit ? QString(QChar(unit)) : QString();
                controller->slot_sendAppShareKey(word(0).toInt(nullptr, 0), text, word(2) == "up");
                out("SENT " + line.toStdString());
            } else if (verb == "wheel") {
                controller->slot_sendAppShareMouseWheel(0, 0, word(0).toInt(), word(1).toInt());
                out("SENT " + line.toStdString());
            } else if (verb == "injected") {
                std::string lines;
                // Input only; the screen saver's switching is not input.
                for (const std::string &l : fakeInputEvents())
                    if (l.rfind("saver", 0) != 0)
                        lines += (lines.empty() ? "" : ";") + l;
                out("INJECTED " + lines);
            } else if (verb == "tile") {
                // The last share-tile picture against the pattern through
                // our converter.
                QByteArray last;
                int w = 0, h = 0, count = 0;
                {
                    QMutexLocker lock(&tile.mutex);
                    last = tile.last;
                    w = tile.width;
                    h = tile.height;
                    count = tile.count;
                }
                // Optionally only the region (OX, OY, RW, RH) of the picture
                // shows the pattern (a window's client area inside its frame).
                const uint32_t block = uint32_t(word(0).toUInt(nullptr, 16));
                const int ox = word(1).toInt(), oy = word(2).toInt();
                const int rw = word(3).isEmpty() ? w : word(3).toInt(), rh = word(4).isEmpty() ? h : word(4).toInt();
                double psnr = 0;
                if (w > 0 && h > 0 && rw > 0 && rh > 0 && ox >= 0 && oy >= 0 && ox + rw <= w && oy + rh <= h) {
                    std::vector<uint32_t> pixels(size_t(rw) * size_t(rh));
                    for (int y = 0; y < rh; ++y)
                        for (int x = 0; x < rw; ++x)
                            pixels[size_t(y) * size_t(rw) + size_t(x)] = sharePatternPixel(x, y, block);
                    std::vector<uint8_t> expected(size_t(rw) * size_t(rh) * 3 / 2);
                    argbToI420Rect(expected.data(), rw, rh, 0, 0, pixels.data(), rw, rh);
                    std::vector<uint8_t> region(size_t(rw) * size_t(rh));
                    const uint8_t *luma = reinterpret_cast<const uint8_t *>(last.constData());
                    for (int y = 0; y < rh; ++y)
                        std::memcpy(region.data() + size_t(y) * size_t(rw),
                                    luma + size_t(oy + y) * size_t(w) + size_t(ox), size_t(rw));
                    psnr = psnrY(region.data(), expected.data(), region.size());
                }
                char text[64];
                std::snprintf(text, sizeof text, "%.2f", psnr);
                out("TILE " + std::to_string(count) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + text);
            } else if (verb == "cursor") {
                const ShareTileView view = shareTileView();
                if (!view.cursor.isNull())
                    view.cursor.save(rest, "PNG");
                out("CURSOR " + std::to_string(view.hotX) + " " + std::to_string(view.hotY) + " " +
                    std::to_string(int(std::lround(view.cursorX))) + " " +
                    std::to_string(int(std::lround(view.cursorY))) + " " + std::to_string(view.cursor.width()) + "x" +
                    std::to_string(view.cursor.height()));
            } else if (!verb.isEmpty()) {
                out("UNKNOWN " + verb.toStdString());
            }
        }
    });

    const int rc = app.exec();
    controller->setIsClosing(true);
    if (controller->hasParticipants())
        controller->hangup();
    controller->shutdown();
    unregisterVideoSink(&tile);
    myOstrel = nullptr;
    delete controller;
    out("BYE");
    return rc;
}

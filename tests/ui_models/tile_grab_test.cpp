// A tile on screen: a real X server, Mesa's OpenGL and QtMultimedia's
// VideoOutput draw an I420 test pattern pushed into the tile; the window's
// pixels must match ffmpeg's rgb24 conversion of the same picture on the
// flat areas of the pattern.
#include "MyVideoItem.h"
#include "UiRegistration.h"
#include "VideoSink.h"
#include "ui_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int W = 320, H = 192;
constexpr int Cols = 4, Rows = 2;
constexpr int BlockW = W / Cols, BlockH = H / Rows;

struct Yuv {
    uint8_t y, u, v;
};

// Grey, saturated-ish primaries and skin tones, kept inside the
// television range so neither side clips.
const Yuv blocks[Rows][Cols] = {
    {{128, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}},
    {{210, 16, 146}, {170, 166, 16}, {60, 180, 200}, {180, 110, 150}},
};

std::vector<uint8_t> pattern()
{
    std::vector<uint8_t> data(size_t(W) * H * 3 / 2);
    uint8_t *y = data.data(), *u = y + W * H, *v = u + W * H / 4;
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            y[r * W + c] = blocks[r / BlockH][c / BlockW].y;
    for (int r = 0; r < H / 2; ++r)
        for (int c = 0; c < W / 2; ++c) {
            u[r * W / 2 + c] = blocks[2 * r / BlockH][2 * c / BlockW].u;
            v[r * W / 2 + c] = blocks[2 * r / BlockH][2 * c / BlockW].v;
        }
    return data;
}

// ffmpeg's own conversion of the pattern, as rgb24 rows.
QByteArray ffmpegRgb(const std::vector<uint8_t> &yuv)
{
    const QString in = testTmpDir() + QStringLiteral("/pattern.yuv");
    const QString out = testTmpDir() + QStringLiteral("/pattern.rgb");
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(reinterpret_cast<const char *>(yuv.data()), qint64(yuv.size()));
    file.close();
    QFile::remove(out);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", QStringLiteral("%1x%2").arg(W).arg(H),
                  "-i", in, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", out});
    if (!ffmpeg.waitForFinished(60000)) {
        ffmpeg.kill();
        ffmpeg.waitForFinished();
        return {};
    }
    if (ffmpeg.exitCode() != 0)
        return {};
    QFile result(out);
    if (!result.open(QIODevice::ReadOnly))
        return {};
    return result.readAll();
}

// The largest channel difference over the inner part of every block.
int maxFlatDifference(const QImage &grab, const QByteArray &rgb)
{
    const int margin = 8;
    int worst = 0;
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const int br = r % BlockH, bc = c % BlockW;
            if (br < margin || br >= BlockH - margin || bc < margin || bc >= BlockW - margin)
                continue;
            const QRgb got = grab.pixel(c, r);
            const auto *want = reinterpret_cast<const uint8_t *>(rgb.constData()) + (size_t(r) * W + c) * 3;
            worst = std::max({worst, std::abs(qRed(got) - want[0]), std::abs(qGreen(got) - want[1]),
                              std::abs(qBlue(got) - want[2])});
        }
    }
    return worst;
}

TEST(TileGrab, MatchesFfmpegConversion)
{
    const std::vector<uint8_t> yuv = pattern();
    const QByteArray rgb = ffmpegRgb(yuv);
    ASSERT_EQ(rgb.size(), W * H * 3) << "ffmpeg did not convert the pattern";

    setVideoItemsAccepting(true);
    QQuickView view;
    registerUiObjects(view.engine());
    ASSERT_TRUE(loadScene(view, QStringLiteral("tile.qml"),
                          "import QtQuick 2.2\n"
                          "import QtMultimedia 5.0\n"
                          "import MyVideo 1.0\n"
                          "Item {\n"
                          "  width: 320; height: 192\n"
                          "  MyVideoItem { id: tile; objectName: \"tile\"; vidID: 1 }\n"
                          "  VideoOutput { anchors.fill: parent; source: tile; fillMode: VideoOutput.Stretch }\n"
                          "}\n"));
    view.resize(W, H);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *tile = view.rootObject()->findChild<MyVideoItem *>(QStringLiteral("tile"));
    ASSERT_NE(tile, nullptr);
    ASSERT_TRUE(waitFor([&] { return tile->videoSurface() != nullptr; }));
    ASSERT_EQ(view.devicePixelRatio(), 1.0);

    // The producer pushes through the registry, as the decoder does; keep
    // pushing until the drawn window shows the picture.
    int worst = 255;
    QImage grab;
    const bool shown = waitFor([&] {
        pushToVideoItem(1, yuv.data(), W, H, false);
        QCoreApplication::processEvents();
        grab = view.grabWindow();
        if (grab.size() != QSize(W, H))
            return false;
        worst = maxFlatDifference(grab, rgb);
        return worst <= 3;
    });
    if (!shown)
        grab.save(testTmpDir() + QStringLiteral("/grab.png"));
    EXPECT_TRUE(shown) << "largest difference on flat areas: " << worst << " (grab saved to grab.png)";
    EXPECT_EQ(tile->vidSize(), QSize(W, H));
    setVideoItemsAccepting(false);
}

} // namespace

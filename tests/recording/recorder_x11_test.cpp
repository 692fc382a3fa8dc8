// The recorder on a real X server (the test's own Xvfb) with the real grabber:
// a painted window recorded and compared with FFmpeg's own x11grab of it.
#include "media_tools.h"
#include "recording_support.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <gtest/gtest.h>

namespace {

// Bands, text and a gradient: something to see, with edges.
class PatternWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(30, 60, 150));
        g.setColorAt(1, QColor(220, 180, 40));
        p.fillRect(QRect(0, 0, width(), height()), g);
        p.fillRect(20, 20, 120, 60, QColor(200, 40, 40));
        p.fillRect(180, 140, 100, 70, QColor(40, 200, 90));
        p.setPen(Qt::white);
        p.drawText(30, 130, QStringLiteral("Korvalin recording"));
        painted = true;
    }

public:
    bool painted = false;
};

} // namespace

TEST(RecorderOnX11, TheRecordedWindowMatchesFfmpegsGrabOfIt)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the X server the suite runs under";
    PatternWindow window;
    window.setFlags(Qt::FramelessWindowHint);
    window.setGeometry(40, 40, 320, 240);
    window.show();
    QElapsedTimer t;
    t.start();
    while ((!window.isExposed() || !window.painted) && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(window.painted);
    // The real grabber for this recorder; the fake one for the others.
    const QByteArray screen = qgetenv("KORVALIN_SCREEN");
    qunsetenv("KORVALIN_SCREEN");
    installFrameSemaphores();
    ASSERT_EQ(1, openLog());
    QRect recorded;
    {
        data_collector recorder(false, &window);
        qputenv("KORVALIN_SCREEN", screen);
        recorded = QRect(window.geometry().topLeft(), QSize(recorder.recordWidth(), recorder.recordHeight()));
        ASSERT_EQ(320, recorder.recordWidth());
        releaseTicks(32);
        for (int i = 0; i < 26; ++i) {
            releaseTicks(1);
            ASSERT_TRUE(waitForTicks(recorder, i + 1));
            QCoreApplication::processEvents();
        }
    }
    const QString file = QString::fromStdString(recordingFolder()) + "all-in-one.wmv";
    closeLog();
    closeFrameSemaphores();

    // FFmpeg's grab of the same rectangle, without the pointer, in full range
    // as the client converts.
    const QString display = qEnvironmentVariable("DISPLAY");
    ToolResult grab = runTool("ffmpeg", {"-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                                         QString("%1x%2").arg(recorded.width()).arg(recorded.height()), "-i",
                                         QString("%1+%2,%3").arg(display).arg(recorded.x()).arg(recorded.y()),
                                         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuvj420p", "-"});
    ASSERT_EQ(0, grab.exitCode) << grab.err.constData();
    const int n = recorded.width() * recorded.height();
    ASSERT_GE(grab.out.size(), n);
    const std::vector<DecodedPicture> pictures = decodeLuma(file, recorded.width(), recorded.height());
    ASSERT_FALSE(pictures.empty());
    EXPECT_GE(psnr(pictures.back().luma.data(), reinterpret_cast<const uint8_t *>(grab.out.constData()), size_t(n)),
              30.0);
}

// Time from pushYuvData to the frame reaching the video surface, per
// picture, for camera-sized pictures; and whether a steady stream still
// allocates frame buffers once it is warm (it should not: the counter
// new_buffers must stay 0).
#include "MyVideoItem.h"
#include "ui_support.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <set>

namespace {

// Lets every frame go at once and notes which buffers it was shown.
class CountingSurface : public QAbstractVideoSurface {
public:
    std::set<const void *> buffers;
    int64_t frames = 0;
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType) const override
    {
        return {QVideoFrame::Format_YUV420P};
    }
    bool present(const QVideoFrame &frame) override
    {
        buffers.insert(frame.buffer());
        ++frames;
        return true;
    }
};

void pushToPresentation(benchmark::State &state)
{
    const int width = int(state.range(0)), height = int(state.range(1));
    setVideoItemsAccepting(true);
    MyVideoItem item;
    CountingSurface surface;
    item.setVideoSurface(&surface);
    const std::vector<uint8_t> picture = numberedPicture(width, height);
    // Warm-up: the pool gets its buffer and the surface its format.
    for (int i = 0; i < 10; ++i) {
        item.pushYuvData(picture.data(), width, height, false);
        QCoreApplication::sendPostedEvents(&item, QEvent::MetaCall);
    }
    const size_t warmBuffers = surface.buffers.size();
    for (auto _ : state) {
        item.pushYuvData(picture.data(), width, height, false);
        QCoreApplication::sendPostedEvents(&item, QEvent::MetaCall);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(picture.size()));
    state.counters["new_buffers"] = double(surface.buffers.size() - warmBuffers);
    state.counters["frames"] = double(surface.frames);
    item.setVideoSurface(nullptr);
    setVideoItemsAccepting(false);
}

BENCHMARK(pushToPresentation)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // Runs without a display: the surface is ours, nothing is drawn.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

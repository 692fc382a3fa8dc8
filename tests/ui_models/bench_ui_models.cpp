// Time from pushYuvData to the frame reaching the video surface, per
// picture, for camera-sized pictures; and whether a steady stream still
// allocates frame buffers once it is warm (it should not: the counter
// new_buffers must stay 0).
#include "MyVideoItem.h"
#include "ui_support.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <memory>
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

// The GUI thread's part for a full video area: 16 tiles with a picture
// each waiting to be presented (the copies are made on the producers'
// threads and are not timed). gui_share_at_25fps is the fraction of one
// core the GUI thread spends on presenting 16 streams at 25 pictures per
// second (the drawing itself is the renderer's and not included).
void presentSixteenTiles(benchmark::State &state)
{
    constexpr int tiles = 16;
    setVideoItemsAccepting(true);
    std::vector<std::unique_ptr<MyVideoItem>> items;
    std::vector<std::unique_ptr<CountingSurface>> surfaces;
    for (int i = 0; i < tiles; ++i) {
        items.push_back(std::make_unique<MyVideoItem>());
        surfaces.push_back(std::make_unique<CountingSurface>());
        items.back()->setVideoSurface(surfaces.back().get());
    }
    const std::vector<uint8_t> picture = numberedPicture(320, 192);
    auto pushAll = [&] {
        for (auto &item : items)
            item->pushYuvData(picture.data(), 320, 192, false);
    };
    pushAll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QElapsedTimer clock;
    qint64 guiNs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pushAll();
        state.ResumeTiming();
        clock.start();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        guiNs += clock.nsecsElapsed();
    }
    // 25 passes a second of (guiNs / iterations) nanoseconds each.
    state.counters["gui_share_at_25fps"] = 25.0 * double(guiNs) / double(state.iterations()) / 1e9;
    for (auto &item : items)
        item->setVideoSurface(nullptr);
    setVideoItemsAccepting(false);
}

BENCHMARK(presentSixteenTiles)->Unit(benchmark::kMicrosecond);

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

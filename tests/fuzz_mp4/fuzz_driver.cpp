// Bounded driver of the MP4 fuzz target: small files ffmpeg makes at run
// time (libx264 and AAC, plain and with the index first, with B-pictures,
// with intra refresh), mutated by a fixed-seed generator for a bounded
// number of runs, so every CI run is the same and short. FUZZ_MP4_RUNS asks
// for another number of runs, FUZZ_MP4_SEED for another seed. Each input is
// copied into a buffer of exactly its length, so ASan sees any read past
// it.
#include "bounded_run.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> makeFile(const QString &name, const QStringList &options)
{
    const QString dir = testSubfolder("fuzz_mp4");
    const QString path = dir + "/" + name + ".mp4";
    QStringList args{"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=s=64x48:r=25",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=f=1000:r=22050",
                     "-t",
                     "0.4",
                     "-c:v",
                     "libx264",
                     "-c:a",
                     "aac"};
    args << options << path;
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", args);
    EXPECT_TRUE(ffmpeg.waitForFinished(60000));
    EXPECT_EQ(0, ffmpeg.exitCode()) << ffmpeg.readAllStandardError().constData();
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray d = f.readAll();
    return std::vector<uint8_t>(d.begin(), d.end());
}

// Edits that reach the box parser: bit flips, bytes, cuts, box sizes and
// counts set to extremes, repeated runs.
std::vector<uint8_t> mutate(std::vector<uint8_t> input, std::mt19937 &rng)
{
    return fuzzsupport::mutateBytes(std::move(input), rng, 4, 4, [&rng](std::vector<uint8_t> &in, size_t at, int kind) {
        switch (kind) {
        case 0: {
            static const uint32_t extremes[] = {0, 1, 7, 8, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000};
            const uint32_t v = extremes[rng() % 7];
            for (size_t i = 0; i < 4 && at + i < in.size(); ++i)
                in[at + i] = uint8_t(v >> (24 - 8 * i));
            break;
        }
        case 1: fuzzsupport::eraseRun(in, at, 64, rng); break;
        case 2: {
            // A box of the file written once more after itself.
            const size_t n = std::min<size_t>(in.size() - at, 8 + rng() % 256);
            std::vector<uint8_t> run(in.begin() + long(at), in.begin() + long(at + n));
            in.insert(in.begin() + long(at), run.begin(), run.end());
            break;
        }
        default: in[at] = uint8_t(in[at] + 1 - int(rng() % 3)); break;
        }
    });
}

TEST(FuzzMp4, BoundedRunIsClean)
{
    std::vector<std::vector<uint8_t>> seeds = {
        makeFile("plain", {}),
        makeFile("faststart", {"-movflags", "+faststart"}),
        makeFile("baseline", {"-profile:v", "baseline", "-movflags", "+faststart"}),
        makeFile("intrarefresh", {"-g", "5", "-x264-params", "intra-refresh=1", "-movflags", "+faststart"}),
    };
    fuzzsupport::runBounded(seeds, "FUZZ_MP4", 6000, mutate);
}

} // namespace

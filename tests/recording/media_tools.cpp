/*
 * Runs command-line media tools as child processes, turns their output into JSON, samples and
 * pictures, and measures tones and differences on plain arrays. Each decoder goes through runTool,
 * which holds the whole output in memory. The decoders don't look at the exit code, so a failed
 * run shows up as an empty or short result.
 */
#include "media_tools.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>
#include <cstring>

ToolResult runTool(const QString &program, const QStringList &args, int timeoutMs)
{
    ToolResult r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return r;
    // Gives the child end-of-file on its standard input, so a tool that reads it cannot wait there
    // until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waits for the killed child to go before p is destroyed; its partial output is dropped
        // and r keeps exit code -1.
        p.waitForFinished(5000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

bool haveTool(const QString &program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

QJsonObject probe(const QString &file)
{
    ToolResult r = runTool("ffprobe", {"-v", "error", "-of", "json", "-show_format", "-show_streams", file});
    return QJsonDocument::fromJson(r.out).object();
}

std::vector<int16_t> decodeAudio16k(const QString &file)
{
    // -copyts keeps the file's own times, which first_pts=0 needs to pad or cut the start: sample
    // 16000 is then at 1 s.
    ToolResult r = runTool("ffmpeg", {"-v", "error", "-copyts", "-i", file, "-vn", "-af",
                                      "aresample=async=1:first_pts=0", "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
    std::vector<int16_t> s(size_t(r.out.size() / 2));
    if (!s.empty())
        std::memcpy(s.data(), r.out.constData(), s.size() * 2);
    return s;
}

std::vector<DecodedPicture> decodeLuma(const QString &file, int width, int height)
{
    std::vector<DecodedPicture> pictures;
    // Times and pictures come from two separate runs and are paired by position alone.
    ToolResult times = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "frame=pts_time,best_effort_timestamp_time", "-of", "csv=p=0", file});
    // I420 as decoded (a gray output would be stretched to full range).
    ToolResult raw = runTool("ffmpeg", {"-v", "error", "-i", file, "-an", "-vsync", "passthrough", "-f", "rawvideo",
                                        "-pix_fmt", "yuv420p", "-"});
    const size_t n = size_t(width) * size_t(height);
    // For 320x240: 76800 luma bytes plus two chroma planes of 19200, 115200 in all.
    const size_t frameBytes = n + 2 * (size_t(width / 2) * size_t(height / 2));
    const QList<QByteArray> lines = times.out.split('\n');
    // An empty size gives no pictures instead of a division by zero, and an incomplete last
    // picture is dropped.
    size_t count = n ? size_t(raw.out.size()) / frameBytes : 0;
    int line = 0;
    for (size_t i = 0; i < count; ++i) {
        DecodedPicture p;
        while (line < lines.size() && lines[line].trimmed().isEmpty())
            ++line;
        if (line < lines.size()) {
            QList<QByteArray> f = lines[line++].split(',');
            bool ok = false;
            double t = f.value(0).toDouble(&ok);
            // A first field that is no number, such as N/A, falls back to the second; -1 marks a
            // picture with neither.
            if (!ok)
                t = f.value(1).toDouble(&ok);
            p.ms = ok ? t * 1000.0 : -1;
        }
        const auto *frame = reinterpret_cast<const uint8_t *>(raw.out.constData()) + i * frameBytes;
        p.luma.assign(frame, frame + n);
        pictures.push_back(std::move(p));
    }
    return pictures;
}

double toneAmplitude(const int16_t *x, int count, double hz, int rate)
{
    if (count <= 0)
        return 0;
    const double w = 2 * M_PI * hz / rate;
    double re = 0, im = 0;
    for (int i = 0; i < count; ++i) {
        re += x[i] * std::cos(w * i);
        im -= x[i] * std::sin(w * i);
    }
    // A sine of amplitude A sums to about A * count / 2 over whole periods, so 2 / count gives A
    // back.
    return 2 * std::sqrt(re * re + im * im) / count;
}

double rms(const int16_t *x, int count)
{
    double s = 0;
    for (int i = 0; i < count; ++i)
        s += double(x[i]) * x[i];
    return count > 0 ? std::sqrt(s / count) : 0;
}

double psnr(const uint8_t *a, const uint8_t *b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - b[i];
        se += d * d;
    }
    // Identical input would divide by zero; 99 dB stands for it.
    if (se == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

std::vector<int16_t> sine(double hz, int count, double amplitude, int64_t phase, int rate)
{
    std::vector<int16_t> s(static_cast<size_t>(count));
    // Since phase counts samples, blocks made with phase 0, 320, 640 and count 320 join without a
    // jump.
    for (int i = 0; i < count; ++i)
        s[size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(phase + i) / rate)));
    return s;
}

// Helpers of the recording tests: run FFmpeg's tools, mediainfo and
// GStreamer on a written file, decode its sound and pictures with ffmpeg,
// and measure tones and picture differences.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

struct ToolResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs program with arguments (no shell); exit code -1 when it did not start
// or did not end within timeoutMs (it is killed then).
ToolResult runTool(const QString &program, const QStringList &args, int timeoutMs = 60000);
bool haveTool(const QString &program);

// ffprobe's -show_format -show_streams as JSON.
QJsonObject probe(const QString &file);
// The file's sound as 16 kHz mono 16-bit samples, sample i at i / 16 ms of
// the file's own time line (gaps and a start before 0 filled or cut).
std::vector<int16_t> decodeAudio16k(const QString &file);
// Every picture as luma planes (width x height bytes each) with its time in
// ms, as ffmpeg decodes them without frame-rate conversion.
struct DecodedPicture {
    double ms = 0;
    std::vector<uint8_t> luma;
};
std::vector<DecodedPicture> decodeLuma(const QString &file, int width, int height);

// Level of one frequency in a stretch of samples (Goertzel), as amplitude.
double toneAmplitude(const int16_t *samples, int count, double hz, int rate);
double rms(const int16_t *samples, int count);
double psnr(const uint8_t *a, const uint8_t *b, size_t n);

// A 1 kHz sine of count samples at 16 kHz with the given amplitude, starting
// at sample phase.
std::vector<int16_t> sine(double hz, int count, double amplitude, int64_t phase = 0, int rate = 16000);

// Writes the sounds the client plays: the twelve key tones (DTMF pairs) and
// the telephony tones for ringing, waiting, a raised hand, busy and dialling,
// as 16 kHz mono 16-bit PCM WAV files.
//
//   gen_sounds <output directory>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int sampleRate = 16000;
constexpr double pi = 3.14159265358979323846;

struct Segment {
    double f1; // Hz; 0 for silence
    double f2; // Hz; 0 for a single tone
    int ms;
};

using Samples = std::vector<int16_t>;

void appendSegment(Samples &out, const Segment &seg, double amplitude)
{
    const int n = seg.ms * sampleRate / 1000;
    // 5 ms raised-cosine edges so tones start and stop without clicks.
    const int ramp = std::min(n / 2, sampleRate / 200);
    for (int i = 0; i < n; ++i) {
        double v = 0;
        if (seg.f1 > 0) {
            const double t = double(i) / sampleRate;
            v = std::sin(2 * pi * seg.f1 * t);
            if (seg.f2 > 0)
                v = 0.5 * (v + std::sin(2 * pi * seg.f2 * t));
            double gain = 1.0;
            if (i < ramp)
                gain = 0.5 - 0.5 * std::cos(pi * i / ramp);
            else if (i >= n - ramp)
                gain = 0.5 - 0.5 * std::cos(pi * (n - 1 - i) / ramp);
            v *= gain * amplitude;
        }
        out.push_back(int16_t(std::lround(v * 32767.0)));
    }
}

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

void putTag(std::vector<uint8_t> &b, const char *tag) { b.insert(b.end(), tag, tag + 4); }

bool writeWav(const std::string &path, const Samples &samples)
{
    std::vector<uint8_t> b;
    const uint32_t dataBytes = uint32_t(samples.size() * 2);
    putTag(b, "RIFF");
    put32(b, 36 + dataBytes);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    put16(b, 1); // PCM
    put16(b, 1); // mono
    put32(b, sampleRate);
    put32(b, sampleRate * 2); // bytes per second
    put16(b, 2); // block align
    put16(b, 16); // bits per sample
    putTag(b, "data");
    put32(b, dataBytes);
    for (int16_t s : samples)
        put16(b, uint16_t(s));
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

Samples tone(const std::vector<Segment> &segments, double amplitude = 0.5)
{
    Samples s;
    for (const Segment &seg : segments)
        appendSegment(s, seg, amplitude);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_sounds <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];

    // Keys 0-9, then 10 for '*' and 11 for '#'.
    static const double rows[4] = {697, 770, 852, 941};
    static const double cols[3] = {1209, 1336, 1477};
    static const int keyRow[12] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3};
    static const int keyCol[12] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2};

    struct File {
        std::string name;
        Samples samples;
    };
    std::vector<File> files;
    for (int k = 0; k < 12; ++k)
        files.push_back(
            {"dtmf-" + std::to_string(k) + ".wav", tone({{rows[keyRow[k]], cols[keyCol[k]], 200}, {0, 0, 50}})});

    // Incoming call: 440 + 480 Hz, 2 s on, 4 s off.
    files.push_back({"ring.wav", tone({{440, 480, 2000}, {0, 0, 4000}})});
    // Waiting for the callee (ringback): 425 Hz, 1 s on, 4 s off.
    files.push_back({"wait.wav", tone({{425, 0, 1000}, {0, 0, 4000}})});
    // Dialling: 350 + 440 Hz for 2 s.
    files.push_back({"dial.wav", tone({{350, 440, 2000}})});
    // Busy: 480 + 620 Hz, 0.5 s on, 0.5 s off, four times.
    std::vector<Segment> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back({480, 620, 500});
        busy.push_back({0, 0, 500});
    }
    files.push_back({"busy.wav", tone(busy)});
    // A raised hand: a rising two-note chime.
    files.push_back({"hand.wav", tone({{880, 0, 150}, {0, 0, 30}, {1320, 0, 250}, {0, 0, 70}})});

    for (const File &f : files) {
        const std::string path = dir + "/" + f.name;
        if (!writeWav(path, f.samples)) {
            std::fprintf(stderr, "gen_sounds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

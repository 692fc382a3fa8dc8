// Test signals shared by the audio tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace testsig {

// Linear chirp from 50 Hz to 7.5 kHz at amplitude amp plus deterministic
// noise of amplitude noise.
inline std::vector<int16_t> chirpNoise(int n, double amp, int noise, uint32_t seed = 1)
{
    std::vector<int16_t> v(n);
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        const double f = 50.0 + (7450.0 * i) / n;
        phase += 2 * M_PI * f / 16000.0;
        seed = seed * 1664525u + 1013904223u;
        const int r = int(seed >> 16) % (2 * noise + 1) - noise;
        double x = amp * std::sin(phase) + r;
        v[i] = int16_t(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
    }
    return v;
}

// Full-scale square wave of the given period in samples.
inline std::vector<int16_t> square(int n, int period)
{
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = (i % period) < period / 2 ? 32767 : -32768;
    return v;
}

inline std::vector<int16_t> constant(int n, int16_t value) { return std::vector<int16_t>(n, value); }

inline std::vector<int16_t> tone(int n, double hz, double amp, int offset = 0)
{
    std::vector<int16_t> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * hz * (i + offset) / 16000.0)));
    return v;
}

inline double rms(const int16_t *s, int n)
{
    double e = 0;
    for (int i = 0; i < n; ++i)
        e += double(s[i]) * s[i];
    return n ? std::sqrt(e / n) : 0;
}

} // namespace testsig

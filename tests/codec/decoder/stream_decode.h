// Helpers of the P-slice tests: synthetic moving pictures, the TROV
// decoder run unit by unit as tools/trovdec runs it, libx264 streams made in
// process, and plane MD5s for the comparisons.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "nal_scan.h"
#include "stream_makers.h"
#include "trov.h"

namespace pslice {

// Content with regions that move differently, so encoders choose several
// partition shapes and references: a background panning right, a box
// moving down-left, a band moving up, and slowly changing chroma.
inline std::vector<uint8_t> movingPicture(int w, int h, int t)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> f(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint8_t *y = f.data();
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int u = i - 3 * t, v = j;
            int s = 128 + static_cast<int>(50 * std::sin(u * 0.13) * std::cos(v * 0.09)) + ((u * 7 + v * 13) & 15);
            const int bx = (w / 2 - 2 * t + 4 * w) % w, by = (h / 4 + t) % h;
            if (i >= bx && i < bx + w / 5 && j >= by && j < by + h / 4)
                s = 220 - (((i - bx) * 3) ^ ((j - by) * 5)) % 50;
            const int band = (h - 2 * t % h + h) % h;
            if (j >= band && j < band + h / 8)
                s = 40 + ((i * 11 + (j - band) * 3 + 5 * t) % 60);
            y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    uint8_t *cb = y + static_cast<size_t>(w) * h;
    uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
    for (int j = 0; j < ch; ++j)
        for (int i = 0; i < cw; ++i) {
            cb[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::sin((i - t) * 0.05 + j * 0.02));
            cr[j * cw + i] = static_cast<uint8_t>(128 + 40 * std::cos((j + t) * 0.06));
        }
    return f;
}

inline std::string md5Of(const uint8_t *p, size_t n)
{
    uint8_t d[16];
    av_md5_sum(d, p, static_cast<int>(n));
    char s[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

struct TrovDecodeResult {
    std::vector<std::vector<uint8_t>> pictures; // cropped I420, tight
    int width = 0;
    int height = 0;
    int failedUnits = 0;
    std::string firstError;
};

// Unit by unit, as tools/trovdec feeds the decoder.
inline TrovDecodeResult decodeWithTrov(const std::vector<uint8_t> &stream)
{
    TrovDecodeResult r;
    TrovHandle dec = trovDecoderCreate(0);
    if (!dec) {
        r.failedUnits = 1;
        r.firstError = "no decoder";
        return r;
    }
    auto emit = [&](const uint8_t *pic, int w, int h) {
        if (!pic)
            return;
        r.width = w;
        r.height = h;
        const size_t bytes = static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        r.pictures.emplace_back(pic, pic + bytes);
    };
    size_t at = 0;
    while (at < stream.size()) {
        int type = 0, sc = 0, last = 0;
        const size_t unit = nalNextUnit(stream.data() + at, stream.size() - at, &type, &sc, &last);
        if (unit == 0)
            break;
        const uint8_t *pic = nullptr;
        int w = 0, h = 0, fmt = 0, sliceType = 0;
        int rc = trovDecoderDecode(dec, stream.data() + at, static_cast<int>(unit), &pic, &w, &h, &fmt, &sliceType);
        if (rc == TROV_DECODE_PICTURE) {
            emit(pic, w, h);
            if (type == 1 || type == 5)
                rc = trovDecoderDecode(dec, stream.data() + at, static_cast<int>(unit), &pic, &w, &h, &fmt, &sliceType);
        }
        if (rc == TROV_DECODE_ERROR) {
            if (r.failedUnits++ == 0)
                r.firstError = std::string(trovLastErrorText()) + " (unit at byte " + std::to_string(at) + ")";
        }
        at += unit;
    }
    const uint8_t *pic = nullptr;
    int w = 0, h = 0, fmt = 0, sliceType = 0;
    const int rc = trovDecoderDecode(dec, nullptr, 0, &pic, &w, &h, &fmt, &sliceType);
    if (rc == TROV_DECODE_PICTURE)
        emit(pic, w, h);
    trovDecoderDestroy(dec);
    return r;
}

// A libx264 stream of the given pictures at 25 a second, as ffmpeg makes it
// from a raw file with -profile:v <profile> -x264-params <params> on one
// thread; empty when libx264 refuses, with the reason (and the name) on
// stderr.
inline std::vector<uint8_t> x264Stream(const std::string &name, const std::vector<std::vector<uint8_t>> &pictures,
                                       int w, int h, const std::string &profile, const std::string &params)
{
    codec_streams::Pictures in;
    in.width = w;
    in.height = h;
    in.frames = pictures;
    std::string error;
    std::vector<uint8_t> s = codec_streams::encodeX264(in, "-profile:v " + profile + " -x264-params " + params, &error);
    if (s.empty())
        std::fprintf(stderr, "stream %s: %s\n", name.c_str(), error.c_str());
    return s;
}

} // namespace pslice

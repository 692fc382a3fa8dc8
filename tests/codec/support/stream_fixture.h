// Streams for the decoder tests: made at run time by libx264 in process
// from lavfi's test pattern, and split into NAL units and access units
// here, independently of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "stream_makers.h"
#include "test_folder_path.h"

namespace testing_streams {

inline std::string tempDir()
{
    static std::string dir;
    if (dir.empty()) {
        const std::string root = testsupport::testFolderPath();
        std::string templ = root + "/dec-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            dir = buf.data();
        else
            dir = root;
    }
    return dir;
}

inline std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Encodes `frames` frames of lavfi's testsrc2 pattern with libx264 and the
// given ffmpeg-style options; returns the Annex-B stream (empty on failure,
// with the reason on stderr). The stream is also written to the test's
// directory under `name`, for tests that hand a file to another reader.
inline std::vector<uint8_t> makeX264Stream(const std::string &name, int width, int height, int frames,
                                           const std::string &options)
{
    std::string error;
    const std::vector<uint8_t> s = codec_streams::x264FromLavfi(
        "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25", frames, options, &error);
    if (s.empty()) {
        std::fprintf(stderr, "stream %s: %s\n", name.c_str(), error.c_str());
        return s;
    }
    std::ofstream(tempDir() + "/" + name + ".h264", std::ios::binary)
        .write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(s.size()));
    return s;
}

struct Unit {
    size_t offset; // of the header byte
    size_t size; // without start code and trailing zero bytes
};

inline std::vector<Unit> splitAnnexB(const std::vector<uint8_t> &s)
{
    std::vector<Unit> units;
    size_t i = 0;
    auto isStart = [&](size_t k) { return k + 2 < s.size() && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
    while (i < s.size() && !isStart(i))
        ++i;
    while (i < s.size()) {
        const size_t begin = i + 3;
        size_t k = begin;
        while (k < s.size() && !isStart(k))
            ++k;
        size_t end = k;
        while (end > begin && s[end - 1] == 0)
            --end;
        if (end > begin)
            units.push_back(Unit{begin, end - begin});
        i = k;
    }
    return units;
}

// Access units: a new one starts at an AUD, SPS or PPS after a slice, or
// at a slice whose first_mb_in_slice is 0 (its first payload bit is 1).
inline std::vector<std::vector<Unit>> splitAccessUnits(const std::vector<uint8_t> &s)
{
    std::vector<std::vector<Unit>> aus;
    bool sliceSeen = false;
    for (const Unit &u : splitAnnexB(s)) {
        const int type = s[u.offset] & 0x1f;
        bool start = false;
        if (type == 9 || type == 7 || type == 8 || type == 6)
            start = sliceSeen;
        else if ((type == 1 || type == 5) && u.size > 1 && (s[u.offset + 1] & 0x80))
            start = sliceSeen;
        if (start || aus.empty()) {
            aus.emplace_back();
            sliceSeen = false;
        }
        if (type == 1 || type == 5)
            sliceSeen = true;
        aus.back().push_back(u);
    }
    return aus;
}

// The units of one access unit behind four-byte start codes.
inline std::vector<uint8_t> joinUnits(const std::vector<uint8_t> &s, const std::vector<Unit> &units,
                                      bool withParameterSets = true)
{
    std::vector<uint8_t> out;
    for (const Unit &u : units) {
        const int type = s[u.offset] & 0x1f;
        if (!withParameterSets && (type == 7 || type == 8))
            continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), s.begin() + static_cast<long>(u.offset),
                   s.begin() + static_cast<long>(u.offset + u.size));
    }
    return out;
}

} // namespace testing_streams

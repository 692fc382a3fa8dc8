// Streams and pictures for the codec tests, made in process by libraries
// nobody here wrote: lavfi's sources and filters (libavfilter), libx264 set
// up as ffmpeg's libx264 encoder sets it up from its command-line options,
// and libavcodec decoding to tight I420. The tests keep their tables of
// ffmpeg-style options, so a stream here is the stream the ffmpeg program
// would make with the same options and one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codec_streams {

// Tight planar pictures: I420 (chroma planes of ((w + 1) / 2) x ((h + 1) / 2))
// unless made as 4:4:4.
struct Pictures {
    int width = 0;
    int height = 0;
    int sarNum = 0, sarDen = 0; // sample aspect ratio, 0 when unknown
    std::vector<std::vector<uint8_t>> frames;
    std::string error; // why the maker failed, empty on success
};

// The first `frames` pictures of a lavfi graph: its sources, then the
// filters of an ffmpeg -vf chain, converted to yuv420p with the scaler
// settings of the ffmpeg program ("smptehdbars=s=640x480:r=25,scroll=h=0.01");
// with yuv444 converted to yuv444p instead, the chroma planes then of the
// luma's size.
Pictures lavfiPictures(const std::string &graph, int frames, bool yuv444 = false);

// libx264 on the pictures at 25 pictures a second, one thread, with the
// options of an ffmpeg command line after "-c:v libx264": -preset, -tune,
// -profile:v, -qp, -crf, -b:v and -x264-params. An option outside these is
// an error, so that no table silently loses a setting. Annex-B bytes, empty
// on failure with the reason in *error.
std::vector<uint8_t> encodeX264(const Pictures &pictures, const std::string &ffmpegOptions,
                                std::string *error = nullptr);

// encodeX264 on lavfi pictures: what
// `ffmpeg -f lavfi -i <graph> -frames:v <frames> -pix_fmt yuv420p -c:v libx264 <options>` writes.
std::vector<uint8_t> x264FromLavfi(const std::string &graph, int frames, const std::string &ffmpegOptions,
                                   std::string *error = nullptr);

// libavcodec's decoding of an Annex-B stream as the ffmpeg program writes
// it with -f rawvideo -pix_fmt yuv420p: every picture, cropped, tight I420.
// Damage is concealed as the program conceals it; *errors counts the calls
// libavcodec refused.
Pictures decodeLibav(const std::vector<uint8_t> &annexB, int *errors = nullptr);

// The profile libavcodec reads from the stream's first SPS, named as ffprobe
// prints it ("High", "Constrained Baseline"); empty when it reads none.
std::string libavProfileName(const std::vector<uint8_t> &annexB);

} // namespace codec_streams

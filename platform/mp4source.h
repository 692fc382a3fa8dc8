// An MP4 file as the media-file player reads it: its tracks, their sample
// tables and their decoder configurations, with samples read one by one by
// number. Only the file's index is used (no demuxing): sample n of a track
// is the n-th entry of its sample table (1-based), read by its position and
// size, so the player decides itself what to decode and when.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class Mp4TrackType { Other, Audio, Video };

class Mp4Source {
public:
    virtual ~Mp4Source() = default;

    // Tracks are numbered 1..trackCount().
    virtual int trackCount() const = 0;
    virtual Mp4TrackType trackType(int track) const = 0;
    // The track's own duration (its sample table, edit lists ignored).
    virtual double trackDurationMs(int track) const = 0;
    virtual int videoWidth(int track) const = 0;
    virtual int videoHeight(int track) const = 0;
    // The decoder configuration: for AAC the AudioSpecificConfig.
    virtual std::vector<uint8_t> esConfiguration(int track) const = 0;
    // H.264: the NAL length-prefix size (1, 2 or 4; 0 when unknown) and the
    // parameter sets of the avcC record, in file order.
    virtual int h264LengthSize(int track) const = 0;
    virtual bool h264ParameterSets(int track, std::vector<std::vector<uint8_t>> &sps,
                                   std::vector<std::vector<uint8_t>> &pps) const = 0;

    virtual uint32_t sampleCount(int track) const = 0;
    // Sample `sample` (1-based) whole; false past the end, on a read error
    // or when it is larger than maxBytes.
    virtual bool readSample(int track, uint32_t sample, std::vector<uint8_t> &data, size_t maxBytes) = 0;
    // Decode time of a sample in ms; the sample at a time (the last one that
    // starts at or before it, 1 for times before the first).
    virtual double sampleTimeMs(int track, uint32_t sample) const = 0;
    virtual uint32_t sampleAtTimeMs(int track, double ms) const = 0;
    // Whether decoding can start at the sample: the file's sync-sample
    // table (an IDR picture or a recovery point); every sample of a track
    // without one.
    virtual bool isSyncSample(int track, uint32_t sample) const = 0;
};

// The bytes the reader reads: a file, or whatever else holds an MP4.
class Mp4Bytes {
public:
    virtual ~Mp4Bytes() = default;
    virtual int64_t size() const = 0;
    // Up to n bytes from offset into to: the count read, 0 at the end, -1 on
    // an error.
    virtual int64_t read(int64_t offset, uint8_t *to, int64_t n) = 0;
};

// Reads an MP4 through libavformat's index over our own read context (no
// protocol of libavformat's is ever opened); null when it is not a
// readable MP4.
std::unique_ptr<Mp4Source> openMp4Source(std::unique_ptr<Mp4Bytes> bytes);
// A local MP4 file (UTF-8 path).
std::unique_ptr<Mp4Source> openMp4Source(const std::string &path);

// Fuzz target of the MP4 reader: one input is one whole file, read from
// memory through the same reader the player opens files with. Every track's
// description, parameter sets and a bounded number of samples are read,
// as the player reads them.
#include "mp4source.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

class MemoryBytes : public Mp4Bytes {
public:
    MemoryBytes(const uint8_t *data, size_t size) : m_data(data), m_size(int64_t(size)) { }
    int64_t size() const override { return m_size; }
    int64_t read(int64_t offset, uint8_t *to, int64_t n) override
    {
        if (offset < 0 || n < 0)
            return -1;
        if (offset >= m_size)
            return 0;
        n = std::min(n, m_size - offset);
        std::memcpy(to, m_data + offset, size_t(n));
        return n;
    }

private:
    const uint8_t *m_data;
    int64_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // libavformat's complaints about broken files would bury the run.
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    std::unique_ptr<Mp4Source> src = openMp4Source(std::make_unique<MemoryBytes>(data, size));
    if (!src)
        return 0;
    std::vector<uint8_t> sample;
    for (int t = 1; t <= src->trackCount(); ++t) {
        const Mp4TrackType type = src->trackType(t);
        (void)src->trackDurationMs(t);
        (void)src->esConfiguration(t);
        if (type == Mp4TrackType::Video) {
            (void)src->videoWidth(t);
            (void)src->videoHeight(t);
            (void)src->h264LengthSize(t);
            std::vector<std::vector<uint8_t>> sps, pps;
            src->h264ParameterSets(t, sps, pps);
        }
        const uint32_t count = src->sampleCount(t);
        for (uint32_t n = 1; n <= std::min<uint32_t>(count, 64); ++n) {
            src->readSample(t, n, sample, 1 << 20);
            (void)src->isSyncSample(t, n);
            (void)src->sampleAtTimeMs(t, src->sampleTimeMs(t, n));
        }
        (void)src->readSample(t, count + 1, sample, 1 << 20);
    }
    return 0;
}

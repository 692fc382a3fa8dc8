// Mp4Source over libavformat: its MP4 reader builds the sample tables, our
// own read context fetches the samples. Edit lists are ignored (a track's
// samples are its samples), data references outside the file are refused,
// and only the file protocol is allowed, so a crafted file cannot make the
// reader open anything else.
#include "mp4source.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace {

class LibavMp4Source : public Mp4Source {
public:
    ~LibavMp4Source() override
    {
        avio_closep(&m_io);
        avformat_close_input(&m_format);
    }

    bool open(const std::string &path)
    {
        AVDictionary *options = nullptr;
        av_dict_set(&options, "ignore_editlist", "1", 0);
        av_dict_set(&options, "enable_drefs", "0", 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const AVInputFormat *mov = av_find_input_format("mov");
        int err = avformat_open_input(&m_format, path.c_str(), mov, &options);
        av_dict_free(&options);
        if (err < 0)
            return false;
        AVDictionary *ioOptions = nullptr;
        av_dict_set(&ioOptions, "protocol_whitelist", "file", 0);
        err = avio_open2(&m_io, path.c_str(), AVIO_FLAG_READ, nullptr, &ioOptions);
        av_dict_free(&ioOptions);
        return err >= 0;
    }

    int trackCount() const override { return int(m_format->nb_streams); }

    Mp4TrackType trackType(int track) const override
    {
        const AVStream *s = stream(track);
        if (!s)
            return Mp4TrackType::Other;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id == AV_CODEC_ID_AAC)
            return Mp4TrackType::Audio;
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && s->codecpar->codec_id == AV_CODEC_ID_H264)
            return Mp4TrackType::Video;
        // Tracks of other codecs are tracks the player has no decoder for.
        return Mp4TrackType::Other;
    }

    double trackDurationMs(int track) const override
    {
        const AVStream *s = stream(track);
        if (!s || s->duration == AV_NOPTS_VALUE)
            return 0;
        return double(s->duration) * 1000.0 * av_q2d(s->time_base);
    }

    int videoWidth(int track) const override { return stream(track) ? stream(track)->codecpar->width : 0; }
    int videoHeight(int track) const override { return stream(track) ? stream(track)->codecpar->height : 0; }

    std::vector<uint8_t> esConfiguration(int track) const override
    {
        const AVStream *s = stream(track);
        if (!s || !s->codecpar->extradata || s->codecpar->extradata_size <= 0)
            return {};
        return std::vector<uint8_t>(s->codecpar->extradata, s->codecpar->extradata + s->codecpar->extradata_size);
    }

    int h264LengthSize(int track) const override
    {
        const std::vector<uint8_t> c = esConfiguration(track);
        if (c.size() < 7 || c[0] != 1)
            return 0;
        return (c[4] & 3) + 1;
    }

    bool h264ParameterSets(int track, std::vector<std::vector<uint8_t>> &sps,
                           std::vector<std::vector<uint8_t>> &pps) const override
    {
        sps.clear();
        pps.clear();
        const std::vector<uint8_t> c = esConfiguration(track);
        // avcC: version, profile, compatibility, level, length size, then
        // the counted, 16-bit length-prefixed parameter sets.
        if (c.size() < 7 || c[0] != 1)
            return false;
        size_t at = 5;
        auto readSets = [&c, &at](int count, std::vector<std::vector<uint8_t>> &out) {
            for (int i = 0; i < count; ++i) {
                if (at + 2 > c.size())
                    return false;
                const size_t n = size_t(c[at]) << 8 | c[at + 1];
                at += 2;
                if (n == 0 || at + n > c.size())
                    return false;
                out.emplace_back(c.begin() + long(at), c.begin() + long(at + n));
                at += n;
            }
            return true;
        };
        if (!readSets(c[at++] & 0x1F, sps) || at >= c.size())
            return false;
        const int ppsCount = c[at++];
        return readSets(ppsCount, pps) && !sps.empty() && !pps.empty();
    }

    uint32_t sampleCount(int track) const override
    {
        const AVStream *s = stream(track);
        return s ? uint32_t(std::max(0, avformat_index_get_entries_count(s))) : 0;
    }

    bool readSample(int track, uint32_t sample, std::vector<uint8_t> &data, size_t maxBytes) override
    {
        AVStream *s = stream(track);
        if (!s || sample < 1 || sample > sampleCount(track))
            return false;
        const AVIndexEntry *e = avformat_index_get_entry(s, int(sample - 1));
        if (!e || e->size < 0 || size_t(e->size) > maxBytes || e->pos < 0)
            return false;
        data.resize(size_t(e->size));
        if (avio_seek(m_io, e->pos, SEEK_SET) != e->pos)
            return false;
        return e->size == 0 || avio_read(m_io, data.data(), e->size) == e->size;
    }

    double sampleTimeMs(int track, uint32_t sample) const override
    {
        const AVStream *s = stream(track);
        if (!s || sample < 1 || sample > sampleCount(track))
            return 0;
        const AVIndexEntry *e = avformat_index_get_entry(const_cast<AVStream *>(s), int(sample - 1));
        return e ? double(e->timestamp) * 1000.0 * av_q2d(s->time_base) : 0;
    }

    uint32_t sampleAtTimeMs(int track, double ms) const override
    {
        const uint32_t n = sampleCount(track);
        if (n == 0)
            return 1;
        // The table is in decode order, so its times only grow.
        uint32_t lo = 1, hi = n;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo + 1) / 2;
            if (sampleTimeMs(track, mid) <= ms)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    }

private:
    AVStream *stream(int track) const
    {
        return track >= 1 && track <= int(m_format->nb_streams) ? m_format->streams[track - 1] : nullptr;
    }

    AVFormatContext *m_format = nullptr;
    AVIOContext *m_io = nullptr;
};

} // namespace

std::unique_ptr<Mp4Source> openMp4Source(const std::string &path)
{
    auto source = std::make_unique<LibavMp4Source>();
    if (!source->open(path))
        return nullptr;
    return source;
}

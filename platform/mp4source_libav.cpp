// Mp4Source over libavformat: its MP4 reader builds the sample tables from
// bytes our own read context hands it, and the samples are read from the
// same bytes. Edit lists are ignored (a track's samples are its samples)
// and data references outside the file are refused; no protocol of
// libavformat's is opened, so a crafted file cannot make the reader open
// anything else.
#include "mp4source.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace {

// Works from the index libavformat builds in open(), which must have returned true before the
// other methods are called, since they use m_format unchecked. The read context keeps a pointer to
// this object for its callbacks, so the object must stay at one address.
class LibavMp4Source : public Mp4Source {
public:
    explicit LibavMp4Source(std::unique_ptr<Mp4Bytes> bytes) : m_bytes(std::move(bytes)) { }

    // The format context is closed first because it still refers to the read context. The buffer
    // freed is the one the context holds now, since libavformat may have replaced the one open()
    // allocated. m_bytes is destroyed only after this body, so a callback during closing still
    // finds it.
    ~LibavMp4Source() override
    {
        avformat_close_input(&m_format);
        if (m_io) {
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
        }
    }

    bool open()
    {
        constexpr int kBuffer = 32768;
        auto *buffer = static_cast<unsigned char *>(av_malloc(kBuffer));
        if (!buffer)
            return false;
        m_io =
            avio_alloc_context(buffer, kBuffer, 0, this, &LibavMp4Source::readPacket, nullptr, &LibavMp4Source::seek);
        m_format = avformat_alloc_context();
        if (!m_io || !m_format) {
            // Once the read context exists it holds the buffer and the destructor frees both;
            // without it the buffer has no other owner.
            if (!m_io)
                av_free(buffer);
            return false;
        }
        m_format->pb = m_io;
        // Marks pb as the caller's, so that closing the format context leaves it for the
        // destructor to free.
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVDictionary *options = nullptr;
        av_dict_set(&options, "ignore_editlist", "1", 0);
        av_dict_set(&options, "enable_drefs", "0", 0);
        const AVInputFormat *mov = av_find_input_format("mov");
        // On failure libavformat frees the format context; our read context
        // stays ours.
        const int err = avformat_open_input(&m_format, nullptr, mov, &options);
        av_dict_free(&options);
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
        // Stream times count in units of time_base: a duration of 96000 at 1/48000 s gives 2000
        // ms.
        return double(s->duration) * 1000.0 * av_q2d(s->time_base);
    }

    int videoWidth(int track) const override { return stream(track) ? stream(track)->codecpar->width : 0; }
    int videoHeight(int track) const override { return stream(track) ? stream(track)->codecpar->height : 0; }

    // Returns a copy, empty for an unknown track or one without a configuration; the two H.264
    // methods below rely on that and then fail their size check.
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
        // The low two bits hold the size minus one: 0xFF gives 3 + 1 = 4.
        return (c[4] & 3) + 1;
    }

    // Both lists are cleared first, but a record that breaks off midway can leave sets already
    // read in them, so they count only when this returns true.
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
        // Shared cursor: each call continues at the byte where the last one stopped. Both the
        // length and the set itself are checked against the end before they are read, and an empty
        // set fails the whole record.
        auto readSets = [&c, &at](int count, std::vector<std::vector<uint8_t>> &out) {
            for (int i = 0; i < count; ++i) {
                if (at + 2 > c.size())
                    return false;
                // Big-endian length: the bytes 0x01 0x02 give 258.
                const size_t n = size_t(c[at]) << 8 | c[at + 1];
                at += 2;
                if (n == 0 || at + n > c.size())
                    return false;
                out.emplace_back(c.begin() + long(at), c.begin() + long(at + n));
                at += n;
            }
            return true;
        };
        // The SPS count is the low five bits, so 0xE1 means one set. at already stands past the
        // count byte when readSets runs, and one more byte must follow the sets for the PPS count.
        if (!readSets(c[at++] & 0x1F, sps) || at >= c.size())
            return false;
        const int ppsCount = c[at++];
        return readSets(ppsCount, pps) && !sps.empty() && !pps.empty();
    }

    uint32_t sampleCount(int track) const override
    {
        const AVStream *s = stream(track);
        // Clamped at 0, as a negative count would turn into a huge unsigned one.
        return s ? uint32_t(std::max(0, avformat_index_get_entries_count(s))) : 0;
    }

    // Reads at the entry's absolute position straight from m_bytes and leaves m_position alone, so
    // libavformat's own reading place is not disturbed. The size is checked against maxBytes
    // before data grows; after a failed read data may hold a partly filled sample.
    bool readSample(int track, uint32_t sample, std::vector<uint8_t> &data, size_t maxBytes) override
    {
        AVStream *s = stream(track);
        if (!s || sample < 1 || sample > sampleCount(track))
            return false;
        const AVIndexEntry *e = avformat_index_get_entry(s, int(sample - 1));
        if (!e || e->size < 0 || size_t(e->size) > maxBytes || e->pos < 0)
            return false;
        data.resize(size_t(e->size));
        return readFully(e->pos, data.data(), e->size);
    }

    bool isSyncSample(int track, uint32_t sample) const override
    {
        AVStream *s = stream(track);
        if (!s || sample < 1 || sample > sampleCount(track))
            return false;
        const AVIndexEntry *e = avformat_index_get_entry(s, int(sample - 1));
        return e && (e->flags & AVINDEX_KEYFRAME);
    }

    double sampleTimeMs(int track, uint32_t sample) const override
    {
        const AVStream *s = stream(track);
        if (!s || sample < 1 || sample > sampleCount(track))
            return 0;
        // The libavformat call takes a non-const stream although this is only a lookup.
        const AVIndexEntry *e = avformat_index_get_entry(const_cast<AVStream *>(s), int(sample - 1));
        return e ? double(e->timestamp) * 1000.0 * av_q2d(s->time_base) : 0;
    }

    // Binary search for the last sample with a time at or before ms. With times 0, 40, 80, 120 and
    // ms = 90, mid is 3 (80 fits, lo = 3), then 4 (120 is too late, hi = 3), so the result is 3.
    // An empty track also gives 1, so the caller still has to check the sample count.
    uint32_t sampleAtTimeMs(int track, double ms) const override
    {
        const uint32_t n = sampleCount(track);
        if (n == 0)
            return 1;
        // The table is in decode order, so its times only grow.
        uint32_t lo = 1, hi = n;
        while (lo < hi) {
            // Rounded up: with hi = lo + 1, rounding down would give mid = lo and the loop would
            // never end.
            const uint32_t mid = lo + (hi - lo + 1) / 2;
            if (sampleTimeMs(track, mid) <= ms)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    }

private:
    // Mp4Bytes may return fewer bytes than asked, so this repeats until n are there; the end of
    // the data before that is a failure. n = 0 succeeds without reading.
    bool readFully(int64_t at, uint8_t *to, int64_t n)
    {
        while (n > 0) {
            const int64_t got = m_bytes->read(at, to, n);
            if (got <= 0)
                return false;
            at += got;
            to += got;
            n -= got;
        }
        return true;
    }

    // Read callback of libavformat, sequential from m_position. The end must be reported as
    // AVERROR_EOF, not as a count of 0.
    static int readPacket(void *opaque, uint8_t *to, int n)
    {
        auto *self = static_cast<LibavMp4Source *>(opaque);
        const int64_t got = self->m_bytes->read(self->m_position, to, n);
        if (got < 0)
            return AVERROR(EIO);
        if (got == 0)
            return AVERROR_EOF;
        self->m_position += got;
        return int(got);
    }

    // Seek callback: only moves m_position, and the next readPacket reads from there. AVSEEK_SIZE
    // asks for the size and moves nothing. An offset of -8 from the end of 1000 bytes gives 992.
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *self = static_cast<LibavMp4Source *>(opaque);
        const int64_t size = self->m_bytes->size();
        // AVSEEK_FORCE is a flag that can be added to whence, so it is masked off before the
        // comparison.
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += self->m_position; break;
        case SEEK_END: offset += size; break;
        default: return -1;
        }
        if (offset < 0)
            return -1;
        self->m_position = offset;
        return offset;
    }

    // Turns the 1-based track number into libavformat's 0-based index; null outside the range,
    // which the callers turn into their empty result.
    AVStream *stream(int track) const
    {
        return track >= 1 && track <= int(m_format->nb_streams) ? m_format->streams[track - 1] : nullptr;
    }

    std::unique_ptr<Mp4Bytes> m_bytes;
    int64_t m_position = 0;
    AVFormatContext *m_format = nullptr;
    AVIOContext *m_io = nullptr;
};

// Owns the FILE from construction on and closes it. The size is taken once at opening and stays -1
// when it cannot be found.
class FileBytes : public Mp4Bytes {
public:
    explicit FileBytes(std::FILE *f) : m_file(f)
    {
        if (std::fseek(m_file, 0, SEEK_END) == 0)
            m_size = ftello(m_file);
    }
    ~FileBytes() override { std::fclose(m_file); }
    int64_t size() const override { return m_size; }
    int64_t read(int64_t offset, uint8_t *to, int64_t n) override
    {
        if (offset < 0 || n < 0 || fseeko(m_file, off_t(offset), SEEK_SET) != 0)
            return -1;
        const size_t got = std::fread(to, 1, size_t(n), m_file);
        // Bytes that did arrive are returned even if an error cut the read short; only a read
        // without any bytes tells an error from the end.
        return got > 0 ? int64_t(got) : std::ferror(m_file) ? -1 : 0;
    }

private:
    std::FILE *m_file;
    int64_t m_size = -1;
};

} // namespace

std::unique_ptr<Mp4Source> openMp4Source(std::unique_ptr<Mp4Bytes> bytes)
{
    if (!bytes)
        return nullptr;
    // The source owns the bytes from here, so a failed open() releases them along with it.
    auto source = std::make_unique<LibavMp4Source>(std::move(bytes));
    if (!source->open())
        return nullptr;
    return source;
}

std::unique_ptr<Mp4Source> openMp4Source(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    return openMp4Source(std::make_unique<FileBytes>(f));
}

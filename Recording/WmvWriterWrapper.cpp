/*
 * Encodes 16 kHz mono sound and I420 pictures with libavcodec and muxes them into an ASF file.
 * WmvWriterWrapper loads the profile, owns one WmvFileWriter and guards it with m_lock; the writer
 * sets up encoders and muxer in open(), takes samples in between and drains everything in
 * finish(). The sound is the only clock: a picture is stamped from the number of sound samples
 * received so far, so pictures advance only while sound is being written. The first failed write
 * finishes the file, and samples after it are dropped.
 */
#include "WmvWriterWrapper.h"

#include "RecordingNotice.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {
constexpr int kInputRate = 16000;
// 40 ms at 16 kHz: 16000 * 0.04 = 640. The same tick is the unit of the picture time stamps.
constexpr int kSamplesPerTick = 640;
constexpr int64_t kTimeUnitsPerSecond = 10000000;
// wmav2 refuses lower rates for 16 kHz sound (its frames would not carry a
// useful spectrum).
constexpr int64_t kLeastAudioBitrate = 24000;
} // namespace

// The encoders and the muxer. Sources in the order audio, video; each has
// the connection name of the profile stream it was matched with.
class WmvFileWriter {
public:
    // One input and what it is written to. The encoder belongs to the Source and is freed in
    // release(); the stream belongs to m_format and goes with it. Both are still null while
    // matchProfile() moves and erases entries, so no ownership is lost there.
    struct Source {
        WmvStreamType type;
        QString connection;
        WmvStreamConfig config;
        bool matched = false;
        // Samples for sound, pictures for video.
        int64_t count = 0;
        int64_t nextTime = 0; // 100 ns
        AVCodecContext *encoder = nullptr;
        AVStream *stream = nullptr;
    };

    ~WmvFileWriter() { release(); }

    WmvResult open(const QString &fileName, WmvProfile &profile, int width, int height);
    WmvResult writeAudio(const int16_t *samples, int count);
    WmvResult writeVideo(const uint8_t *data, int length);
    WmvResult finish();
    bool hasVideo() const { return video() != nullptr; }
    int64_t audioTime() const { return m_sources.empty() ? 0 : m_sources[0].nextTime; }

private:
    // Looks only at the first entry, because open() adds the sound first and beginWriting()
    // refuses any other order. Null until openAudio() has allocated the encoder, and again after
    // release().
    Source *audio()
    {
        return !m_sources.empty() && m_sources[0].type == WmvStreamType::Audio && m_sources[0].encoder ? &m_sources[0]
                                                                                                       : nullptr;
    }
    const Source *video() const
    {
        for (const Source &s : m_sources)
            if (s.type == WmvStreamType::Video && s.encoder)
                return &s;
        return nullptr;
    }
    Source *video() { return const_cast<Source *>(static_cast<const WmvFileWriter *>(this)->video()); }
    void matchProfile(WmvProfile &profile);
    WmvResult beginWriting();
    WmvResult openAudio(Source &s);
    WmvResult openVideo(Source &s);
    WmvResult encode(Source &s, AVFrame *frame);
    WmvResult encodeAudioFrames(bool flush);
    void release();

    std::vector<Source> m_sources;
    QByteArray m_fileName;
    int m_width = 0;
    int m_height = 0;
    AVFormatContext *m_format = nullptr;
    AVAudioFifo *m_fifo = nullptr;
    AVFrame *m_audioFrame = nullptr;
    AVFrame *m_videoFrame = nullptr;
    AVPacket *m_packet = nullptr;
    std::vector<float> m_floatBlock;
    // In counts samples accepted and drives the clock for pictures and audioTime(); Out counts
    // samples given to the encoder and stamps its frames. Between calls they differ by what waits
    // in m_fifo.
    int64_t m_audioSamplesIn = 0;
    int64_t m_audioSamplesOut = 0;
    // Starts below 0 so that a picture at tick 0 is accepted.
    int64_t m_lastVideoPts = -1;
    // Tells finish() whether there is a file that needs draining and a trailer.
    bool m_headerWritten = false;
};

// Gives each source the first profile stream of its type. Without a recording size there is only a
// sound source, so with the usual two streams number 1 is taken and number 2 is removed from the
// profile. A source that finds no stream has no codec settings and is dropped.
void WmvFileWriter::matchProfile(WmvProfile &profile)
{
    // The profile's streams, each connection name once.
    std::vector<WmvStreamConfig> collected;
    for (const WmvStreamConfig &s : profile.streams) {
        bool seen = false;
        for (const WmvStreamConfig &c : collected)
            seen = seen || c.connection == s.connection;
        if (!seen)
            collected.push_back(s);
    }
    for (Source &src : m_sources) {
        for (auto it = collected.begin(); it != collected.end(); ++it) {
            if (it->type == src.type) {
                src.connection = it->connection;
                src.config = *it;
                src.matched = true;
                // The settings were copied just above, as erasing destroys the entry and
                // invalidates the iterator; the loop must be left at once.
                collected.erase(it);
                break;
            }
        }
    }
    m_sources.erase(std::remove_if(m_sources.begin(), m_sources.end(), [](const Source &s) { return !s.matched; }),
                    m_sources.end());
    // What no source takes is not written at all.
    for (const WmvStreamConfig &left : collected)
        profile.removeStreamByNumber(left.number);
}

// Runs once on a fresh writer. Matching comes before beginWriting(), which needs the codec
// settings it copies. On failure the parts already made stay in the members, and the destructor
// releases them.
WmvResult WmvFileWriter::open(const QString &fileName, WmvProfile &profile, int width, int height)
{
    m_width = width;
    m_height = height;
    // 1. The sources: sound always, pictures when the recording has a size.
    m_sources.push_back(Source{WmvStreamType::Audio, {}, {}});
    if (width > 0 && height > 0)
        m_sources.push_back(Source{WmvStreamType::Video, {}, {}});

    // 2. The muxer.
    const AVOutputFormat *asf = av_guess_format("asf", nullptr, nullptr);
    int err = asf ? avformat_alloc_output_context2(&m_format, asf, nullptr, nullptr) : AVERROR_MUXER_NOT_FOUND;
    if (err < 0 || !m_format) {
        std::fprintf(stdout, "Failed to Create WMWriter (hr=0x%08x)\n", unsigned(err));
        return WMV_E_OUT_OF_MEMORY;
    }
    // 3.-5. Sources and profile streams.
    matchProfile(profile);
    // 6. The output name.
    m_fileName = QFile::encodeName(fileName);
    if (m_fileName.isEmpty()) {
        std::fprintf(stdout, "Failed to convert output file name to wchar string (hr=0x%08x)\n",
                     unsigned(WMV_E_INVALID_NAME));
        return WMV_E_INVALID_NAME;
    }
    // 7.
    WmvResult hr = beginWriting();
    switch (hr) {
    case WMV_OK: break;
    case WMV_E_VIDEO_CODEC_NOT_INSTALLED:
        std::fprintf(stdout, "BeginWriting failed: Video Codec not installed\n");
        break;
    case WMV_E_AUDIO_CODEC_NOT_INSTALLED:
        std::fprintf(stdout, "BeginWriting failed: Audio Codec not installed\n");
        break;
    case WMV_E_INVALID_OUTPUT_FORMAT: std::fprintf(stdout, "BeginWriting failed: Invalid Output Format \n"); break;
    case WMV_E_VIDEO_CODEC_ERROR:
        std::fprintf(stdout, "BeginWriting failed: An unexpected error occurred with the video codec \n");
        break;
    case WMV_E_AUDIO_CODEC_ERROR:
        std::fprintf(stdout, "BeginWriting failed: An unexpected error occurred with the audio codec \n");
        break;
    case WMV_E_INVALID_NAME: std::fprintf(stdout, "Failed to set output filename (hr=0x%08x)\n", unsigned(hr)); break;
    default: std::fprintf(stdout, "BeginWriting failed: Error (hr=0x%08x)\n", unsigned(hr)); break;
    }
    // Brings the message out at once even when stdout is buffered into a file.
    std::fflush(stdout);
    return hr;
}

// The format tag may be written in hex or decimal: 0x161 is 353 and 0x160 is 352. Everything that
// shapes the encoder is set before avcodec_open2(), which fixes it and fills in frame_size.
WmvResult WmvFileWriter::openAudio(Source &s)
{
    const WmvStreamConfig &c = s.config;
    AVCodecID id = AV_CODEC_ID_NONE;
    if (c.codec.compare(QLatin1String("0x161"), Qt::CaseInsensitive) == 0 || c.codec == QLatin1String("353"))
        id = AV_CODEC_ID_WMAV2;
    else if (c.codec.compare(QLatin1String("0x160"), Qt::CaseInsensitive) == 0 || c.codec == QLatin1String("352"))
        id = AV_CODEC_ID_WMAV1;
    const AVCodec *codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    if (!codec)
        return WMV_E_AUDIO_CODEC_NOT_INSTALLED;
    // The input is fixed at 16 kHz mono; a profile asking for another form
    // would need a converter the recorder does not have.
    if (c.bitrate < kLeastAudioBitrate || (c.sampleRate && c.sampleRate != kInputRate) ||
        (c.channels && c.channels != 1))
        return WMV_E_INVALID_OUTPUT_FORMAT;
    s.encoder = avcodec_alloc_context3(codec);
    if (!s.encoder)
        return WMV_E_OUT_OF_MEMORY;
    s.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.encoder->sample_rate = kInputRate;
    av_channel_layout_default(&s.encoder->ch_layout, 1);
    s.encoder->bit_rate = c.bitrate;
    // One tick per sample, so the time stamp of a sound frame is simply the number of its first
    // sample.
    s.encoder->time_base = AVRational{1, kInputRate};
    // Such a container keeps the codec's setup data in its own header rather than in the packets;
    // the encoder has to know this before it is opened.
    if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
        s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A frame size of 0 would keep the loop in encodeAudioFrames() running for ever, since the
    // queue always holds at least 0 samples.
    if (avcodec_open2(s.encoder, codec, nullptr) < 0 || s.encoder->frame_size <= 0)
        return WMV_E_AUDIO_CODEC_ERROR;
    // Room for what is left of a frame plus a new tick, with plenty to spare. With frames of 512
    // samples this is 4 * 512 + 640 = 2688; the queue grows by itself if a larger block comes.
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, 4 * s.encoder->frame_size + kSamplesPerTick);
    m_audioFrame = av_frame_alloc();
    if (!m_fifo || !m_audioFrame)
        return WMV_E_OUT_OF_MEMORY;
    m_audioFrame->format = AV_SAMPLE_FMT_FLTP;
    m_audioFrame->sample_rate = kInputRate;
    m_audioFrame->nb_samples = s.encoder->frame_size;
    av_channel_layout_default(&m_audioFrame->ch_layout, 1);
    // Format, sample count and channel layout must be set by now, as the buffer's size is worked
    // out from them.
    if (av_frame_get_buffer(m_audioFrame, 0) < 0)
        return WMV_E_OUT_OF_MEMORY;
    return WMV_OK;
}

WmvResult WmvFileWriter::openVideo(Source &s)
{
    const WmvStreamConfig &c = s.config;
    AVCodecID id = AV_CODEC_ID_NONE;
    if (c.codec.compare(QLatin1String("WMV2"), Qt::CaseInsensitive) == 0)
        id = AV_CODEC_ID_WMV2;
    else if (c.codec.compare(QLatin1String("WMV1"), Qt::CaseInsensitive) == 0)
        id = AV_CODEC_ID_WMV1;
    const AVCodec *codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    if (!codec)
        return WMV_E_VIDEO_CODEC_NOT_INSTALLED;
    // The pictures come at the recording size; the profile must carry it
    // (its "1126" x "748" placeholders) rather than a size of its own.
    if (c.bitrate <= 0 || (c.width && c.width != m_width) || (c.height && c.height != m_height))
        return WMV_E_INVALID_OUTPUT_FORMAT;
    s.encoder = avcodec_alloc_context3(codec);
    if (!s.encoder)
        return WMV_E_OUT_OF_MEMORY;
    s.encoder->width = m_width;
    s.encoder->height = m_height;
    s.encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // Time in ticks of 40 ms; a picture every second tick.
    s.encoder->time_base = AVRational{1, 25};
    s.encoder->framerate = AVRational{25, 2};
    s.encoder->bit_rate = c.bitrate;
    // At a picture every second tick, 12.5 a second, the fallback of 50 means a key picture every
    // 4 s.
    s.encoder->gop_size = c.keyInterval > 0 ? c.keyInterval : 50;
    // Without B-pictures, packets leave the encoder in the order the pictures went in.
    s.encoder->max_b_frames = 0;
    if (m_format->oformat->flags & AVFMT_GLOBALHEADER)
        s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(s.encoder, codec, nullptr) < 0)
        return WMV_E_VIDEO_CODEC_ERROR;
    m_videoFrame = av_frame_alloc();
    if (!m_videoFrame)
        return WMV_E_OUT_OF_MEMORY;
    m_videoFrame->format = AV_PIX_FMT_YUV420P;
    m_videoFrame->width = m_width;
    m_videoFrame->height = m_height;
    if (av_frame_get_buffer(m_videoFrame, 0) < 0)
        return WMV_E_OUT_OF_MEMORY;
    return WMV_OK;
}

// Sound is required: a profile without a usable audio stream is refused, while one without video
// still records. Streams are created in the order of m_sources, sound first.
WmvResult WmvFileWriter::beginWriting()
{
    if (m_sources.empty() || m_sources[0].type != WmvStreamType::Audio)
        return WMV_E_INVALID_OUTPUT_FORMAT;
    for (Source &s : m_sources) {
        WmvResult hr = s.type == WmvStreamType::Audio ? openAudio(s) : openVideo(s);
        if (hr != WMV_OK)
            return hr;
        s.stream = avformat_new_stream(m_format, nullptr);
        // Must follow the opening of the encoder, because the setup data the file header needs
        // exists only from then on.
        if (!s.stream || avcodec_parameters_from_context(s.stream->codecpar, s.encoder) < 0)
            return WMV_E_OUT_OF_MEMORY;
        // Only a wish: the muxer may choose another unit when it writes the header, which is why
        // encode() converts every packet.
        s.stream->time_base = s.encoder->time_base;
    }
    m_packet = av_packet_alloc();
    if (!m_packet)
        return WMV_E_OUT_OF_MEMORY;
    // The file is made only once both encoders stand, so a refused profile
    // leaves nothing behind.
    if (avio_open(&m_format->pb, m_fileName.constData(), AVIO_FLAG_WRITE) < 0)
        return WMV_E_INVALID_NAME;
    // The sound encoder's first packet is stamped before 0 (its priming
    // delay); ASF's preroll takes that, so the time line is not shifted and
    // the first picture stays at 0.
    m_format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    // On failure the file just created is closed and then deleted, so no stub stays on disk.
    // m_headerWritten stays false, and finish() then writes no trailer.
    int err = avformat_write_header(m_format, nullptr);
    if (err < 0) {
        avio_closep(&m_format->pb);
        QFile::remove(QFile::decodeName(m_fileName));
        return err;
    }
    m_headerWritten = true;
    return WMV_OK;
}

// Sends one frame and writes whatever packets are ready, possibly none, as an encoder may hold
// frames back. A null frame starts draining: the loop then runs until the encoder reports its end.
// The result is WMV_OK or libav's own negative code.
WmvResult WmvFileWriter::encode(Source &s, AVFrame *frame)
{
    int err = avcodec_send_frame(s.encoder, frame);
    if (err < 0 && err != AVERROR_EOF)
        return err;
    for (;;) {
        err = avcodec_receive_packet(s.encoder, m_packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return WMV_OK;
        if (err < 0)
            return err;
        // A picture at tick 50 of 1/25 s lies at 2 s; in a stream that counts milliseconds it
        // becomes 2000.
        av_packet_rescale_ts(m_packet, s.encoder->time_base, s.stream->time_base);
        m_packet->stream_index = s.stream->index;
        // The muxer takes over the packet's data and leaves m_packet blank, so the same packet
        // serves the next round. It may also hold packets back to put sound and pictures in time
        // order.
        err = av_interleaved_write_frame(m_format, m_packet);
        if (err < 0)
            return err;
    }
}

// Cuts the queued sound into frames of the encoder's size. With frames of 512, ticks of 640 leave
// 128, 256 and 384 samples waiting after the first three; the fourth makes 1024, which gives two
// frames and empties the queue. With flush the remainder goes out as well. The sound encoder must
// exist.
WmvResult WmvFileWriter::encodeAudioFrames(bool flush)
{
    Source *a = audio();
    const int frameSize = a->encoder->frame_size;
    while (av_audio_fifo_size(m_fifo) >= frameSize || (flush && av_audio_fifo_size(m_fifo) > 0)) {
        // The encoder may still refer to the samples of the previous frame; this gives the frame a
        // buffer of its own in that case, so they are not overwritten.
        if (av_frame_make_writable(m_audioFrame) < 0)
            return WMV_E_OUT_OF_MEMORY;
        int got = av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(m_audioFrame->data), frameSize);
        if (got < 0)
            return got;
        // The codec takes whole frames only: the last one is padded with
        // silence (at most 32 ms after the last tick).
        auto *plane = reinterpret_cast<float *>(m_audioFrame->data[0]);
        for (int i = got; i < frameSize; ++i)
            plane[i] = 0.0f;
        m_audioFrame->pts = m_audioSamplesOut;
        m_audioSamplesOut += frameSize;
        WmvResult hr = encode(*a, m_audioFrame);
        if (hr != WMV_OK)
            return hr;
    }
    return WMV_OK;
}

// Converts, queues and encodes one block of any length. A missing sound encoder or an empty block
// counts as success.
WmvResult WmvFileWriter::writeAudio(const int16_t *samples, int count)
{
    Source *a = audio();
    if (!a || count <= 0)
        return WMV_OK;
    // The block's buffer is kept from call to call: no allocation per tick.
    m_floatBlock.resize(size_t(count));
    // Maps the 16-bit range to -1.0 up to just below 1.0: -32768 gives -1.0 and 16384 gives 0.5.
    for (int i = 0; i < count; ++i)
        m_floatBlock[size_t(i)] = samples[i] / 32768.0f;
    void *planes[1] = {m_floatBlock.data()};
    if (av_audio_fifo_write(m_fifo, planes, count) < count)
        return WMV_E_OUT_OF_MEMORY;
    m_audioSamplesIn += count;
    a->count += count;
    // Worked out from the total rather than added up block by block. One tick of 640 samples gives
    // 400000 units of 100 ns, which is 40 ms.
    a->nextTime = m_audioSamplesIn * kTimeUnitsPerSecond / kInputRate;
    return encodeAudioFrames(false);
}

// Stamps a picture with the current sound tick, copies it into the encoder's frame and encodes it.
// A picture of the wrong length or without a new tick is dropped and still returns WMV_OK, so it
// does not end the recording.
WmvResult WmvFileWriter::writeVideo(const uint8_t *data, int length)
{
    Source *v = video();
    if (!v)
        return WMV_OK;
    // For 1126 x 748 the luma plane has 842248 bytes and each chroma plane 563 * 374 = 210562, so
    // 1263372 bytes are expected.
    const int luma = m_width * m_height;
    const int chromaW = m_width / 2, chromaH = m_height / 2;
    if (length != luma + 2 * chromaW * chromaH) {
        std::fprintf(stdout, "WmvWriterWrapper: a picture of %d bytes is not %dx%d I420, dropped\n", length, m_width,
                     m_height);
        return WMV_OK;
    }
    // After 1920 samples the tick is 3. A second picture before the next 640 samples would get 3
    // again and is dropped, as the encoder needs rising time stamps. Pictures that come before any
    // sound share tick 0, and the first of them is kept.
    const int64_t pts = m_audioSamplesIn / kSamplesPerTick;
    if (pts <= m_lastVideoPts)
        return WMV_OK;
    if (av_frame_make_writable(m_videoFrame) < 0)
        return WMV_E_OUT_OF_MEMORY;
    const uint8_t *src = data;
    // Copied row by row, because libav may pad its rows beyond the picture width while the source
    // is packed. src runs on through the whole picture, so after the luma it stands at the first
    // chroma plane, then at the second.
    for (int y = 0; y < m_height; ++y, src += m_width)
        std::memcpy(m_videoFrame->data[0] + y * m_videoFrame->linesize[0], src, size_t(m_width));
    for (int p = 1; p <= 2; ++p)
        for (int y = 0; y < chromaH; ++y, src += chromaW)
            std::memcpy(m_videoFrame->data[p] + y * m_videoFrame->linesize[p], src, size_t(chromaW));
    m_videoFrame->pts = pts;
    m_lastVideoPts = pts;
    v->count += 1;
    // The time of this picture, not its end: tick 3 gives 1200000, or 120 ms.
    v->nextTime = pts * (kTimeUnitsPerSecond / 25);
    return encode(*v, m_videoFrame);
}

// Order matters: the queued sound goes into the encoder before that is drained, both encoders are
// drained before the trailer, and the file is closed after it. The trailer is written even if
// draining failed, and the first error is the one returned. A second call finds nothing to write
// and returns WMV_OK.
WmvResult WmvFileWriter::finish()
{
    WmvResult hr = WMV_OK;
    if (m_headerWritten) {
        if (audio()) {
            hr = encodeAudioFrames(true);
            if (hr == WMV_OK)
                hr = encode(*audio(), nullptr);
        }
        if (hr == WMV_OK && video())
            hr = encode(*video(), nullptr);
        int err = av_write_trailer(m_format);
        if (hr == WMV_OK && err < 0)
            hr = err;
        avio_closep(&m_format->pb);
        m_headerWritten = false;
    }
    release();
    return hr;
}

// Frees whatever exists, so it serves a half-built writer as well as a finished one, and may run
// twice, as it does from finish() and then the destructor. Pointers end up null. It writes no
// trailer; only finish() does.
void WmvFileWriter::release()
{
    for (Source &s : m_sources)
        avcodec_free_context(&s.encoder);
    m_sources.clear();
    if (m_format) {
        if (m_format->pb)
            avio_closep(&m_format->pb);
        avformat_free_context(m_format);
        m_format = nullptr;
    }
    if (m_fifo) {
        av_audio_fifo_free(m_fifo);
        m_fifo = nullptr;
    }
    av_frame_free(&m_audioFrame);
    av_frame_free(&m_videoFrame);
    av_packet_free(&m_packet);
}

// The profile name is appended to the program's folder as it stands, so it has to start with a
// slash. The constructor reports failure only through audioOk() and videoOk(): without a writer,
// samples are ignored.
WmvWriterWrapper::WmvWriterWrapper(const QString &fileName, const QString &profileName, int recordWidth,
                                   int recordHeight)
{
    const QString path = QCoreApplication::applicationDirPath() + profileName;
    if (loadWmvProfile(path, recordWidth, recordHeight, m_profile) != WMV_OK) {
        showRecordingNotice(QStringLiteral("Could not load wmenc profile"), QStringLiteral("Korvalin 3"));
        return;
    }
    m_fileWriter = std::make_unique<WmvFileWriter>();
    if (m_fileWriter->open(fileName, m_profile, recordWidth, recordHeight) != WMV_OK) {
        m_fileWriter.reset();
        return;
    }
    // A successful open() implies a sound encoder. Pictures can still be missing, when the
    // recording has no size or the profile has no video stream.
    m_audioOk = true;
    m_videoOk = m_fileWriter->hasVideo();
}

WmvWriterWrapper::~WmvWriterWrapper() { endWriting(); }

// The caller holds m_lock and must not touch m_fileWriter afterwards. The result of finish() is
// ignored because the write error has already been printed.
void WmvWriterWrapper::failed()
{
    // A failed write finishes the file once with what it holds; later
    // samples are dropped rather than failing again and again.
    m_audioOk = m_videoOk = false;
    if (m_fileWriter)
        m_fileWriter->finish();
    m_fileWriter.reset();
}

void WmvWriterWrapper::writeVideoSample(const uint8_t *data, int length)
{
    QMutexLocker locker(&m_lock);
    // m_videoOk also vouches for m_fileWriter: the flag is set after the writer is opened and
    // cleared, under the same lock, when the writer goes.
    if (!m_videoOk || !data)
        return;
    WmvResult hr = m_fileWriter->writeVideo(data, length);
    if (hr != WMV_OK) {
        std::fprintf(stdout, "WriteSample failed: Error (hr=0x%08x)\n", unsigned(hr));
        failed();
    }
}

// length is in bytes, and an odd last byte is left out: 1281 bytes give 640 samples. m_samples is
// kept between calls so that equal blocks need no new allocation.
void WmvWriterWrapper::writeAudioSample(const uint8_t *data, int length)
{
    QMutexLocker locker(&m_lock);
    if (!m_audioOk || !data || length < 2)
        return;
    // Copied into 16-bit words, as the bytes need not be aligned for them.
    m_samples.resize(size_t(length / 2));
    std::memcpy(m_samples.data(), data, m_samples.size() * 2);
    WmvResult hr = m_fileWriter->writeAudio(m_samples.data(), int(m_samples.size()));
    if (hr != WMV_OK) {
        std::fprintf(stdout, "WriteSample failed: Error (hr=0x%08x)\n", unsigned(hr));
        failed();
    }
}

// Completes the file; the destructor calls it too, so a recording that is simply destroyed still
// gets its trailer. After an earlier call or a failed write there is no writer left and nothing
// happens.
void WmvWriterWrapper::endWriting()
{
    QMutexLocker locker(&m_lock);
    if (!m_fileWriter)
        return;
    WmvResult hr = m_fileWriter->finish();
    if (hr != WMV_OK)
        std::fprintf(stdout, "EndWriting failed: Error (hr=0x%08x)\n", unsigned(hr));
    m_fileWriter.reset();
    m_audioOk = m_videoOk = false;
    m_profile = WmvProfile();
}

// Turns false after a failed write or the end of the recording. Read under the lock because the
// writing calls change it.
bool WmvWriterWrapper::audioOk() const
{
    QMutexLocker locker(&m_lock);
    return m_audioOk;
}

bool WmvWriterWrapper::videoOk() const
{
    QMutexLocker locker(&m_lock);
    return m_videoOk;
}

// Length of the sound taken in so far, in units of 100 ns: 25 ticks give 10000000, one second. It
// falls back to 0 once the writer is gone, so read it before endWriting().
int64_t WmvWriterWrapper::audioTime() const
{
    QMutexLocker locker(&m_lock);
    return m_fileWriter ? m_fileWriter->audioTime() : 0;
}

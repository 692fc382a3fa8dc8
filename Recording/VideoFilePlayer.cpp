#include "VideoFilePlayer.h"

#include "CAudioIO.h"

#include "countingsemaphore.h"
#include "mp4source.h"

#include <neaacdec.h>
#include <speex/speex_resampler.h>

#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

VideoFilePlayer *videoFilePlayer = nullptr;
QRecursiveMutex videoFilePlayerMutex;

namespace {
constexpr int kOutSamples = 640;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// A video sample larger than this is not a picture of a file we can play.
constexpr size_t kMaxVideoSample = 16u << 20;

// Exp-Golomb reading of a parameter set, emulation prevention removed.
class SpsReader {
public:
    explicit SpsReader(const std::vector<uint8_t> &nal)
    {
        for (size_t i = 0, zeros = 0; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            m_rbsp.push_back(nal[i]);
        }
    }
    bool bits(int n, uint32_t &v)
    {
        v = 0;
        for (int i = 0; i < n; ++i, ++m_bit) {
            if (m_bit / 8 >= m_rbsp.size())
                return false;
            v = v << 1 | ((m_rbsp[m_bit / 8] >> (7 - m_bit % 8)) & 1);
        }
        return true;
    }
    bool ue(uint32_t &v)
    {
        int zeros = 0;
        uint32_t bit = 0;
        while (bits(1, bit) && bit == 0)
            if (++zeros > 31)
                return false;
        if (bit != 1 || !bits(zeros, v))
            return false;
        v += (1u << zeros) - 1;
        return true;
    }

private:
    std::vector<uint8_t> m_rbsp;
    size_t m_bit = 0;
};

// Whether libavcodec gives the pictures of a sequence parameter set as
// 8-bit 4:2:0, the only form the hand-over to the encoder takes (a
// monochrome stream comes out as 4:2:0 with flat chroma). High 10, High
// 4:2:2 and High 4:4:4 streams decode into other forms and are refused.
bool spsDecodesTo8Bit420(const std::vector<uint8_t> &sps)
{
    SpsReader r(sps);
    uint32_t header = 0, profile = 0, constraints = 0, level = 0, id = 0;
    if (!r.bits(8, header) || (header & 0x1F) != 7 || !r.bits(8, profile) || !r.bits(8, constraints) ||
        !r.bits(8, level) || !r.ue(id))
        return false;
    // The profiles whose parameter sets carry a chroma format and bit depths.
    static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) == std::end(kHighProfiles))
        return true; // always 8-bit 4:2:0
    uint32_t chroma = 0, separatePlanes = 0, lumaDepth = 0, chromaDepth = 0;
    if (!r.ue(chroma) || (chroma == 3 && !r.bits(1, separatePlanes)) || !r.ue(lumaDepth) || !r.ue(chromaDepth))
        return false;
    return chroma <= 1 && lumaDepth == 0 && chromaDepth == 0;
}

// An SEI unit that holds a recovery point (payload type 6): decoding can
// start there, as at an IDR picture, in a file coded with intra refresh.
bool seiHasRecoveryPoint(const uint8_t *nal, size_t length)
{
    size_t at = 1;
    while (at < length && nal[at] != 0x80) {
        uint32_t type = 0, size = 0;
        while (at < length && nal[at] == 0xFF)
            type += nal[at++];
        if (at >= length)
            return false;
        type += nal[at++];
        while (at < length && nal[at] == 0xFF)
            size += nal[at++];
        if (at >= length)
            return false;
        size += nal[at++];
        if (type == 6)
            return true;
        at += size;
    }
    return false;
}
} // namespace

VideoFilePlayer::VideoFilePlayer() : m_pcmIn(32768), m_work(16384), m_i420(kPictureBytes) { }

VideoFilePlayer::~VideoFilePlayer() { close(); }

bool VideoFilePlayer::readAdtsFrame(uint32_t sample, std::vector<uint8_t> &frame)
{
    std::vector<uint8_t> raw;
    if (!m_file->readSample(m_audioTrack, sample, raw, kMaxAudioSample))
        return false;
    return makeAdtsFrame(raw.data(), raw.size(), m_adts, frame);
}

bool VideoFilePlayer::openAudio()
{
    if (!adtsParametersFromConfig(m_file->esConfiguration(m_audioTrack), m_adts))
        return false;
    m_aacDecoder = NeAACDecOpen();
    if (!m_aacDecoder)
        return false;
    NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(m_aacDecoder);
    // The ADTS header names the object type.
    config->defObjectType = 0;
    config->outputFormat = FAAD_FMT_16BIT;
    config->downMatrix = 0;
    NeAACDecSetConfiguration(m_aacDecoder, config);

    std::vector<uint8_t> frame;
    if (!readAdtsFrame(m_nextAudioSample++, frame))
        return false;
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (NeAACDecInit(m_aacDecoder, frame.data(), frame.size(), &rate, &channels) < 0 || rate < 7350 || rate > 96000 ||
        channels < 1)
        return false;
    // FAAD2 reports mono as two equal channels; the track's own count says
    // whether there is a second channel to add.
    m_sampleRate = int(rate);
    m_channels = m_adts.channels;
    // The first frame primes the decoder and is not heard.
    NeAACDecFrameInfo info;
    NeAACDecDecode(m_aacDecoder, &info, frame.data(), frame.size());
    if (info.error)
        return false;
    int err = 0;
    m_resampler = speex_resampler_init(1, spx_uint32_t(m_sampleRate), 16000, 4, &err);
    return m_resampler != nullptr;
}

bool VideoFilePlayer::openVideo()
{
    const AVCodec *h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!h264)
        return false;
    m_codec = avcodec_alloc_context3(h264);
    m_parser = av_parser_init(AV_CODEC_ID_H264);
    m_decoded = av_frame_alloc();
    m_picture = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_codec || !m_parser || !m_decoded || !m_picture || !m_packet)
        return false;
    // Units arrive one at a time, never all at once.
    m_codec->thread_count = 1;
    m_nalLengthSize = m_file->h264LengthSize(m_videoTrack);
    if (m_nalLengthSize != 1 && m_nalLengthSize != 2 && m_nalLengthSize != 4)
        return false;
    std::vector<std::vector<uint8_t>> sps, pps;
    if (!m_file->h264ParameterSets(m_videoTrack, sps, pps))
        return false;
    for (const std::vector<uint8_t> &set : sps)
        if (!spsDecodesTo8Bit420(set)) {
            std::fprintf(stdout, "VideoFilePlayer::open: the video is not 8-bit 4:2:0 H.264 (profile %d); refused\n",
                         set.size() > 1 ? set[1] : 0);
            return false;
        }
    // The parameter sets become the decoder's configuration, each behind a
    // start code, so no later reset of the parser can lose them.
    std::vector<uint8_t> sets;
    for (const auto *list : {&sps, &pps})
        for (const std::vector<uint8_t> &set : *list) {
            sets.insert(sets.end(), std::begin(kStartCode), std::end(kStartCode));
            sets.insert(sets.end(), set.begin(), set.end());
        }
    m_codec->extradata = static_cast<uint8_t *>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!m_codec->extradata)
        return false;
    std::memcpy(m_codec->extradata, sets.data(), sets.size());
    m_codec->extradata_size = int(sets.size());
    if (avcodec_open2(m_codec, h264, nullptr) < 0)
        return false;
    m_codecOpen = true;
    m_waitingForIdr = true;
    return true;
}

bool VideoFilePlayer::open(const char *fileName, int &width, int &height)
{
    QMutexLocker locker(&m_mutex);
    closeLocked();
    m_durationMs = 0;
    m_nextAudioSample = m_nextVideoSample = 1;
    m_videoSample.clear();
    m_videoReadPos = 0;
    m_pcmRing.clear();
    m_firstBlock = true;
    width = height = 0;

    m_file = fileName ? openMp4Source(fileName) : nullptr;
    if (!m_file)
        return false;
    for (int t = 1; t <= m_file->trackCount(); ++t) {
        switch (m_file->trackType(t)) {
        case Mp4TrackType::Audio:
            m_audioTrack = t;
            m_durationMs = m_file->trackDurationMs(t);
            break;
        case Mp4TrackType::Video:
            m_videoTrack = t;
            width = m_file->videoWidth(t);
            height = m_file->videoHeight(t);
            break;
        default: break;
        }
    }
    m_width = width;
    m_height = height;
    // The hand-over buffer takes at most 2560 x 1920; larger pictures are
    // refused here rather than cut later.
    const bool sizeOk = width >= 1 && height >= 1 && width <= kMaxWidth && height <= kMaxHeight;
    if (!m_audioTrack || !m_videoTrack || !sizeOk || !openAudio() || !openVideo()) {
        closeLocked();
        return false;
    }
    m_frameReady = std::make_shared<CountingSemaphore>(0, 1);
    return true;
}

void VideoFilePlayer::close()
{
    QMutexLocker locker(&m_mutex);
    closeLocked();
}

void VideoFilePlayer::closeLocked()
{
    if (m_frameReady) {
        m_frameReady->close();
        m_frameReady.reset();
    }
    m_videoSample.clear();
    m_videoReadPos = 0;
    m_file.reset();
    m_audioTrack = m_videoTrack = 0;
    if (m_resampler) {
        speex_resampler_destroy(m_resampler);
        m_resampler = nullptr;
    }
    if (m_aacDecoder) {
        NeAACDecClose(m_aacDecoder);
        m_aacDecoder = nullptr;
    }
    if (m_parser) {
        av_parser_close(m_parser);
        m_parser = nullptr;
    }
    avcodec_free_context(&m_codec);
    av_frame_free(&m_decoded);
    av_frame_free(&m_picture);
    av_packet_free(&m_packet);
    m_codecOpen = false;
    m_havePicture = false;
}

bool VideoFilePlayer::decodeAudioFrame()
{
    std::vector<uint8_t> frame;
    if (!readAdtsFrame(m_nextAudioSample++, frame))
        return false;
    NeAACDecFrameInfo info;
    auto *pcm = static_cast<int16_t *>(NeAACDecDecode(m_aacDecoder, &info, frame.data(), frame.size()));
    if (info.error || !pcm)
        return info.error == 0; // an empty frame is no error
    const int decoderChannels = std::max<int>(1, info.channels);
    const size_t frames = std::min<size_t>(info.samples / size_t(decoderChannels), m_work.size());
    for (size_t i = 0; i < frames; ++i) {
        const int16_t *at = pcm + i * size_t(decoderChannels);
        int v = at[0];
        if (m_channels >= 2 && decoderChannels >= 2)
            v += at[1]; // summed, not halved: loud passages clip
        m_work[i] = int16_t(std::clamp(v, -32768, 32767));
    }
    m_pcmRing.write(reinterpret_cast<const uint8_t *>(m_work.data()), frames * 2);
    return true;
}

bool VideoFilePlayer::process(int32_t *sums)
{
    bool played = false;
    return playBlock(sums, played);
}

bool VideoFilePlayer::playBlock(int32_t *sums, bool &played)
{
    QMutexLocker locker(&m_mutex);
    if (!m_aacDecoder || m_paused)
        return true;
    const size_t need = size_t(m_sampleRate) * 1280 / 16000;
    while (m_pcmRing.fill() < need) {
        if (!m_file || !m_audioTrack) {
            NeAACDecClose(m_aacDecoder);
            m_aacDecoder = nullptr;
            return false;
        }
        if (m_nextAudioSample > m_file->sampleCount(m_audioTrack)) {
            // The sound ended: one false, then nothing until the close.
            NeAACDecClose(m_aacDecoder);
            m_aacDecoder = nullptr;
            return false;
        }
        if (!decodeAudioFrame())
            return false;
    }
    m_pcmRing.read(m_pcmIn.data(), need);
    spx_uint32_t inLen = spx_uint32_t(need / 2);
    spx_uint32_t outLen = kOutSamples;
    std::fill(m_work.begin(), m_work.begin() + kOutSamples, int16_t(0));
    speex_resampler_process_int(m_resampler, 0, reinterpret_cast<const spx_int16_t *>(m_pcmIn.data()), &inLen,
                                m_work.data(), &outLen);
    if (videoFileAudioSend)
        videoFileAudioSend(m_work.data(), kOutSamples, m_firstBlock);
    m_firstBlock = false;
    for (int i = 0; i < kOutSamples; ++i)
        sums[i] += m_work[size_t(i)];
    played = true;

    const uint8_t *nal = nullptr;
    size_t length = 0;
    if (!readVideoNal(nal, length))
        return false;
    if (!nal || length == 0)
        return true;
    if (m_waitingForIdr) {
        // Decoding starts at an IDR picture or a recovery point, or at a
        // sample the file marks as a place to start.
        const int type = nal[0] & 0x1F;
        const bool entry = type == 5 || (type == 6 && seiHasRecoveryPoint(nal, length)) ||
                           m_file->isSyncSample(m_videoTrack, m_nextVideoSample - 1);
        if (!entry)
            return true;
        m_waitingForIdr = false;
        if (m_seeked) {
            // Nothing from before the seek may follow: not the pictures the
            // decoder still holds for reordering, not a half-gathered one.
            m_seeked = false;
            avcodec_flush_buffers(m_codec);
            av_parser_close(m_parser);
            m_parser = av_parser_init(AV_CODEC_ID_H264);
            if (!m_parser)
                return false;
            m_havePicture = false;
        }
    }
    return decodeNal(nal, length);
}

bool VideoFilePlayer::readVideoNal(const uint8_t *&data, size_t &length)
{
    data = nullptr;
    length = 0;
    if (!m_file || !m_videoTrack)
        return false;
    const size_t prefix = m_nalLengthSize == 4 ? 4 : m_nalLengthSize == 1 ? 1 : 2;
    if (m_videoReadPos + prefix >= m_videoSample.size()) {
        m_videoSample.clear();
        m_videoReadPos = 0;
        if (!m_file->readSample(m_videoTrack, m_nextVideoSample, m_videoSample, kMaxVideoSample))
            return false;
        ++m_nextVideoSample;
        if (m_videoSample.size() <= prefix)
            return true; // nothing in it: the next call reads on
    }
    const uint8_t *p = m_videoSample.data() + m_videoReadPos;
    size_t n = 0;
    for (size_t i = 0; i < prefix; ++i)
        n = n << 8 | p[i];
    if (n > m_videoSample.size() - m_videoReadPos - prefix) {
        // A unit running past its sample: skip the rest of the sample.
        m_videoReadPos = m_videoSample.size();
        return true;
    }
    data = p + prefix;
    length = n;
    m_videoReadPos += prefix + n;
    return true;
}

bool VideoFilePlayer::decodeNal(const uint8_t *data, size_t length)
{
    // The parser gathers units into access units; each complete one goes
    // to the decoder.
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the
    // end of its input, and hands the input itself on to the decoder when
    // it holds a whole access unit: those bytes are ours and zero.
    const size_t size = sizeof kStartCode + length;
    std::vector<uint8_t> unit(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(unit.data(), kStartCode, sizeof kStartCode);
    std::memcpy(unit.data() + sizeof kStartCode, data, length);
    const uint8_t *in = unit.data();
    int left = int(size);
    while (left > 0) {
        uint8_t *out = nullptr;
        int outSize = 0;
        const int used =
            av_parser_parse2(m_parser, m_codec, &out, &outSize, in, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            return false;
        in += used;
        left -= used;
        if (outSize > 0 && !decodeAccessUnit(out, outSize))
            return false;
        if (used == 0 && outSize == 0)
            break;
    }
    return true;
}

bool VideoFilePlayer::decodeAccessUnit(const uint8_t *data, int size)
{
    av_packet_unref(m_packet);
    m_packet->data = const_cast<uint8_t *>(data);
    m_packet->size = size;
    int err = avcodec_send_packet(m_codec, m_packet);
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA)
        return false;
    for (;;) {
        err = avcodec_receive_frame(m_codec, m_decoded);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return true;
        if (err < 0)
            return false;
        // Only pictures of the size the file announced (the size stream 1
        // was started with) are handed over.
        const bool planar420 = m_decoded->format == AV_PIX_FMT_YUV420P || m_decoded->format == AV_PIX_FMT_YUVJ420P;
        if (planar420 && m_decoded->width == m_width && m_decoded->height == m_height) {
            av_frame_unref(m_picture);
            av_frame_move_ref(m_picture, m_decoded);
            m_havePicture = true;
            ++m_pictureSerial;
            if (m_frameReady)
                m_frameReady->release();
        } else {
            av_frame_unref(m_decoded);
        }
    }
}

int VideoFilePlayer::nextVideoFrame(uint8_t **picture)
{
    std::shared_ptr<CountingSemaphore> ready;
    {
        QMutexLocker locker(&m_mutex);
        ready = m_frameReady;
    }
    if (!ready || !ready->wait(100))
        return kWaitTimeout;
    QMutexLocker locker(&m_mutex);
    // A release can outlive its picture (a newer one was taken with it, or
    // a seek dropped it): each picture is handed over once.
    if (!m_codecOpen || !m_havePicture || ready != m_frameReady || m_pictureSerial == m_handedSerial)
        return kWaitTimeout;
    m_handedSerial = m_pictureSerial;
    const int w = m_width, h = m_height;
    uint8_t *dst = m_i420.data();
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane ? w / 2 : w;
        const int ph = plane ? h / 2 : h;
        const uint8_t *src = m_picture->data[plane];
        for (int y = 0; y < ph; ++y, dst += pw)
            std::memcpy(dst, src + ptrdiff_t(y) * m_picture->linesize[plane], size_t(pw));
    }
    *picture = m_i420.data();
    return 0;
}

double VideoFilePlayer::durationMs() const
{
    QMutexLocker locker(&m_mutex);
    return m_durationMs;
}

double VideoFilePlayer::positionMs()
{
    QMutexLocker locker(&m_mutex);
    if (!m_file || !m_audioTrack)
        return 0;
    const uint32_t count = m_file->sampleCount(m_audioTrack);
    if (m_nextAudioSample > count)
        return m_durationMs;
    return m_file->sampleTimeMs(m_audioTrack, m_nextAudioSample);
}

void VideoFilePlayer::seekMs(double ms)
{
    QMutexLocker locker(&m_mutex);
    m_waitingForIdr = true;
    m_seeked = true;
    // Nothing decoded before the seek is handed over after it.
    m_havePicture = false;
    if (!m_file || !m_audioTrack || !m_videoTrack)
        return;
    // The pictures go on from the last place before the target where
    // decoding can start (an IDR picture or a recovery point), and the
    // sound from that picture's time, so both stay in step.
    uint32_t video = m_file->sampleAtTimeMs(m_videoTrack, ms);
    while (video > 1 && !m_file->isSyncSample(m_videoTrack, video))
        --video;
    m_nextVideoSample = video;
    m_nextAudioSample = m_file->sampleAtTimeMs(m_audioTrack, m_file->sampleTimeMs(m_videoTrack, video));
    m_videoSample.clear();
    m_videoReadPos = 0;
}

void VideoFilePlayer::setPaused(bool paused)
{
    QMutexLocker locker(&m_mutex);
    m_paused = paused;
}

bool VideoFilePlayer::paused() const
{
    QMutexLocker locker(&m_mutex);
    return m_paused;
}

int mixVideoFile(int32_t *sums, bool *moved)
{
    QMutexLocker lock(&videoFilePlayerMutex);
    if (!videoFilePlayer)
        return -1;
    const bool wasPaused = videoFilePlayer->paused();
    const bool playing = videoFilePlayer->process(sums);
    *moved = playing && !wasPaused;
    // An ended player answers false on every later mix until the
    // controller closes it; held paused, it reports its end once, so a
    // late second report cannot end the next file the user starts.
    if (!playing)
        videoFilePlayer->setPaused(true);
    return playing ? 1 : 0;
}

int videoFileNextPicture(uint8_t **picture)
{
    VideoFilePlayer *player;
    {
        QMutexLocker locker(&videoFilePlayerMutex);
        player = videoFilePlayer;
    }
    // The wait runs outside the global lock, which the play-out thread
    // needs to decode the picture waited for. The player cannot go away
    // meanwhile: the controller stops stream 1 before it closes a player.
    if (!player) {
        QThread::msleep(20);
        return VideoFilePlayer::kWaitTimeout;
    }
    return player->nextVideoFrame(picture);
}

// The share stream checked by FFmpeg: the pieces a sharer sends, put back
// together as the receiver does and read as Annex-B, decode in libavcodec
// to exactly the pictures the viewer's tile shows; and FFmpeg's
// trace_headers sees the share configuration: CABAC, constrained intra
// prediction, one reference picture, key pictures IDR at slice QP 45, the
// others at 34.
#include "share_support.h"

#include "Costrel.h"
#include "ParticipantTable.h"
#include "ShareTile.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>

namespace {

// Sends six synthetic pictures through the share encoder and replays the captured messages along
// two paths: receiveShareMessage, which fills the recording tile, and a local reassembly, which
// feeds LibavDecoder. The planes from both paths must be equal byte for byte, so each side packs
// I420 without row padding. The reassembled packets, one per picture, then run through
// traceHeaders, and the values it parses out of the log text give the QP of each slice. That log
// capture is process-wide: logText and the callback serve one trace at a time.
constexpr int W = 320, H = 240;

std::vector<uint8_t> picture(int frame)
{
    std::vector<uint8_t> p(size_t(W) * H * 3 / 2);
    // Luma is a gentle diagonal ramp plus a 40x30 checker of offsets 0, 40 and 80. Raising frame
    // by one moves each cell to its next offset, so the whole picture changes between frames.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            p[size_t(y) * W + size_t(x)] = uint8_t((x + y) / 3 + ((x / 40 + y / 30 + frame) % 3) * 40);
    // Both chroma planes hold values from 110 to 146, the same in each frame.
    for (size_t i = size_t(W) * H; i < p.size(); ++i)
        p[i] = uint8_t(128 + (int(i % 37) - 18));
    // The "typed" block moves with the frame.
    for (int y = 100; y < 116; ++y)
        for (int x = 20 + frame * 24; x < 44 + frame * 24; ++x)
            p[size_t(y) * W + size_t(x)] = 235;
    return p;
}

// The pictures of one Annex-B stream, one packet per picture.
struct LibavDecoder {
    LibavDecoder()
    {
        ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        avcodec_open2(ctx, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~LibavDecoder()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
    // Call once per picture, in sending order. An empty stream starts draining, after which the
    // decoder takes no further packets, so it has to be the last call.
    void decode(const std::vector<uint8_t> &stream)
    {
        if (stream.empty()) {
            avcodec_send_packet(ctx, nullptr); // the end: what is held comes out
        } else {
            // The bytes are copied because av_new_packet adds the padding that libavcodec's
            // bitstream readers may read past the end of the data.
            av_new_packet(packet, int(stream.size()));
            std::memcpy(packet->data, stream.data(), stream.size());
            avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
        }
        while (avcodec_receive_frame(ctx, frame) == 0) {
            std::vector<uint8_t> planes;
            for (int plane = 0; plane < 3; ++plane) {
                const int w = plane ? frame->width / 2 : frame->width, h = plane ? frame->height / 2 : frame->height;
                // Rows are copied singly because linesize can be larger than the visible width. A
                // 320x240 picture ends up as 76800 luma and twice 19200 chroma bytes, the layout
                // the tile records.
                for (int row = 0; row < h; ++row)
                    planes.insert(planes.end(), frame->data[plane] + row * frame->linesize[plane],
                                  frame->data[plane] + row * frame->linesize[plane] + w);
            }
            pictures.push_back(std::move(planes));
        }
    }
    AVCodecContext *ctx = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    std::vector<std::vector<uint8_t>> pictures;
};

std::mutex logMutex;
std::string logText;

void captureLog(void *avcl, int level, const char *format, va_list args)
{
    // Larger level numbers are more verbose; trace_headers writes at AV_LOG_INFO, so the limit
    // can't go lower.
    if (level > AV_LOG_INFO)
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line(avcl, level, format, args, line, sizeof line, &prefix);
    std::lock_guard<std::mutex> lock(logMutex);
    logText += line;
}

// Syntax element values in the order trace_headers prints them.
std::vector<std::pair<std::string, int>> traceHeaders(const std::vector<std::vector<uint8_t>> &packets)
{
    const AVBitStreamFilter *filter = av_bsf_get_by_name("trace_headers");
    if (!filter)
        return {};
    AVBSFContext *bsf = nullptr;
    av_bsf_alloc(filter, &bsf);
    // The codec id must be set before av_bsf_init, which checks it against the codecs the filter
    // supports.
    bsf->par_in->codec_id = AV_CODEC_ID_H264;
    if (av_bsf_init(bsf) < 0) {
        av_bsf_free(&bsf);
        return {};
    }
    {
        std::lock_guard<std::mutex> lock(logMutex);
        logText.clear();
    }
    // The callback belongs to the whole process, so it is installed just for the filtering and the
    // default is put back before the text is parsed.
    av_log_set_callback(captureLog);
    AVPacket *packet = av_packet_alloc();
    for (const std::vector<uint8_t> &p : packets) {
        av_new_packet(packet, int(p.size()));
        std::memcpy(packet->data, p.data(), p.size());
        // A successful send takes over the packet's reference and leaves it blank, which lets the
        // same packet receive the output. The filter has to be emptied before it accepts the next
        // one.
        av_bsf_send_packet(bsf, packet);
        while (av_bsf_receive_packet(bsf, packet) == 0)
            av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    av_log_set_callback(av_log_default_callback);
    std::vector<std::pair<std::string, int>> out;
    // Matches a name with optional indexes, its bits and its value: "slice_qp_delta 00101 = -2"
    // gives the name in group 1 and -2 in group 3. The search isn't anchored, so log prefixes and
    // bit positions are skipped.
    const std::regex element(R"(([a-z_0-9]+(\[\d+\])*)\s+[01]+ = (-?\d+))");
    std::lock_guard<std::mutex> lock(logMutex);
    for (std::sregex_iterator it(logText.begin(), logText.end(), element), end; it != end; ++it)
        out.emplace_back((*it)[1].str(), std::stoi((*it)[3].str()));
    return out;
}

} // namespace

TEST(ShareStreamLibav, ReassembledUnitsDecodeToTheTilesPicturesWithTheShareConfiguration)
{
    resetParticipants("me");
    const int alice = addParticipant("alice");
    prepareShareReceiver();
    forgetShareAnnouncements();
    CapturedTransport transport;
    totalBitRate.store(2048);
    TrovHandle encoder = createShareEncoder(W, H);
    ASSERT_TRUE(encoder);
    const int modes[] = {SHARE_MODE_NEW_SIZE, SHARE_MODE_NORMAL, SHARE_MODE_NORMAL,
                         SHARE_MODE_KEY,      SHARE_MODE_NORMAL, SHARE_MODE_NORMAL};
    // Pieces per picture, as the sharer sent them.
    std::vector<std::vector<SentMessage>> sent;
    for (int i = 0; i < int(std::size(modes)); ++i) {
        const std::vector<uint8_t> p = picture(i);
        sendAppShareFrame(encoder, W, H, p.data(), modes[i], 0, 0, 0);
        sent.push_back(transport.take());
    }
    // All sending is finished before the tile below registers itself. A tile present during
    // sending also records the sharer's reconstruction, which would add to the viewer's pictures
    // and break the count.
    trovEncoderDestroy(encoder);

    // The viewer's tile, and the same pieces reassembled into Annex-B.
    RecordingTile tile;
    shareTileSetHasVideo(false);
    LibavDecoder libav;
    std::vector<std::vector<uint8_t>> packets;
    for (const std::vector<SentMessage> &pieces : sent) {
        std::vector<uint8_t> stream, unit;
        for (const SentMessage &m : pieces) {
            ASSERT_EQ(m.bytes[0], 10);
            EXPECT_LE(m.length(), 960u) << "a piece over one network packet";
            EXPECT_EQ(receiveShareMessage(alice, m.bytes.data(), int(m.bytes.size())), 0);
            // The payload follows a 12-byte header: type in byte 0, control word in bytes 4 to 7,
            // length in bytes 8 to 11.
            unit.insert(unit.end(), m.bytes.begin() + 12, m.bytes.end());
            if (m.word() & 2u) {
                // A unit may arrive with a three- or four-byte start code or with none; one is
                // added just in the last case, so that none is doubled.
                const bool hasStartCode =
                    unit.size() > 3 && unit[0] == 0 && unit[1] == 0 && (unit[2] == 1 || (unit[2] == 0 && unit[3] == 1));
                if (!hasStartCode)
                    stream.insert(stream.end(), {0, 0, 0, 1});
                stream.insert(stream.end(), unit.begin(), unit.end());
                unit.clear();
            }
        }
        EXPECT_TRUE(unit.empty()) << "a unit without its last piece";
        packets.push_back(stream);
        libav.decode(stream);
    }
    libav.decode({});
    const std::vector<RecordingTile::Picture> shown = tile.take();
    ASSERT_EQ(shown.size(), std::size(modes));
    ASSERT_EQ(libav.pictures.size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(libav.pictures[i], shown[i].planes) << "picture " << i;

    const auto elements = traceHeaders(packets);
    ASSERT_FALSE(elements.empty()) << "trace_headers printed nothing";
    std::map<std::string, int> first;
    // Elements come in stream order, so these two hold the latest parameter set and unit header
    // when a slice_qp_delta appears. With pic_init_qp_minus26 at 0, a delta of 19 gives QP 45 and
    // a delta of 8 gives 34.
    int picInitQp = 26, nalType = -1;
    std::vector<std::pair<int, int>> slices; // (nal_unit_type, slice QP)
    for (const auto &[name, value] : elements) {
        // emplace keeps the first value seen for a name; a name that never appeared reads as 0
        // below and fails its check.
        first.emplace(name, value);
        if (name == "pic_init_qp_minus26")
            picInitQp = 26 + value;
        else if (name == "nal_unit_type")
            nalType = value;
        else if (name == "slice_qp_delta")
            slices.emplace_back(nalType, picInitQp + value);
    }
    EXPECT_EQ(first["entropy_coding_mode_flag"], 1);
    EXPECT_EQ(first["constrained_intra_pred_flag"], 1);
    EXPECT_EQ(first["max_num_ref_frames"], 1);
    ASSERT_FALSE(slices.empty());
    int keySlices = 0;
    for (const auto &[type, qp] : slices) {
        if (type == 5) {
            ++keySlices;
            EXPECT_EQ(qp, 45);
        } else {
            EXPECT_EQ(type, 1);
            EXPECT_EQ(qp, 34);
        }
    }
    EXPECT_GE(keySlices, 2) << "the new-size and the key picture are IDR";
}

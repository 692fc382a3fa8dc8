// Content that scrolls or pans drives the neighbours' vectors, and with them
// the P_Skip vector, far past the picture's edge. Every such stream decodes
// in libavcodec to the encoder's own reconstruction, picture for picture,
// in each of the client's configurations with either entropy coder; and the
// encoder's predictions from a reference stay inside its padded planes,
// which a guard page after a plane shows.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "stream_makers.h"
#include "synthetic_frame.h"

namespace {

// Deterministic temporal noise, so that no picture is a plain copy.
inline int noiseAt(int t, int i, int j, int amplitude)
{
    uint32_t h = static_cast<uint32_t>(t) * 0x9E3779B1u ^ static_cast<uint32_t>(i) * 0x85EBCA77u ^
                 static_cast<uint32_t>(j) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<int>(h % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
}

// Flat colour bars (another order in the lower third), with a fine texture
// over them or without, at any position (u, v) of a picture w x h.
inline int barsAt(int u, int v, int w, int h, int plane, bool textured)
{
    static const int bars[3][7] = {
        {180, 168, 145, 133, 63, 51, 28}, {128, 44, 156, 72, 184, 100, 212}, {128, 142, 44, 58, 198, 212, 114}};
    int bar = ((u % w) + w) % w * 7 / w;
    if (((v % h) + h) % h > 2 * h / 3)
        bar = (3 * bar + 2) % 7;
    const int fine = textured ? ((u * 5 + v * 3) & 31) - 16 + ((u ^ v) & 8) : 0;
    return std::clamp(bars[plane][bar] + (plane == 0 ? fine : fine / 4), 16, 235);
}

// How the picture moves: a scroll wraps the bars around the picture (what
// ffmpeg's scroll filter does); a pan moves a window over endless bars.
enum class Motion { scroll, pan, lavfi };

struct Content {
    const char *name;
    int width, height;
    Motion motion;
    int vx, vy; // samples per picture
    int pictures;
    bool textured = true;
    int noise = 4;
    const char *filter = nullptr; // Motion::lavfi: the filters over smptehdbars
};

std::vector<uint8_t> makePicture(const Content &c, int t)
{
    std::vector<uint8_t> f = makeI420Frame(c.width, c.height);
    const int w = c.width, h = c.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto at = [&](int i, int j, int plane) {
        int u = i + c.vx * t, v = j + c.vy * t;
        if (c.motion == Motion::scroll) {
            u = ((u % w) + w) % w;
            v = ((v % h) + h) % h;
        }
        return barsAt(u, v, w, h, plane, c.textured);
    };
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            f[static_cast<size_t>(j) * w + i] =
                static_cast<uint8_t>(std::clamp(at(i, j, 0) + noiseAt(t, i, j, c.noise), 0, 255));
    for (int p = 1; p <= 2; ++p) {
        uint8_t *plane = f.data() + static_cast<size_t>(w) * h + static_cast<size_t>(p - 1) * cw * ch;
        for (int j = 0; j < ch; ++j)
            for (int i = 0; i < cw; ++i)
                plane[static_cast<size_t>(j) * cw + i] = static_cast<uint8_t>(at(2 * i, 2 * j, p));
    }
    return f;
}

// The pictures of a row: made here, or by lavfi's bars under the row's
// filters.
std::vector<std::vector<uint8_t>> generatePictures(const Content &c)
{
    std::vector<std::vector<uint8_t>> pictures;
    if (c.motion != Motion::lavfi) {
        for (int t = 0; t < c.pictures; ++t)
            pictures.push_back(makePicture(c, t));
        return pictures;
    }
    codec_streams::Pictures made = codec_streams::lavfiPictures(
        "smptehdbars=s=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":r=25," + c.filter, c.pictures);
    EXPECT_EQ(made.error, "");
    EXPECT_EQ(made.width, c.width);
    EXPECT_EQ(made.height, c.height);
    pictures = std::move(made.frames);
    EXPECT_EQ(pictures.size(), static_cast<size_t>(c.pictures));
    return pictures;
}

// Each row's pictures are made once for all its configurations.
const std::vector<std::vector<uint8_t>> &makePictures(const Content &c)
{
    static std::map<std::string, std::vector<std::vector<uint8_t>>> made;
    auto it = made.find(c.name);
    if (it == made.end())
        it = made.emplace(c.name, generatePictures(c)).first;
    return it->second;
}

const Content kContents[] = {
    {"Vga_scroll_right_down", 640, 480, Motion::scroll, 7, 2, 4},
    {"Vga_pan_left_flat", 640, 480, Motion::pan, -12, 0, 4, false, 8},
    {"Hd720_scroll_up_flat", 1280, 720, Motion::scroll, 0, -9, 3, false, 8},
    {"Hd720_pan_right_up", 1280, 720, Motion::pan, 21, -5, 3},
    // The stream this drift was first seen in: right-edge macroblocks whose
    // P_Skip vector points about 40 samples past the edge.
    {"Hd720_smpte_scroll_noise", 1280, 720, Motion::lavfi, 0, 0, 10, false, 0,
     "scroll=h=0.01:v=0.004,noise=alls=8:allf=t"},
    {"Hd1080_scroll_fast_right", 1920, 1080, Motion::scroll, 30, 8, 2},
    {"Mb21x13_scroll_left_down_flat", 336, 208, Motion::scroll, -17, 11, 10, false, 8},
    {"Mb13x9_pan_down", 208, 144, Motion::pan, 5, 19, 10},
};

struct Config {
    const char *name;
    int preset;
    int entropyMode;
};

const Config kConfigs[] = {
    {"CameraCavlc", TROV_ENC_CAMERA, 0}, {"CameraCabac", TROV_ENC_CAMERA, 1}, {"SipCavlc", TROV_ENC_SIP, 0},
    {"SipCabac", TROV_ENC_SIP, 1},       {"ShareCavlc", TROV_ENC_SHARE, 0},   {"ShareCabac", TROV_ENC_SHARE, 1},
};

class DriftTable : public ::testing::TestWithParam<std::tuple<Content, Config>> { };

TEST_P(DriftTable, LibavcodecDecodesTheReconstruction)
{
    const Content &c = std::get<0>(GetParam());
    const Config &cfg = std::get<1>(GetParam());
    TrovEncSettings s = trovEncPresetSettings(cfg.preset, c.width, c.height);
    s.entropyMode = cfg.entropyMode;
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    const size_t cap = static_cast<size_t>(c.width) * c.height * 3 + 65536;
    std::vector<uint8_t> out(cap);
    TestH264Decoder dec;
    std::vector<std::vector<uint8_t>> recons;
    const std::vector<std::vector<uint8_t>> &pictures = makePictures(c);
    for (size_t t = 0; t < pictures.size(); ++t) {
        const std::vector<uint8_t> &pic = pictures[t];
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        ASSERT_GE(trovEncodeFrame(enc, pic.data(), 28, 0, &intra, 0, 0, 0, 0, out.data(), cap, &sizes, &total, &recon),
                  0)
            << "picture " << t;
        recons.emplace_back(recon, recon + pic.size());
        dec.feed(out.data(), static_cast<size_t>(total));
    }
    trovEncDestroy(enc);
    dec.finish();
    expectDecodedAre(dec, recons);
}

INSTANTIATE_TEST_SUITE_P(ScrollAndPan, DriftTable,
                         ::testing::Combine(::testing::ValuesIn(kContents), ::testing::ValuesIn(kConfigs)),
                         [](const ::testing::TestParamInfo<DriftTable::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A padded plane of w x h samples in its own mapping with an inaccessible
// page right after its last padding row and another before its first page:
// a read past the padding on either side faults.
class GuardedPlane {
public:
    GuardedPlane(trovenc::Plane &plane, int w, int h)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const int stride = w + 2 * trovenc::kBorder;
        const size_t bytes = static_cast<size_t>(stride) * (h + 2 * trovenc::kBorder);
        const size_t dataPages = (bytes + page - 1) / page;
        size_ = (dataPages + 2) * page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            map_ = nullptr;
            return;
        }
        map_ = static_cast<uint8_t *>(m);
        mprotect(map_, page, PROT_NONE);
        mprotect(map_ + (dataPages + 1) * page, page, PROT_NONE);
        // The plane ends where the trailing guard page starts.
        uint8_t *base = map_ + (dataPages + 1) * page - bytes;
        plane.attach(base + static_cast<size_t>(trovenc::kBorder) * stride + trovenc::kBorder, stride, w, h);
    }
    ~GuardedPlane()
    {
        if (map_)
            munmap(map_, size_);
    }
    GuardedPlane(const GuardedPlane &) = delete;
    GuardedPlane &operator=(const GuardedPlane &) = delete;
    bool ok() const { return map_ != nullptr; }

private:
    uint8_t *map_ = nullptr;
    size_t size_ = 0;
};

void fillPlane(trovenc::Plane &p, int seed)
{
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            p.row(y)[x] = static_cast<uint8_t>((x * 7 + y * 13 + seed) & 0xFF);
    p.extendEdges();
}

// Vectors of every direction and size up to the largest a stream can code
// (and the largest a P_Skip can inherit), fetched at every macroblock on
// the picture's edge: none faults, and a block far beyond a corner is that
// corner's sample throughout, as a decoder's unbounded edge extension gives.
TEST(DriftGuard, PredictionsStayInsideThePaddedPlanes)
{
    const int w = 208, h = 144; // 13 x 9 macroblocks
    TrovEncSettings s = trovEncPresetSettings(TROV_ENC_CAMERA, w, h);
    TrovEncoderInstance *enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr);
    trovenc::Encoder &e = enc->e;

    trovenc::RefPicture ref;
    trovenc::Plane *planes[] = {&ref.luma, &ref.halfH, &ref.halfV, &ref.halfC, &ref.cb, &ref.cr};
    std::vector<std::unique_ptr<GuardedPlane>> guarded;
    for (int i = 0; i < 6; ++i) {
        const bool chroma = i >= 4;
        guarded.push_back(std::make_unique<GuardedPlane>(*planes[i], chroma ? w / 2 : w, chroma ? h / 2 : h));
        ASSERT_TRUE(guarded.back()->ok());
        fillPlane(*planes[i], i);
    }

    // The chroma prediction kernel reads the reference as a frame store of
    // the coding context's list.
    TrovPicture store;
    store.width = w;
    store.height = h;
    store.chromaWidth = w / 2;
    store.chromaHeight = h / 2;
    store.cbPlane = ref.cb.at;
    store.crPlane = ref.cr.at;
    store.chromaStride = ref.cb.stride;
    ASSERT_EQ(ref.cr.stride, ref.cb.stride);
    e.ctx->coding.refPictures[0] = &store;
    e.ctx->coding.refCount = 1;

    const int mbw = w / 16, mbh = h / 16;
    const int far[] = {-8191, -2048, -517, -130, -97, -33, -1, 0, 3, 35, 99, 131, 518, 2047, 8191};
    uint8_t luma[256], chroma[2][128];
    for (int my = 0; my < mbh; ++my)
        for (int mx = 0; mx < mbw; ++mx) {
            if (mx != 0 && my != 0 && mx != mbw - 1 && my != mbh - 1)
                continue;
            for (int vx : far)
                for (int vy : far) {
                    trovenc::predictLuma16x16(e, ref, 16 * mx, 16 * my, vx, vy, luma);
                    for (int q = 0; q < 4; ++q)
                        trovenc::predictLuma8x8(e, ref, 16 * mx, 16 * my, q, vx, vy, luma);
                    trovenc::predictChromaBlock(e, 0, 4 * mx, 4 * my, vx, vy, 8, 8, chroma[0], chroma[1]);
                    for (int q = 0; q < 4; ++q)
                        trovenc::predictChromaBlock(e, 0, 4 * mx + 2 * (q & 1), 4 * my + 2 * (q >> 1), vx, vy, 4, 4,
                                                    chroma[0], chroma[1]);
                }
        }

    // Whole-sample vectors far beyond each corner.
    const int corners[4][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
    for (const auto &k : corners) {
        const int vx = k[0] == 0 ? -4 * 2000 : 4 * 2000, vy = k[1] == 0 ? -4 * 1500 : 4 * 1500;
        const int mx = k[0] == 0 ? 0 : mbw - 1, my = k[1] == 0 ? 0 : mbh - 1;
        trovenc::predictLuma16x16(e, ref, 16 * mx, 16 * my, vx, vy, luma);
        const uint8_t edge = ref.luma.row(k[1])[k[0]];
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(luma[i], edge) << "corner " << k[0] << "," << k[1] << " sample " << i;
        trovenc::predictChromaBlock(e, 0, 4 * mx, 4 * my, vx, vy, 8, 8, chroma[0], chroma[1]);
        const uint8_t cedge = ref.cb.row(k[1] / 2)[k[0] / 2];
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(chroma[0][16 * (i / 8) + i % 8], cedge)
                << "chroma corner " << k[0] << "," << k[1] << " sample " << i;
    }
    trovEncDestroy(enc);
}

} // namespace

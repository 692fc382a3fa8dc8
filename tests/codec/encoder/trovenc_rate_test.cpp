// trovenc --kbps holds its bit rate second by second on hard content (a
// game of life from ffmpeg's lavfi, every cell an edge), easy content (a
// smooth zone plate whose rings move) at 640x480 and a slow pan over fine
// texture at 1280x720, from 256 to 2048 kbit/s and 25 pictures a second;
// each stream decodes in libavcodec to the reconstruction trovenc wrote. A
// pan over fine noise shows where raising the QP costs more bytes, not fewer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "stream_makers.h"
#include "test_folder_path.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const int kRate = 25, kSeconds = 4;
const int kPictures = kRate * kSeconds;

std::string tempPath(const std::string &name)
{
    return testsupport::testFilePath("trovenc_rate_" + std::to_string(getpid()) + "_" + name);
}

std::vector<uint8_t> readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

int shell(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// kPictures I420 pictures of a lavfi filter graph in a temporary file for
// trovenc (empty when lavfi fails, with the reason on stderr).
std::string lavfiFile(const std::string &name, const std::string &graph)
{
    const codec_streams::Pictures made = codec_streams::lavfiPictures(graph, kPictures);
    if (!made.error.empty() || made.frames.size() != static_cast<size_t>(kPictures)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), made.error.c_str());
        return std::string();
    }
    const std::string p = tempPath(name);
    std::ofstream out(p, std::ios::binary);
    for (const std::vector<uint8_t> &f : made.frames)
        out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
    return out ? p : std::string();
}

enum class Scene { Life, ZonePlate, Pan, NoisePan };

struct SceneSpec {
    const char *file;
    const char *graph;
    int width, height;
};

const SceneSpec kScenes[] = {
    // Hard: lavfi's game of life with fading dead cells in colour, from a
    // fixed seed so that every run codes the same pictures.
    {"life.yuv", "life=s=640x480:mold=10:r=25:ratio=0.1:seed=1:death_color=#C83232:life_color=#00ff00", 640, 480},
    // Easy: a zone plate centred in the picture whose rings drift outwards,
    // grey chroma, made by ffmpeg's geq filter (lavfi has no zone plate
    // source).
    {"zone.yuv", "nullsrc=s=640x480:r=25,format=gray,geq=lum=128+100*sin(((X-320)*(X-320)+(Y-240)*(Y-240))/3000+N*0.1)",
     640, 480},
    // A pan of one sample a picture across a still picture of the
    // Mandelbrot set's edge (fine detail beside flat areas), 1280x720.
    {"pan.yuv", "mandelbrot=s=1600x720:start_scale=0.3,loop=loop=-1:size=1:start=0,crop=1280:720:'n':0", 1280, 720},
    // A pan of one sample a picture over a still picture of fine noise,
    // 832x480: wide enough that the camera settings search whole samples
    // only, as they do at 1280x720, yet quick to code.
    {"noise.yuv",
     "color=c=gray:s=1000x480:r=25,noise=alls=60:allf=0,gblur=sigma=0.7,loop=loop=-1:size=1:start=0,"
     "crop=832:480:'n':0",
     832, 480},
};

const SceneSpec &sceneSpec(Scene scene) { return kScenes[static_cast<int>(scene)]; }

// The scene's pictures in a file, made on first use.
std::string sceneFile(Scene scene)
{
    static std::string paths[std::size(kScenes)];
    std::string &p = paths[static_cast<int>(scene)];
    if (p.empty())
        p = lavfiFile(sceneSpec(scene).file, sceneSpec(scene).graph);
    return p;
}

// The inputs are made once per run and are tens of megabytes each: they go
// when the run ends.
class RemoveInputs : public ::testing::Environment {
public:
    void TearDown() override
    {
        for (const SceneSpec &scene : kScenes)
            std::remove(tempPath(scene.file).c_str());
    }
};
::testing::Environment *const kRemoveInputs = ::testing::AddGlobalTestEnvironment(new RemoveInputs);

// The bytes of each picture of an Annex-B stream: a picture starts at a
// slice whose first macroblock is 0 and takes the parameter sets before it.
std::vector<size_t> pictureBytes(const std::vector<uint8_t> &s)
{
    std::vector<size_t> starts; // offsets of start codes
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<size_t> sizes;
    size_t pictureStart = 0;
    bool open = false, pendingHeaders = false;
    size_t headersStart = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t p = starts[k];
        while (s[p] == 0)
            ++p;
        const size_t header = p + 1;
        const int type = s[header] & 31;
        if (type == 1 || type == 5) {
            const bool firstMb = header + 1 < s.size() && (s[header + 1] & 0x80);
            if (firstMb) {
                const size_t begin = pendingHeaders ? headersStart : starts[k];
                if (open)
                    sizes.push_back(begin - pictureStart);
                pictureStart = begin;
                open = true;
            }
            pendingHeaders = false;
        } else if (!pendingHeaders) {
            pendingHeaders = true;
            headersStart = starts[k];
        }
    }
    if (open)
        sizes.push_back(s.size() - pictureStart);
    return sizes;
}

struct RateCase {
    const char *name;
    Scene scene;
    // The call's camera encoder codes every temporal layer at the QP the
    // rate control gives (offsets 0); otherwise the encoder's default
    // offsets (layer i at i + 3) apply.
    bool flatLayers;
    int kbps;
    // Bounds of each second's rate against the target after the first.
    double lo, hi;
    // The lower bound of the second and third seconds where it differs.
    double repayLo = 0.0;
    // Where one of the rate control's QP bounds (20 the lowest, 50 the
    // highest) stops the row: every P picture after the first second is
    // coded at it, each at its temporal layer's offset above it.
    int boundQp = 0;
    // Where the highest bound stops a row although a QP below it (this one)
    // codes the scene under the target: such a scene costs more at the
    // highest QPs than lower down, and libx264's rate control holds the
    // same target, so what stops the row is the rule, not the scene.
    int cheaperQp = 0;
};

// The QP of a picture at a bound: the temporal layers' offsets at the
// encoder's default (layer i at i + 3, the base at 0) over the camera's
// pattern of six pictures (layers 0, 2, 2, 1, 2, 2), or none; H.264's
// highest QP is 51.
int qpAtBound(const RateCase &c, int picture)
{
    static const int kOffset[6] = {0, 5, 5, 4, 5, 5};
    return std::min(51, c.boundQp + (c.flatLayers ? 0 : kOffset[picture % 6]));
}

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

class TrovencRate : public ::testing::TestWithParam<RateCase> { };

// Each second's rate against the target, from the bytes of each picture.
std::vector<double> secondRatios(const std::vector<size_t> &sizes, int kbps)
{
    std::vector<double> ratios;
    for (size_t sec = 0; (sec + 1) * kRate <= sizes.size(); ++sec) {
        size_t total = 0;
        for (size_t t = sec * kRate; t < (sec + 1) * kRate; ++t)
            total += sizes[t];
        ratios.push_back(total * 8.0 / 1000.0 / kbps);
    }
    return ratios;
}

// trovenc on the row's scene with the rate setting given (--kbps N or
// --qp N) and the row's layer offsets, into the stream (and the
// reconstruction when named); a failure carries trovenc's messages.
::testing::AssertionResult runTrovenc(const RateCase &c, const std::string &rate, const std::string &stream,
                                      const std::string &recon)
{
    const SceneSpec &in = sceneSpec(c.scene);
    const std::string log = tempPath(std::string(c.name) + ".log");
    const int rc = shell(std::string("'") + TROVENC_PATH + "' --size " + std::to_string(in.width) + "x" +
                         std::to_string(in.height) + " " + rate + (c.flatLayers ? " --layer-qp-offsets 0,0,0" : "") +
                         " '" + sceneFile(c.scene) + "' '" + stream + "'" +
                         (recon.empty() ? "" : " --recon '" + recon + "'") + " > '" + log + "' 2>&1");
    const std::vector<uint8_t> logText = readAll(log);
    std::remove(log.c_str());
    if (rc != 0)
        return ::testing::AssertionFailure()
               << "trovenc " << rate << ": " << std::string(logText.begin(), logText.end());
    return ::testing::AssertionSuccess();
}

TEST_P(TrovencRate, EachSecondNearTheTarget)
{
    const RateCase &c = GetParam();
    const SceneSpec &in = sceneSpec(c.scene);
    const std::string input = sceneFile(c.scene);
    ASSERT_FALSE(input.empty()) << "lavfi could not make the pictures";
    const size_t frameBytes = static_cast<size_t>(in.width) * in.height * 3 / 2;
    const std::string stream = tempPath(std::string(c.name) + ".h264");
    const std::string recon = tempPath(std::string(c.name) + ".yuv");
    ASSERT_TRUE(runTrovenc(c, "--kbps " + std::to_string(c.kbps), stream, recon));
    const std::vector<uint8_t> bytes = readAll(stream), reconBytes = readAll(recon);

    const std::vector<size_t> sizes = pictureBytes(bytes);
    ASSERT_EQ(sizes.size(), static_cast<size_t>(kPictures));
    // The first second carries the first intra picture, coded before any
    // size has been seen; the seconds after it must hold the rate.
    const std::vector<double> ratios = secondRatios(sizes, c.kbps);
    for (int sec = 1; sec < kSeconds; ++sec) {
        EXPECT_GE(ratios[sec], sec <= 2 && c.repayLo > 0.0 ? c.repayLo : c.lo) << "second " << sec + 1;
        EXPECT_LE(ratios[sec], c.hi) << "second " << sec + 1;
    }

    ASSERT_EQ(reconBytes.size(), frameBytes * kPictures);
    std::vector<std::vector<uint8_t>> recons;
    for (int t = 0; t < kPictures; ++t)
        recons.emplace_back(reconBytes.begin() + static_cast<long>(t * frameBytes),
                            reconBytes.begin() + static_cast<long>((t + 1) * frameBytes));
    // Hard pictures fill more than libavcodec's 32 slices of 960 bytes, and
    // it warns of that at every one of them.
    av_log_set_level(AV_LOG_ERROR);
    TestH264Decoder dec;
    dec.feed(bytes.data(), bytes.size());
    dec.finish();
    expectDecodedAre(dec, recons);
    if (c.boundQp > 0 && dec.pictures.size() == static_cast<size_t>(kPictures)) {
        for (int t = kRate; t < kPictures; ++t)
            EXPECT_EQ(dec.pictures[static_cast<size_t>(t)].qp, qpAtBound(c, t)) << "picture " << t;
    }
    for (const std::string &p : {stream, recon})
        std::remove(p.c_str());

    if (c.cheaperQp > 0) {
        ASSERT_TRUE(runTrovenc(c, "--qp " + std::to_string(c.cheaperQp), stream, std::string()));
        const std::vector<double> fixed = secondRatios(pictureBytes(readAll(stream)), c.kbps);
        std::remove(stream.c_str());
        ASSERT_EQ(fixed.size(), static_cast<size_t>(kSeconds));
        for (int sec = 1; sec < kSeconds; ++sec) {
            EXPECT_LT(fixed[sec], 1.0) << "QP " << c.cheaperQp << ", second " << sec + 1;
            EXPECT_LT(fixed[sec], ratios[sec]) << "QP " << c.cheaperQp << ", second " << sec + 1;
        }
        std::string why;
        const std::vector<uint8_t> x264 = codec_streams::x264FromLavfi(
            in.graph, kPictures, "-preset veryfast -tune zerolatency -b:v " + std::to_string(c.kbps) + "k", &why);
        ASSERT_TRUE(why.empty()) << why;
        const std::vector<double> peer = secondRatios(pictureBytes(x264), c.kbps);
        ASSERT_EQ(peer.size(), static_cast<size_t>(kSeconds));
        for (int sec = 1; sec < kSeconds; ++sec) {
            EXPECT_GE(peer[sec], 0.85) << "libx264, second " << sec + 1;
            EXPECT_LE(peer[sec], 1.15) << "libx264, second " << sec + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HardAndEasy, TrovencRate,
                         ::testing::Values(
                             // The game of life at 256 kbit/s needs more than the highest QP the
                             // rate control may choose (50): it codes at 50 throughout, 15 to 30
                             // per cent over the target.
                             RateCase{"Life256", Scene::Life, false, 256, 0.85, 1.35, 0.0, 50},
                             // Its first intra picture, coded at the start QP before any size is
                             // known (34 for budgets of 0.07 bits per pixel and more), is far over
                             // a frame's share: a second and a half of the budget at 512 kbit/s.
                             // The rate control answers no intra picture (it leaves the QP and
                             // the four-frame average alone), so the account of bytes over budget
                             // repays it in the next two seconds, which come to about four fifths
                             // of the target. It has to steer that hard: the four-frame rule
                             // lowers the QP by at most one a frame and raises it only past a
                             // fifth over, so a smaller shift of the target leaves the QP's cycle
                             // where it is and a periodic intra picture is never repaid. Where
                             // the second second lands turns on a threshold: a base-layer picture
                             // of the first second a few per cent larger puts the four-frame
                             // average past the fifth over, the QP of the next base-layer
                             // pictures rises by one to three and they come to half their size,
                             // so that second ranges from about 0.74 to 0.78 of the target (and
                             // the third takes up the difference) as the intra decisions move.
                             RateCase{"Life512", Scene::Life, false, 512, 0.85, 1.15, 0.72},
                             RateCase{"Life2048", Scene::Life, false, 2048, 0.85, 1.15, 0.75},
                             RateCase{"ZonePlate256", Scene::ZonePlate, false, 256, 0.85, 1.15},
                             // The zone plate at the lowest QP the rate control may choose (20)
                             // codes about 420 kbit/s (its upper temporal layers at the default
                             // offsets of 4 and 5 above it; with no offsets it would still code
                             // only 710): the large budgets are not spent.
                             RateCase{"ZonePlate1024", Scene::ZonePlate, false, 1024, 0.35, 1.15, 0.0, 20},
                             RateCase{"ZonePlate2048", Scene::ZonePlate, false, 2048, 0.18, 1.15, 0.0, 20},
                             // Coded as the call codes it, every layer at the rate control's QP,
                             // the zone plate still stops at QP 20: about 680 kbit/s.
                             RateCase{"ZonePlateFlat1024", Scene::ZonePlate, true, 1024, 0.55, 1.15, 0.0, 20},
                             RateCase{"ZonePlateFlat2048", Scene::ZonePlate, true, 2048, 0.27, 1.15, 0.0, 20},
                             // With the default offsets a temporal pattern's upper-layer pictures
                             // are a fraction of a picture's budget. The four-frame average falls
                             // under the target as soon as a base-layer picture has left it, the
                             // QP falls by one with each upper-layer picture, and the next
                             // base-layer picture, several QP lower, is many pictures' worth; the
                             // rule raises the QP only after it. On this pan at 512 kbit/s the
                             // second second comes to two thirds of the target after such
                             // pictures in the first. The call's camera encoder codes its layers
                             // alike (offsets 0), and there the pan holds every second.
                             RateCase{"PanFlat512", Scene::Pan, true, 512, 0.85, 1.15},
                             RateCase{"PanFlat1024", Scene::Pan, true, 1024, 0.85, 1.15},
                             // Fine noise panned is coded dearer at the highest QPs than lower
                             // down: a picture at a high QP keeps little of the noise, so each
                             // picture predicted from it codes the noise again. At fixed QPs
                             // the scene takes about 0.8 of 256 kbit/s at QP 36, 4.8 at 44 and
                             // 1.6 at 50 (libx264 at fixed QPs turns alike: about 250 kbit/s at
                             // 36, 390 at 44, 450 at 50; its own rate control holds the target
                             // by varying the QP within each picture about a mean near 51). The
                             // rate control raises the QP while the pictures are over the
                             // target and never lowers it while they are, so from its start
                             // QP of 43 it climbs to its highest, 50, and stays there, 35 to 75
                             // per cent over (the Intra 16x16 rule's choices in the P pictures
                             // cost more bits at that QP than the older choice did).
                             RateCase{"NoisePanFlat256", Scene::NoisePan, true, 256, 0.85, 1.8, 0.0, 50, 36}),
                         [](const ::testing::TestParamInfo<RateCase> &i) { return std::string(i.param.name); });

} // namespace

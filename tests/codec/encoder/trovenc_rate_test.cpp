// trovenc --kbps holds its bit rate second by second on hard content (a
// game of life from ffmpeg's lavfi, every cell an edge), easy content (a
// smooth zone plate whose rings move) at 640x480 and a slow pan over fine
// texture at 1280x720, from 256 to 2048 kbit/s and 25 pictures a second;
// each stream decodes in libavcodec to the reconstruction trovenc wrote.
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

extern "C" {
#include <libavutil/log.h>
}

namespace {

const int kRate = 25, kSeconds = 4;
const int kPictures = kRate * kSeconds;

std::string tempPath(const std::string& name)
{
    const char* d = std::getenv("KORVALIN_TEST_TMP");
    return std::string(d ? d : "/tmp") + "/trovenc_rate_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

int shell(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// kPictures I420 pictures of a lavfi filter graph in a temporary file for
// trovenc (empty when lavfi fails, with the reason on stderr).
std::string lavfiFile(const std::string& name, const std::string& graph)
{
    const codec_streams::Pictures made = codec_streams::lavfiPictures(graph, kPictures);
    if (!made.error.empty() || made.frames.size() != static_cast<size_t>(kPictures)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), made.error.c_str());
        return std::string();
    }
    const std::string p = tempPath(name);
    std::ofstream out(p, std::ios::binary);
    for (const std::vector<uint8_t>& f : made.frames)
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return out ? p : std::string();
}

// Hard: lavfi's game of life with fading dead cells in colour, from a fixed
// seed so that every run codes the same pictures.
std::string lifeFile()
{
    static const std::string path = lavfiFile(
        "life.yuv", "life=s=640x480:mold=10:r=25:ratio=0.1:seed=1:death_color=#C83232:life_color=#00ff00");
    return path;
}

// Easy: a zone plate centred in the picture whose rings drift outwards,
// grey chroma, made by ffmpeg's geq filter (lavfi has no zone plate source).
std::string zonePlateFile()
{
    static const std::string path =
        lavfiFile("zone.yuv", "nullsrc=s=640x480:r=25,format=gray,"
                              "geq=lum=128+100*sin(((X-320)*(X-320)+(Y-240)*(Y-240))/3000+N*0.1)");
    return path;
}

// A pan of one sample a picture across a still picture of the Mandelbrot
// set's edge (fine detail beside flat areas), 1280x720.
std::string panFile()
{
    static const std::string path =
        lavfiFile("pan.yuv", "mandelbrot=s=1600x720:start_scale=0.3,loop=loop=-1:size=1:start=0,crop=1280:720:'n':0");
    return path;
}

// The inputs are made once per run and are tens of megabytes each: they go
// when the run ends.
class RemoveInputs : public ::testing::Environment {
public:
    void TearDown() override
    {
        for (const char* name : {"life.yuv", "zone.yuv", "pan.yuv"})
            std::remove(tempPath(name).c_str());
    }
};
::testing::Environment* const kRemoveInputs = ::testing::AddGlobalTestEnvironment(new RemoveInputs);

// The bytes of each picture of an Annex-B stream: a picture starts at a
// slice whose first macroblock is 0 and takes the parameter sets before it.
std::vector<size_t> pictureBytes(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;  // offsets of start codes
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

enum class Scene { Life, ZonePlate, Pan };

struct RateCase {
    const char* name;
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
};

// The QP of a picture at a bound: the temporal layers' offsets at the
// encoder's default (layer i at i + 3, the base at 0) over the camera's
// pattern of six pictures (layers 0, 2, 2, 1, 2, 2), or none; H.264's
// highest QP is 51.
int qpAtBound(const RateCase& c, int picture)
{
    static const int kOffset[6] = {0, 5, 5, 4, 5, 5};
    return std::min(51, c.boundQp + (c.flatLayers ? 0 : kOffset[picture % 6]));
}

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class TrovencRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(TrovencRate, EachSecondNearTheTarget)
{
    const RateCase& c = GetParam();
    const std::string input =
        c.scene == Scene::Life ? lifeFile() : c.scene == Scene::ZonePlate ? zonePlateFile() : panFile();
    ASSERT_FALSE(input.empty()) << "lavfi could not make the pictures";
    const int w = c.scene == Scene::Pan ? 1280 : 640, h = c.scene == Scene::Pan ? 720 : 480;
    const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
    const std::string stream = tempPath(std::string(c.name) + ".h264");
    const std::string recon = tempPath(std::string(c.name) + ".yuv");
    const std::string log = tempPath(std::string(c.name) + ".log");
    const int rc = shell(std::string("'") + TROVENC_PATH + "' --size " + std::to_string(w) + "x" + std::to_string(h) +
                         " --kbps " + std::to_string(c.kbps) + (c.flatLayers ? " --layer-qp-offsets 0,0,0" : "") +
                         " '" + input + "' '" + stream + "' --recon '" + recon + "' > '" + log + "' 2>&1");
    const std::vector<uint8_t> logText = readAll(log);
    ASSERT_EQ(rc, 0) << std::string(logText.begin(), logText.end());
    const std::vector<uint8_t> bytes = readAll(stream), reconBytes = readAll(recon);

    const std::vector<size_t> sizes = pictureBytes(bytes);
    ASSERT_EQ(sizes.size(), static_cast<size_t>(kPictures));
    // The first second carries the first intra picture, coded before any
    // size has been seen; the seconds after it must hold the rate.
    for (int sec = 1; sec < kSeconds; ++sec) {
        size_t total = 0;
        for (int t = sec * kRate; t < (sec + 1) * kRate; ++t)
            total += sizes[static_cast<size_t>(t)];
        const double ratio = total * 8.0 / 1000.0 / c.kbps;
        EXPECT_GE(ratio, sec <= 2 && c.repayLo > 0.0 ? c.repayLo : c.lo) << "second " << sec + 1;
        EXPECT_LE(ratio, c.hi) << "second " << sec + 1;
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
    for (const std::string& p : {stream, recon, log})
        std::remove(p.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    HardAndEasy, TrovencRate,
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
        RateCase{"PanFlat1024", Scene::Pan, true, 1024, 0.85, 1.15}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

}  // namespace

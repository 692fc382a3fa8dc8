// trovenc --kbps holds its bit rate second by second on hard content (a
// game of life from ffmpeg's lavfi, every cell an edge) and easy content (a
// smooth zone plate whose rings move), from 256 to 2048 kbit/s at 640x480
// and 25 pictures a second; each stream decodes in libavcodec to the
// reconstruction trovenc wrote.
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

extern "C" {
#include <libavutil/log.h>
}

namespace {

const int kW = 640, kH = 480, kRate = 25, kSeconds = 4;
const int kPictures = kRate * kSeconds;
const size_t kFrameBytes = static_cast<size_t>(kW) * kH * 3 / 2;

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

// Hard: lavfi's game of life with fading dead cells in colour, from a fixed
// seed so that every run codes the same pictures.
std::string lifeFile()
{
    static const std::string path = [] {
        const std::string p = tempPath("life.yuv");
        const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i "
                                "'life=s=640x480:mold=10:r=25:ratio=0.1:seed=1:death_color=#C83232:life_color=#00ff00' "
                                "-frames:v " +
                                std::to_string(kPictures) + " -pix_fmt yuv420p -f rawvideo '" + p + "'";
        return shell(cmd) == 0 ? p : std::string();
    }();
    return path;
}

// Easy: a zone plate centred in the picture whose rings drift outwards,
// grey chroma, made by ffmpeg's geq filter (lavfi has no zone plate source).
std::string zonePlateFile()
{
    static const std::string path = [] {
        const std::string p = tempPath("zone.yuv");
        const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i "
                                "'nullsrc=s=640x480:r=25,format=gray,"
                                "geq=lum=128+100*sin(((X-320)*(X-320)+(Y-240)*(Y-240))/3000+N*0.1),"
                                "format=yuv420p' -frames:v " +
                                std::to_string(kPictures) + " -f rawvideo '" + p + "'";
        return shell(cmd) == 0 ? p : std::string();
    }();
    return path;
}

// The inputs are made once per run and are tens of megabytes each: they go
// when the run ends.
class RemoveInputs : public ::testing::Environment {
public:
    void TearDown() override
    {
        for (const char* name : {"life.yuv", "zone.yuv"})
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

struct RateCase {
    const char* name;
    bool hard;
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

// The temporal layers' QP offsets at the encoder's default (layer i at
// i + 3, the base at 0) over the camera's pattern of six pictures (layers
// 0, 2, 2, 1, 2, 2); H.264's highest QP is 51.
int qpAtBound(int bound, int picture)
{
    static const int kOffset[6] = {0, 5, 5, 4, 5, 5};
    return std::min(51, bound + kOffset[picture % 6]);
}

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class TrovencRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(TrovencRate, EachSecondNearTheTarget)
{
    const RateCase& c = GetParam();
    const std::string input = c.hard ? lifeFile() : zonePlateFile();
    ASSERT_FALSE(input.empty()) << "ffmpeg could not make the pictures";
    const std::string stream = tempPath(std::string(c.name) + ".h264");
    const std::string recon = tempPath(std::string(c.name) + ".yuv");
    const std::string log = tempPath(std::string(c.name) + ".log");
    const int rc = shell(std::string("'") + TROVENC_PATH + "' --size 640x480 --kbps " + std::to_string(c.kbps) + " '" +
                         input + "' '" + stream + "' --recon '" + recon + "' > '" + log + "' 2>&1");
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

    ASSERT_EQ(reconBytes.size(), kFrameBytes * kPictures);
    std::vector<std::vector<uint8_t>> recons;
    for (int t = 0; t < kPictures; ++t)
        recons.emplace_back(reconBytes.begin() + static_cast<long>(t * kFrameBytes),
                            reconBytes.begin() + static_cast<long>((t + 1) * kFrameBytes));
    // Hard pictures fill more than libavcodec's 32 slices of 960 bytes, and
    // it warns of that at every one of them.
    av_log_set_level(AV_LOG_ERROR);
    TestH264Decoder dec;
    dec.feed(bytes.data(), bytes.size());
    dec.finish();
    expectDecodedAre(dec, recons);
    if (c.boundQp > 0 && dec.pictures.size() == static_cast<size_t>(kPictures)) {
        for (int t = kRate; t < kPictures; ++t)
            EXPECT_EQ(dec.pictures[static_cast<size_t>(t)].qp, qpAtBound(c.boundQp, t)) << "picture " << t;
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
        RateCase{"Life256", true, 256, 0.85, 1.35, 0.0, 50},
        // Its first intra picture is far over a frame's share (a second and
        // a half of the budget at 512 kbit/s); the account of bytes over
        // budget repays it in the next two seconds, which come to about four
        // fifths of the target. It has to steer that hard: the four-frame
        // rule lowers the QP by at most one a frame and raises it only past
        // a fifth over, so a smaller shift of the target leaves the QP's
        // cycle where it is and a periodic intra picture is never repaid.
        RateCase{"Life512", true, 512, 0.85, 1.15, 0.75}, RateCase{"Life2048", true, 2048, 0.85, 1.15, 0.75},
        RateCase{"ZonePlate256", false, 256, 0.85, 1.15},
        // The zone plate at the lowest QP the rate control may choose (20)
        // codes about 420 kbit/s (its upper temporal layers at the default
        // offsets of 4 and 5 above it; with no offsets it would still code
        // only 710): the large budgets are not spent.
        RateCase{"ZonePlate1024", false, 1024, 0.35, 1.15, 0.0, 20},
        RateCase{"ZonePlate2048", false, 2048, 0.18, 1.15, 0.0, 20}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

}  // namespace

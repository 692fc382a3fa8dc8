// trovenc reaches every encoder setting from its command line: each stream
// it writes with one setting changed decodes in libavcodec to the
// reconstruction it wrote beside it, picture for picture; --help names every
// setting; and bad values end it with a message and a non-zero status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "stream_makers.h"
#include "synthetic_frame.h"
#include "test_folder_path.h"

namespace {

const int kW = 176, kH = 144, kPictures = 6;

std::string tempDir() { return testsupport::testFolderPath(); }

std::string tempPath(const std::string &name)
{
    return tempDir() + "/trovenc_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Moving content: a pattern that pans over a gradient.
const std::string &inputFile()
{
    static const std::string path = [] {
        const std::string p = tempPath("input.yuv");
        std::ofstream out(p, std::ios::binary);
        for (int t = 0; t < kPictures; ++t) {
            std::vector<uint8_t> f = makeI420Frame(kW, kH);
            for (int j = 0; j < kH; ++j)
                for (int i = 0; i < kW; ++i) {
                    const int u = i + 3 * t, v = j + t;
                    f[static_cast<size_t>(j) * kW + i] =
                        static_cast<uint8_t>(40 + (u + v) / 3 + ((u / 8 + v / 8) % 2) * 60 + ((u * 7 + v * 5) & 15));
                }
            fillMovingChroma(f, kW, kH, t);
            out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
        }
        return p;
    }();
    return path;
}

std::string writeText(const std::string &name, const std::string &text)
{
    const std::string path = tempPath(name);
    std::ofstream(path) << text;
    return path;
}

// Every list of the matrix file a ramp of its own.
std::string matrixFile()
{
    const char *names4[6] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                             "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV"};
    const char *names8[6] = {"INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
                             "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};
    std::string t;
    for (int i = 0; i < 12; ++i) {
        const int n = i < 6 ? 16 : 64;
        t += std::string(i < 6 ? names4[i] : names8[i - 6]) + " =";
        for (int k = 0; k < n; ++k)
            t += " " + std::to_string(12 + i + k % 7);
        t += "\n";
    }
    return writeText("matrix.cfg", t);
}

// Every offset list of both slice kinds at 600 of 2048.
std::string offsetFile()
{
    std::string t;
    for (const char *kind : {"INTRA", "INTERP"})
        for (const char *mb : {"INTRA", "INTER"}) {
            if (std::string(kind) == "INTRA" && std::string(mb) == "INTER")
                continue;
            for (const char *plane : {"LUMA", "CHROMAU", "CHROMAV"})
                for (int n : {16, 64}) {
                    t += std::string(mb) + (n == 16 ? "4X4_" : "8X8_") + plane + "_" + kind + " =";
                    for (int k = 0; k < n; ++k)
                        t += " 600";
                    t += "\n";
                }
        }
    return writeText("offsets.cfg", t);
}

int runTool(const char *tool, const std::string &args, std::string *output = nullptr)
{
    const std::string log = tempPath("log.txt");
    const std::string cmd = std::string("'") + tool + "' " + args + " > '" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    if (output) {
        const std::vector<uint8_t> text = readAll(log);
        output->assign(text.begin(), text.end());
    }
    std::remove(log.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int run(const std::string &args, std::string *output = nullptr) { return runTool(TROVENC_PATH, args, output); }

struct SettingCase {
    const char *name;
    std::string args;
    int pictures = kPictures; // what the stream holds (--frames)
};

void PrintTo(const SettingCase &c, std::ostream *os) { *os << c.name; }

class TrovencSetting : public ::testing::TestWithParam<SettingCase> { };

TEST_P(TrovencSetting, LibavcodecDecodesTheReconstruction)
{
    const std::string stream = tempPath(std::string(GetParam().name) + ".h264");
    const std::string recon = tempPath(std::string(GetParam().name) + ".yuv");
    std::string log;
    // A fixed QP unless the case asks for a rate.
    const bool rate = GetParam().args.find("--kbps") != std::string::npos;
    ASSERT_EQ(run("--size " + std::to_string(kW) + "x" + std::to_string(kH) + (rate ? " " : " --qp 28 ") +
                      GetParam().args + " '" + inputFile() + "' '" + stream + "' --recon '" + recon + "'",
                  &log),
              0)
        << log;
    const std::vector<uint8_t> bytes = readAll(stream), reconBytes = readAll(recon);
    const size_t frame = makeI420Frame(kW, kH).size();
    const int pictures = GetParam().pictures;
    ASSERT_EQ(reconBytes.size(), frame * pictures);
    std::vector<std::vector<uint8_t>> recons;
    for (int t = 0; t < pictures; ++t)
        recons.emplace_back(reconBytes.begin() + static_cast<long>(t * frame),
                            reconBytes.begin() + static_cast<long>((t + 1) * frame));
    TestH264Decoder dec;
    dec.feed(bytes.data(), bytes.size());
    dec.finish();
    expectDecodedAre(dec, recons);
    std::remove(stream.c_str());
    std::remove(recon.c_str());
}

// One case per setting trovenc takes (the help test holds this table to
// the tool's --help).
const std::vector<SettingCase> &settingCases()
{
    static const std::vector<SettingCase> cases = {
        SettingCase{"EntropyCavlc", "--entropy cavlc"}, SettingCase{"EntropyCabac", "--entropy cabac"},
        SettingCase{"Transform8x8Intra", "--transform8x8 intra"},
        SettingCase{"Transform8x8Inter", "--transform8x8 inter --entropy cavlc"},
        SettingCase{"Transform8x8Both", "--transform8x8 both --entropy cabac"},
        SettingCase{"QMatrix", "--transform8x8 both --qmatrix '" + matrixFile() + "'"},
        // Unsignalled lists take the decoder's fall-back rule:
        // Cb intra and Cr inter 4x4 from the list before them,
        // the intra 8x8 luma list the default one.
        SettingCase{"QMatrixSomeLists",
                    "--transform8x8 both --qmatrix-lists 101110010000 --qmatrix '" + matrixFile() + "'"},
        SettingCase{"QMatrixNoLists", "--qmatrix '" + matrixFile() + "' --qmatrix-lists 000000000000"},
        SettingCase{"QOffset", "--transform8x8 both --qoffset '" + offsetFile() + "'"},
        SettingCase{"Layers", "--layers 2 --layer-ratios 1,1"},
        SettingCase{"LayerQpOffsets", "--layers 3 --layer-qp-offsets 0,3,6"},
        SettingCase{"FirstNonRefLayer", "--layers 3 --first-nonref-layer 2"},
        SettingCase{"Refs", "--config sip --refs 3"}, SettingCase{"IdrMode", "--idr-mode 3"},
        SettingCase{"IntraPeriod", "--config sip --intra-period 2"}, SettingCase{"SlicesSingle", "--slices single"},
        SettingCase{"SlicesMbs", "--slices mbs:7"}, SettingCase{"SlicesBytes", "--slices bytes:200"},
        SettingCase{"IntraRefresh", "--intra-refresh 4"}, SettingCase{"SkipRefresh", "--config share --skip-refresh 3"},
        SettingCase{"MotionZero", "--motion-method 0"},
        SettingCase{"Motion16x16", "--motion-method 1 --refs 2 --config sip"},
        SettingCase{"Motion8x8", "--motion-method 2"}, SettingCase{"MotionNone", "--motion-method 3"},
        SettingCase{"SearchRounds", "--search-rounds 2"}, SettingCase{"WholeSample", "--subpel 0"},
        SettingCase{"StaticThreshold", "--static-threshold 1 --max-qp-lowering 6"},
        SettingCase{"UnconstrainedIntra", "--constrained-intra 0"}, SettingCase{"NoIntraInP", "--intra-in-p 0"},
        SettingCase{"DeblockOff", "--deblock 1"}, SettingCase{"DeblockInSlices", "--deblock 2 --slices mbs:20"},
        SettingCase{"IntraThreshold", "--intra-threshold 2000"},
        // Key-picture requests inside the camera's layer
        // pattern, and in a one-layer stream.
        SettingCase{"ForceIntra", "--force-intra 4,2"},
        SettingCase{"ForceIntraSip", "--config sip --refs 2 --force-intra 3"}, SettingCase{"Kbps", "--kbps 300"},
        SettingCase{"Frames", "--frames 3", 3}};
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachSetting, TrovencSetting, ::testing::ValuesIn(settingCases()),
                         [](const auto &i) { return std::string(i.param.name); });

// trovdec reads trovenc's output, bare Annex-B or packed NAL lists, back to
// the reconstruction trovenc wrote, byte for byte.
struct RoundTripCase {
    const char *name;
    std::string encodeArgs;
    std::string decodeArgs;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class TrovdecRoundTrip : public ::testing::TestWithParam<RoundTripCase> { };

TEST_P(TrovdecRoundTrip, DecodesToTheReconstruction)
{
    const RoundTripCase &c = GetParam();
    const std::string stream = tempPath(std::string(c.name) + ".bin");
    const std::string recon = tempPath(std::string(c.name) + "_recon.yuv");
    const std::string decoded = tempPath(std::string(c.name) + "_dec.yuv");
    std::string log;
    ASSERT_EQ(run("--size " + std::to_string(kW) + "x" + std::to_string(kH) + " --qp 30 " + c.encodeArgs + " '" +
                      inputFile() + "' '" + stream + "' --recon '" + recon + "'",
                  &log),
              0)
        << log;
    ASSERT_EQ(runTool(TROVDEC_PATH, c.decodeArgs + " '" + stream + "' '" + decoded + "'", &log), 0) << log;
    const std::vector<uint8_t> want = readAll(recon), got = readAll(decoded);
    ASSERT_EQ(want.size(), makeI420Frame(kW, kH).size() * kPictures);
    EXPECT_TRUE(got == want) << "trovdec's pictures differ from the reconstruction";
    for (const std::string &f : {stream, recon, decoded})
        std::remove(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    EachInput, TrovdecRoundTrip,
    ::testing::Values(RoundTripCase{"AnnexB", "", ""}, RoundTripCase{"NalList", "--nal-list", "--nal-list"},
                      RoundTripCase{"NalListCavlcMbSlices", "--nal-list --entropy cavlc --slices mbs:5", "--nal-list"},
                      RoundTripCase{"NalListLayers", "--nal-list --config sip --layers 3", "--nal-list"}),
    [](const auto &i) { return std::string(i.param.name); });

// A packed list cut inside its last picture: trovdec writes the pictures
// before it and ends with a message and an error.
TEST(TrovdecNalList, ACutListEndsWithAnErrorAfterTheWholePictures)
{
    const std::string stream = tempPath("cut.bin"), decoded = tempPath("cut_dec.yuv");
    std::string log;
    ASSERT_EQ(run("--size " + std::to_string(kW) + "x" + std::to_string(kH) + " --qp 30 --nal-list --frames 2 '" +
                      inputFile() + "' '" + stream + "'",
                  &log),
              0)
        << log;
    std::vector<uint8_t> bytes = readAll(stream);
    ASSERT_GT(bytes.size(), 10u);
    bytes.resize(bytes.size() - 10);
    std::ofstream(stream, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_NE(runTool(TROVDEC_PATH, "--nal-list '" + stream + "' '" + decoded + "'", &log), 0);
    EXPECT_NE(log.find("trovdec: the NAL list at byte"), std::string::npos) << log;
    EXPECT_EQ(readAll(decoded).size(), makeI420Frame(kW, kH).size());
    std::remove(stream.c_str());
    std::remove(decoded.c_str());
}

// 4:4:4 pictures (--yuv444): trovdec decodes every stream to the
// reconstruction trovenc wrote beside it, byte for byte. libavcodec is no
// judge here: it reads the later edition's 4:4:4 syntax, not the one these
// streams use. Lavfi scenes that move, I and P pictures, several QPs and
// the encoder's tools; the reconstruction keeps to the source, so that the
// chroma the two sides agree on is the picture's.
struct Yuv444Case {
    const char *name;
    const char *graph;
    int width, height;
    std::string args;
    double minChromaPsnr; // of the reconstruction against the source
};

void PrintTo(const Yuv444Case &c, std::ostream *os) { *os << c.name; }

class Trovenc444 : public ::testing::TestWithParam<Yuv444Case> { };

// PSNR of plane bytes [from, to) of two pictures.
double planePsnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t from, size_t to)
{
    double sse = 0;
    for (size_t i = from; i < to; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sse += d * d;
    }
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(to - from) / sse);
}

constexpr int k444Pictures = 8;

TEST_P(Trovenc444, TrovdecDecodesTheReconstruction)
{
    const Yuv444Case &c = GetParam();
    const codec_streams::Pictures source = codec_streams::lavfiPictures(c.graph, k444Pictures, true);
    ASSERT_TRUE(source.error.empty()) << source.error;
    ASSERT_EQ(source.width, c.width);
    const std::string input = tempPath(std::string(c.name) + "_444.yuv");
    {
        std::ofstream out(input, std::ios::binary);
        for (const auto &f : source.frames)
            out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    const std::string stream = tempPath(std::string(c.name) + "_444.h264");
    const std::string recon = tempPath(std::string(c.name) + "_444_recon.yuv");
    const std::string decoded = tempPath(std::string(c.name) + "_444_dec.yuv");
    std::string log;
    ASSERT_EQ(run("--size " + std::to_string(c.width) + "x" + std::to_string(c.height) + " --yuv444 " + c.args + " '" +
                      input + "' '" + stream + "' --recon '" + recon + "'",
                  &log),
              0)
        << log;
    ASSERT_EQ(runTool(TROVDEC_PATH, "'" + stream + "' '" + decoded + "'", &log), 0) << log;
    const std::vector<uint8_t> want = readAll(recon), got = readAll(decoded);
    const size_t luma = static_cast<size_t>(c.width) * c.height, frame = 3 * luma;
    ASSERT_EQ(want.size(), frame * k444Pictures);
    EXPECT_TRUE(got == want) << "trovdec's pictures differ from the reconstruction";
    for (int t = 0; t < k444Pictures; ++t) {
        const std::vector<uint8_t> r(want.begin() + static_cast<long>(t * frame),
                                     want.begin() + static_cast<long>((t + 1) * frame));
        for (int p = 1; p < 3; ++p)
            EXPECT_GT(planePsnr(r, source.frames[t], p * luma, (p + 1) * luma), c.minChromaPsnr)
                << "picture " << t << " plane " << p;
    }
    // The stream is the 4:4:4 profile's: profile_idc 144 in the SPS.
    const std::vector<uint8_t> bytes = readAll(stream);
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(bytes[4] & 0x1f, 7);
    EXPECT_EQ(bytes[5], 144);
    // libavcodec codes 4:4:4 residuals in a later syntax than this one, so
    // it cannot decode the pictures; it must still read the whole SPS.
    EXPECT_EQ("High 4:4:4", codec_streams::libavProfileName(bytes));
    for (const std::string &f : {input, stream, recon, decoded})
        std::remove(f.c_str());
}

const char *const kScroll444 = "testsrc2=s=176x144:r=25,scroll=h=0.01:v=0.004";
const char *const kNoisyBars444 = "smptehdbars=s=200x120:r=25,scroll=h=0.02:v=0.01,noise=alls=8:allf=t";

const std::vector<Yuv444Case> &yuv444Cases()
{
    static const std::vector<Yuv444Case> cases = {
        {"SipQp22", kScroll444, 176, 144, "--config sip --qp 22", 38},
        {"SipQp40", kScroll444, 176, 144, "--config sip --qp 40", 26},
        {"CameraCavlc", kScroll444, 176, 144, "--config camera --entropy cavlc --qp 30", 32},
        {"ShareCavlc", kNoisyBars444, 200, 120, "--config share --entropy cavlc --qp 34", 28},
        {"OddMbCount", kNoisyBars444, 200, 120, "--config sip --qp 28", 30},
        {"IntraRefresh", kNoisyBars444, 200, 120, "--config sip --intra-refresh 4 --qp 28", 30},
        {"Transform8x8", kScroll444, 176, 144, "--config sip --transform8x8 both --qp 26", 34},
        {"Motion8x8", kNoisyBars444, 200, 120, "--config sip --motion-method 2 --qp 26", 30},
        {"StaticRefinement", kScroll444, 176, 144, "--config sip --static-threshold 1 --skip-refresh 2 --qp 30", 32},
        {"ForceIntra", kScroll444, 176, 144, "--config sip --force-intra 3,5 --qp 30", 32}};
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachSetting, Trovenc444, ::testing::ValuesIn(yuv444Cases()),
                         [](const auto &i) { return std::string(i.param.name); });

// The option names in a text: every "--" followed by lower-case letters,
// digits and dashes.
std::set<std::string> optionNames(const std::string &text)
{
    std::set<std::string> names;
    const std::regex option("--[a-z0-9][a-z0-9-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

// --help names every option the tool's command line reads (each is spelled
// in its source), the tool takes each one it names, and each setting it
// names is encoded by a case of the tables above, whose stream libavcodec
// (trovdec for 4:4:4) decodes to the reconstruction.
TEST(TrovencHelp, NamesEverySetting)
{
    std::string help;
    ASSERT_EQ(run("--help", &help), 0);
    const std::set<std::string> named = optionNames(help);
    std::ifstream sourceFile(TROVENC_SOURCE);
    ASSERT_TRUE(sourceFile) << TROVENC_SOURCE;
    const std::string source{std::istreambuf_iterator<char>(sourceFile), {}};
    std::set<std::string> read;
    // The source's option names are the string literals that start with
    // "--".
    const std::regex literal("\"(--[a-z0-9][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), literal); it != std::sregex_iterator(); ++it)
        read.insert((*it)[1].str());
    ASSERT_GT(read.size(), 20u) << "the source's options were not found";
    for (const std::string &name : read)
        EXPECT_TRUE(named.count(name)) << name << " is read by trovenc but --help leaves it out";

    // Options every run of the table gives, --help, and the packed NAL
    // list, which no outside decoder reads (trovdec reads it back in
    // TrovdecRoundTrip).
    const std::set<std::string> everyRun = {"--size", "--qp", "--recon", "--help", "--nal-list"};
    std::string tableArgs;
    for (const SettingCase &c : settingCases())
        tableArgs += " " + c.args;
    for (const Yuv444Case &c : yuv444Cases())
        tableArgs += " --yuv444 " + c.args;
    const std::set<std::string> encoded = optionNames(tableArgs);
    for (const std::string &name : named) {
        if (!everyRun.count(name)) {
            EXPECT_TRUE(encoded.count(name)) << name << ": no case encodes with this setting";
        }
        // Named but not taken: the tool calls it unknown.
        std::string log;
        run(name + " 1", &log);
        EXPECT_EQ(log.find("unknown option"), std::string::npos) << name << ": " << log;
    }
}

TEST(TrovencBadInput, EndsWithAMessageAndAnError)
{
    const std::string out = tempPath("bad.h264");
    const std::string base = "--size 176x144 ";
    const std::string files = " '" + inputFile() + "' '" + out + "'";
    for (const std::string &args :
         {base + "--entropy huffman" + files, base + "--transform8x8 sometimes" + files, base + "--refs 0" + files,
          base + "--layers 9" + files, base + "--slices mbs:0" + files, base + "--slices pieces" + files,
          base + "--force-intra 1,-2" + files, base + "--layer-qp-offsets 1,x" + files,
          base + "--qmatrix /nonexistent/matrix.cfg" + files, base + "--qmatrix-lists 111111111111" + files,
          base + "--qmatrix '" + matrixFile() + "' --qmatrix-lists 1111" + files,
          base + "--qmatrix '" + matrixFile() + "' --qmatrix-lists 11111111111x" + files, base + "--deblock" + files,
          base + "--no-such-setting 1" + files,
          // 4:4:4 is coded with CAVLC alone: the camera configuration's
          // CABAC, or CABAC asked for, is refused.
          base + "--yuv444" + files, base + "--yuv444 --config sip --entropy cabac" + files}) {
        std::string log;
        EXPECT_NE(run(args, &log), 0) << args;
        EXPECT_NE(log.find("trovenc"), std::string::npos) << args << ": " << log;
    }
    std::remove(out.c_str());
}

} // namespace

// Settings of the encoder handle as the client makes them: the layer QP
// offsets act from the next picture; a setter the parameter sets fix refuses
// once a picture is out; scaling matrices (the standard's default lists, a
// matrix file, a file with values out of range) go into the SPS and into
// the quantisers, so libavcodec decodes every such stream to the encoder's
// own reconstruction, in CAVLC and CABAC, with and without the 8x8 transform;
// the rounding offsets of an offset file reach the quantisers of the slice
// kind they name, and a file the encoder refuses leaves the built-in ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "decode_helper.h"
#include "encoder_state.h"
#include "ffmpeg_trace.h"
#include "synthetic_frame.h"
#include "trov.h"
#include "test_folder_path.h"

namespace {

std::vector<uint8_t> movingFrame(int w, int h, int t)
{
    std::vector<uint8_t> f = makeI420Frame(w, h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int u = i + 3 * t, v = j + t;
            const int s =
                128 + static_cast<int>(60 * std::sin(u * 0.11) * std::cos(v * 0.07)) + ((u * 5 + v * 11) % 23);
            f[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(std::min(255, std::max(0, s)));
        }
    fillMovingChroma(f, w, h, t);
    return f;
}

struct Frame {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> recon;
};

// An encoder made through the public call, as the client makes it.
class HandleEncoder {
public:
    HandleEncoder(int w, int h, const TrovEncoderParams &params, int levels, int motionMethod = 4) : w_(w), h_(h)
    {
        const int ratios[2] = {1, 2};
        handle_ =
            trovEncoderCreate(w, h, 1, 1, motionMethod, 16, 5, 9, 0, &params, 0, 1, 1, 0, levels, ratios, -1, 12, 0);
    }
    ~HandleEncoder() { trovEncoderDestroy(handle_); }
    TrovHandle get() const { return handle_; }

    bool encode(int t, int qp, Frame *out)
    {
        const std::vector<uint8_t> pic = movingFrame(w_, h_, t);
        std::vector<uint8_t> buffer(static_cast<size_t>(w_) * h_ * 3 + 65536);
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        if (trovEncoderEncode(handle_, pic.data(), qp, 0, &intra, 0, 0, 0, 0, buffer.data(), buffer.size(), &sizes,
                              &total, &recon) < 0)
            return false;
        out->bytes.assign(buffer.begin(), buffer.begin() + total);
        out->recon.assign(recon, recon + pic.size());
        return true;
    }

private:
    int w_, h_;
    TrovHandle handle_ = nullptr;
};

TrovEncoderParams paramsOf(int entropy, bool transform8x8, const std::string &matrixFile = std::string())
{
    TrovEncoderParams p;
    std::memset(&p, 0, sizeof p);
    p.entropyMode = entropy;
    p.transform8x8Intra = transform8x8 ? 1 : 0;
    p.transform8x8Inter = transform8x8 ? 1 : 0;
    if (!matrixFile.empty()) {
        p.scalingMatrices = 1;
        for (int &f : p.scalingListFlags)
            f = 1;
        std::snprintf(p.qmatrixFile, sizeof p.qmatrixFile, "%s", matrixFile.c_str());
    }
    return p;
}

std::string tempPath(const std::string &name) { return testsupport::testFilePath(name); }

std::string writeFile(const std::string &name, const std::string &text)
{
    const std::string path = tempPath(name);
    std::ofstream(path) << text;
    return path;
}

void expectDecodesToReconstruction(const std::vector<Frame> &frames, int w, int h)
{
    TestH264Decoder dec;
    for (const Frame &f : frames)
        dec.feed(f.bytes.data(), f.bytes.size());
    dec.finish();
    EXPECT_EQ(dec.errors, 0);
    ASSERT_EQ(dec.pictures.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(dec.pictures[i].width, w);
        ASSERT_EQ(dec.pictures[i].height, h);
        EXPECT_EQ(md5Of(dec.pictures[i].planes.data(), dec.pictures[i].planes.size()),
                  md5Of(frames[i].recon.data(), frames[i].recon.size()))
            << "frame " << i;
    }
}

std::vector<uint8_t> joined(const std::vector<Frame> &frames)
{
    std::vector<uint8_t> all;
    for (const Frame &f : frames)
        all.insert(all.end(), f.bytes.begin(), f.bytes.end());
    return all;
}

// Slice QPs of a stream, one per picture (every picture is one slice here).
std::vector<int> sliceQps(const std::vector<Frame> &frames)
{
    const std::vector<uint8_t> all = joined(frames);
    const std::vector<TracedUnit> sets = traceParameterSets(all);
    const std::vector<TracedUnit> slices = traceSliceHeaders(all);
    std::vector<int> qps;
    if (sets.size() < 2)
        return qps;
    const int initQp = 26 + static_cast<int>(sets[1].get("pic_init_qp_minus26"));
    for (const TracedUnit &s : slices)
        qps.push_back(initQp + static_cast<int>(s.get("slice_qp_delta")));
    return qps;
}

// ---- layer QP offsets --------------------------------------------------------

TEST(EncoderLayerQpOffsets, SetAfterCreationActFromTheNextPicture)
{
    // The camera pattern: layers 0, 2, 2, 1, 2, 2. Six pictures with the
    // default offsets, then {0, 0, 0}, then {0, 5, 5}.
    HandleEncoder enc(176, 144, paramsOf(1, false), 3);
    ASSERT_NE(enc.get(), nullptr);
    std::vector<Frame> frames;
    const int qp = 30;
    for (int t = 0; t < 18; ++t) {
        if (t == 6) {
            const int flat[3] = {0, 0, 0};
            trovEncoderSetLayerQpOffsets(enc.get(), flat);
        }
        if (t == 12) {
            const int camera[3] = {0, 5, 5};
            trovEncoderSetLayerQpOffsets(enc.get(), camera);
        }
        Frame f;
        ASSERT_TRUE(enc.encode(t, qp, &f)) << t;
        frames.push_back(std::move(f));
    }
    const std::vector<int> qps = sliceQps(frames);
    ASSERT_EQ(qps.size(), frames.size());
    const int layer[6] = {0, 2, 2, 1, 2, 2};
    const int defaults[3] = {0, 4, 5}, camera[3] = {0, 5, 5};
    for (int t = 0; t < 18; ++t) {
        const int want = t < 6 ? qp + defaults[layer[t % 6]] : t < 12 ? qp : qp + camera[layer[t % 6]];
        EXPECT_EQ(qps[t], want) << "picture " << t;
    }
    expectDecodesToReconstruction(frames, 176, 144);
}

// ---- setters fixed by the parameter sets ---------------------------------------

TEST(EncoderSetters, EightByEightToolsRefuseOnceAPictureIsOut)
{
    HandleEncoder enc(64, 48, paramsOf(1, false), 1);
    ASSERT_NE(enc.get(), nullptr);
    auto *inst = static_cast<TrovEncoderInstance *>(enc.get()->context->encoderState);
    EXPECT_EQ(trovEncSetTools8x8(inst, 1, 1, 1), 0);
    Frame f;
    ASSERT_TRUE(enc.encode(0, 28, &f));
    EXPECT_EQ(trovEncSetTools8x8(inst, 0, 0, 0), -1);
    // The parameter sets the handle hands out still name the 8x8 transform
    // the first picture was coded with.
    std::vector<uint8_t> sets(256);
    const long n = trovEncoderWriteParameterSets(enc.get(), sets.data(), sets.size());
    ASSERT_GT(n, 0);
    sets.resize(static_cast<size_t>(n));
    const std::vector<TracedUnit> traced = traceParameterSets(sets);
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[1].get("transform_8x8_mode_flag"), 1);
}

// ---- scaling matrices -----------------------------------------------------------

// A matrix file in the configuration format: every list a ramp of its own,
// separated by blanks and commas, with comments; one list holds a weight of
// 2, whose factor does not fit the quantiser's 16 bits.
std::string customMatrixText()
{
    const char *names4[6] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                             "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV"};
    const char *names8[6] = {"INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
                             "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};
    std::string t = "# custom weights\n";
    for (int i = 0; i < 6; ++i) {
        t += std::string(names4[i]) + " =";
        for (int k = 0; k < 16; ++k)
            t += (k % 2 ? ", " : " ") + std::to_string(i == 3 && k == 0 ? 2 : 8 + 3 * i + 2 * (k / 4 + k % 4));
        t += "\n";
    }
    for (int i = 0; i < 6; ++i) {
        t += std::string(names8[i]) + " =";
        for (int k = 0; k < 64; ++k)
            t += " " + std::to_string(10 + 2 * i + (k / 8 + k % 8) * 3);
        t += "  # list " + std::to_string(i) + "\n";
    }
    return t;
}

struct MatrixCase {
    const char *name;
    int entropy;
    bool transform8x8;
    int matrix; // 0 the standard's defaults (file without lists), 1 custom, 2 out of range
};

class EncoderScalingMatrices : public ::testing::TestWithParam<MatrixCase> { };

TEST_P(EncoderScalingMatrices, StreamDecodesToTheReconstruction)
{
    const MatrixCase &c = GetParam();
    std::string text;
    if (c.matrix == 0)
        text = "# every list marked as used falls back to the default\n";
    else if (c.matrix == 1)
        text = customMatrixText();
    else
        text = "INTRA4X4_LUMA = 0 16 16 16 16 16 16 16 16 16 16 16 16 16 16 256\n";
    const std::string path = writeFile(std::string(c.name) + ".cfg", text);
    const int w = 176, h = 144;
    HandleEncoder enc(w, h, paramsOf(c.entropy, c.transform8x8, path), 1, 2);
    ASSERT_NE(enc.get(), nullptr);
    HandleEncoder flat(w, h, paramsOf(c.entropy, c.transform8x8), 1, 2);
    ASSERT_NE(flat.get(), nullptr);
    std::vector<Frame> frames, flatFrames;
    for (int t = 0; t < 6; ++t) {
        // Low QPs (levels far from zero, the rounded shifts below QP 24) and
        // high ones.
        const int qp = t < 3 ? 12 : 34;
        Frame f, g;
        ASSERT_TRUE(enc.encode(t, qp, &f));
        ASSERT_TRUE(flat.encode(t, qp, &g));
        frames.push_back(std::move(f));
        flatFrames.push_back(std::move(g));
    }
    // The SPS carries the matrices...
    const std::vector<TracedUnit> sets = traceParameterSets(joined(frames));
    ASSERT_GE(sets.size(), 2u);
    EXPECT_EQ(sets[0].get("seq_scaling_matrix_present_flag"), 1);
    EXPECT_EQ(sets[0].get("profile_idc"), 100);
    // ...the quantisers weigh with them (the stream is not the flat one)...
    EXPECT_NE(joined(frames), joined(flatFrames));
    // ...and a decoder that reads them rebuilds exactly what the encoder did.
    expectDecodesToReconstruction(frames, w, h);

    // The parameter sets the handle hands out are the ones in the stream.
    std::vector<uint8_t> handed(1024);
    const long n = trovEncoderWriteParameterSets(enc.get(), handed.data(), handed.size());
    ASSERT_GT(n, 0);
    handed.resize(static_cast<size_t>(n));
    const std::vector<TracedUnit> handedSets = traceParameterSets(handed);
    ASSERT_EQ(handedSets.size(), 2u);
    EXPECT_EQ(handedSets[0].values, sets[0].values);
}

const MatrixCase kMatrixCases[] = {
    {"defaults_cavlc_4x4", 0, false, 0}, {"defaults_cabac_4x4", 1, false, 0}, {"defaults_cavlc_8x8", 0, true, 0},
    {"defaults_cabac_8x8", 1, true, 0},  {"custom_cavlc_8x8", 0, true, 1},    {"custom_cabac_8x8", 1, true, 1},
    {"custom_cabac_4x4", 1, false, 1},   {"out_of_range_cavlc", 0, false, 2},
};

INSTANTIATE_TEST_SUITE_P(Lists, EncoderScalingMatrices, ::testing::ValuesIn(kMatrixCases),
                         [](const ::testing::TestParamInfo<MatrixCase> &i) { return std::string(i.param.name); });

TEST(EncoderScalingMatricesFile, MissingFileFallsBackToTheDefaultLists)
{
    HandleEncoder enc(64, 48, paramsOf(0, false, tempPath("no-such-matrix-file.cfg")), 1);
    ASSERT_NE(enc.get(), nullptr);
    std::vector<Frame> frames(2);
    ASSERT_TRUE(enc.encode(0, 20, &frames[0]));
    ASSERT_TRUE(enc.encode(1, 20, &frames[1]));
    expectDecodesToReconstruction(frames, 64, 48);
}

// ---- rounding offsets ----------------------------------------------------------

TrovEncoderParams offsetParamsOf(int entropy, bool transform8x8, const std::string &offsetFile)
{
    TrovEncoderParams p = paramsOf(entropy, transform8x8);
    p.useOffsetFile = 1;
    std::snprintf(p.qoffsetFile, sizeof p.qoffsetFile, "%s", offsetFile.c_str());
    return p;
}

// An offset file giving every list of the slice kinds named (any of "INTRA",
// "INTERP") the value v; other lists keep the built-in offsets.
std::string offsetText(int v, const std::vector<std::string> &kinds)
{
    static const char *planes4[3] = {"LUMA", "CHROMAU", "CHROMAV"};
    std::string t = "# rounding offsets in 1/2048 of a step\n";
    for (const std::string &kind : kinds)
        for (const char *mb : {"INTRA", "INTER"}) {
            if (kind == "INTRA" && std::string(mb) == "INTER")
                continue; // no inter macroblocks in I slices
            for (const char *plane : planes4) {
                t += std::string(mb) + "4X4_" + plane + "_" + kind + " =";
                for (int k = 0; k < 16; ++k)
                    t += " " + std::to_string(v);
                t += "\n";
                t += std::string(mb) + "8X8_" + plane + "_" + kind + " =";
                for (int k = 0; k < 64; ++k)
                    t += (k % 2 ? ", " : " ") + std::to_string(v);
                t += "\n";
            }
        }
    return t;
}

struct OffsetRun {
    std::vector<Frame> frames;
    size_t bytes = 0;
    double lumaSse = 0; // reconstruction against the source
};

// Six pictures (an I picture, then P pictures with intra macroblocks
// allowed) at QP 28.
OffsetRun encodeWithOffsets(const TrovEncoderParams &params)
{
    const int w = 176, h = 144;
    OffsetRun run;
    HandleEncoder enc(w, h, params, 1, 2);
    EXPECT_NE(enc.get(), nullptr);
    if (!enc.get())
        return run;
    for (int t = 0; t < 6; ++t) {
        Frame f;
        EXPECT_TRUE(enc.encode(t, 28, &f));
        const std::vector<uint8_t> src = movingFrame(w, h, t);
        for (int i = 0; i < w * h; ++i) {
            const double d = static_cast<int>(src[i]) - static_cast<int>(f.recon[i]);
            run.lumaSse += d * d;
        }
        run.bytes += f.bytes.size();
        run.frames.push_back(std::move(f));
    }
    return run;
}

struct OffsetCase {
    const char *name;
    int entropy;
    bool transform8x8;
};

class EncoderQuantOffsets : public ::testing::TestWithParam<OffsetCase> { };

TEST_P(EncoderQuantOffsets, FileOffsetsRoundAsTheyAskAndDecode)
{
    const OffsetCase &c = GetParam();
    const std::string name(c.name);
    const auto file = [&](const std::string &tag, const std::string &text) {
        return offsetParamsOf(c.entropy, c.transform8x8, writeFile(name + "_" + tag + ".cfg", text));
    };
    const OffsetRun builtIn = encodeWithOffsets(file("builtin", "# the built-in offsets\n"));
    const OffsetRun zero = encodeWithOffsets(file("zero", offsetText(0, {"INTRA", "INTERP"})));
    const OffsetRun half = encodeWithOffsets(file("half", offsetText(1024, {"INTRA", "INTERP"})));
    const OffsetRun pOnly = encodeWithOffsets(file("ponly", offsetText(1024, {"INTERP"})));
    for (const OffsetRun *r : {&builtIn, &zero, &half, &pOnly})
        expectDecodesToReconstruction(r->frames, 176, 144);
    ASSERT_EQ(pOnly.frames.size(), 6u);

    // Truncation (offset 0) codes fewer levels than the built-in thirds and
    // sixths, rounding to the nearest level (1024) more, and the nearer
    // rounding rebuilds the pictures closer to the source.
    EXPECT_LT(zero.bytes, builtIn.bytes);
    EXPECT_LT(builtIn.bytes, half.bytes);
    EXPECT_LT(half.lumaSse, zero.lumaSse);

    // Lists of P slices leave the I picture alone and change the P pictures.
    EXPECT_EQ(pOnly.frames[0].bytes, builtIn.frames[0].bytes);
    size_t pBytes = 0, builtInPBytes = 0;
    for (size_t i = 1; i < 6; ++i) {
        pBytes += pOnly.frames[i].bytes.size();
        builtInPBytes += builtIn.frames[i].bytes.size();
    }
    EXPECT_GT(pBytes, builtInPBytes);
}

const OffsetCase kOffsetCases[] = {
    {"cavlc_4x4", 0, false},
    {"cabac_4x4", 1, false},
    {"cavlc_8x8", 0, true},
    {"cabac_8x8", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Files, EncoderQuantOffsets, ::testing::ValuesIn(kOffsetCases),
                         [](const ::testing::TestParamInfo<OffsetCase> &i) { return std::string(i.param.name); });

TEST(EncoderQuantOffsetsFile, RefusedFileKeepsTheBuiltInRounding)
{
    // Without a usable file the encoder rounds by thirds and sixths of a
    // step: a missing file, a matrix name, a negative offset and one of a
    // whole step all leave the stream as it is without any file.
    const OffsetRun none = encodeWithOffsets(paramsOf(0, false));
    std::string sixteenOf2048 = "INTRA4X4_LUMA_INTRA =";
    std::string sixteenNegative = "INTER4X4_LUMA_INTERP =";
    for (int k = 0; k < 16; ++k) {
        sixteenOf2048 += " 2048";
        sixteenNegative += k == 3 ? " -5" : " 300";
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"matrix_name", "INTRA4X4_LUMA = 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
        {"negative", sixteenNegative + "\n"},
        {"whole_step", sixteenOf2048 + "\n"},
    };
    std::vector<TrovEncoderParams> params = {offsetParamsOf(0, false, tempPath("no-such-offset-file.cfg"))};
    for (const auto &r : refused)
        params.push_back(offsetParamsOf(0, false, writeFile("refused_" + r.first + ".cfg", r.second)));
    for (size_t i = 0; i < params.size(); ++i) {
        const OffsetRun run = encodeWithOffsets(params[i]);
        EXPECT_EQ(joined(run.frames), joined(none.frames)) << "case " << i;
    }
}

} // namespace

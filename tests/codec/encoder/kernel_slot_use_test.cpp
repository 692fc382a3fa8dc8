// Which product function reads each kernel slot of the encoder's and the
// decoder's tables. Recording trampolines take the place of an instance's
// kernels: every slot keeps its kernel behind a trampoline that counts the
// call and notes the function it was called from. The encoder codes real
// streams in several configurations (both entropy coders, the 8x8 tools,
// sub-sample search, intra refresh) and the decoder decodes each of them,
// and the test prints, per slot, the functions that read it, and fails on a
// filled slot that no product function read, and on a slot of the table's
// own layout that the set-up leaves empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec_context.h"
#include "encoder_state.h"
#include "frame_enc.h"
#include "kernel_table.h"
#include "synthetic_frame.h"
#include "trov.h"

// The sanitizer runtime names the function of a code address; without it the
// address is noted as it is.
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out, size_t size) __attribute__((weak));

namespace {

// Encoder slots at 0 .., the encoder's indexed slots at 100 + slot, the
// decoder's slots at 200 ...
constexpr int kSlotIds = 220;

struct SlotRecord {
    const char *name = nullptr;
    void *kernel = nullptr; // the instance's own kernel behind the trampoline
    bool filled = false; // a kernel was in the slot in some run
    long long calls = 0;
    std::set<void *> callers;
};
SlotRecord gSlots[kSlotIds];

template<typename Fn> struct Trampoline;

template<typename R, typename... A> struct Trampoline<R (*)(A...)> {
    template<int Id> static R call(A... a)
    {
        SlotRecord &s = gSlots[Id];
        ++s.calls;
        if (s.callers.size() < 8)
            s.callers.insert(__builtin_return_address(0));
        return reinterpret_cast<R (*)(A...)>(s.kernel)(a...);
    }
};

// Puts slot Id's trampoline in front of the kernel the slot holds. A slot
// that holds its trampoline already is left as it is, so that this can be
// repeated after the instance has chosen its kernels again.
template<int Id, typename Fn> void record(Fn &slot, const char *name)
{
    SlotRecord &s = gSlots[Id];
    s.name = name;
    const Fn trampoline = &Trampoline<Fn>::template call<Id>;
    if (!slot || slot == trampoline)
        return;
    s.kernel = reinterpret_cast<void *>(slot);
    s.filled = true;
    slot = trampoline;
}

// The slots the block groups of the CAVLC writer set before they write
// (the block writer calls whatever they hold), by the names of those that
// some run saw rewritten by the product in place of their trampolines.
std::set<std::string> gRewritten;
template<int Id, typename Fn> void noteRewritten(Fn slot)
{
    if (gSlots[Id].filled && slot != &Trampoline<Fn>::template call<Id>)
        gRewritten.insert(gSlots[Id].name);
}

void clearCounts()
{
    for (SlotRecord &s : gSlots) {
        s.calls = 0;
        s.callers.clear();
    }
}

// Indexed slot `Slot` read as a pointer of type Fn.
template<int Slot, typename Fn>
void recordIndexed(TrovKernelTable &kt, Fn TrovKernelSlotEntry::*member, const char *name)
{
    record<100 + Slot>(kt.slots[Slot].*member, name);
}

// Puts the recording trampolines into an encoder's table. The slot names are
// the table's own.
void installRecordingTable(TrovKernelTable &kt)
{
    record<0>(kt.forwardTransform16x16, "forwardTransform16x16");
    record<1>(kt.forwardTransformChroma, "forwardTransformChroma");
    record<2>(kt.chromaDcTransform, "chromaDcTransform");
    record<3>(kt.quantDequantNoOffset16, "quantDequantNoOffset16");
    record<4>(kt.quantDequant16, "quantDequant16");
    record<5>(kt.quantDequant4Blocks, "quantDequant4Blocks");
    record<6>(kt.quantDequant4BlocksNoOffset, "quantDequant4BlocksNoOffset");
    record<7>(kt.quantizeDc, "quantizeDc");
    record<8>(kt.quantize4x4, "quantize4x4");
    record<9>(kt.inverseTransform16x16, "inverseTransform16x16");
    record<10>(kt.inverseTransformChroma, "inverseTransformChroma");
    record<11>(kt.fetchLumaRef, "fetchLumaRef");
    record<12>(kt.fetchLumaCopy, "fetchLumaCopy");
    record<13>(kt.copyMb16x16, "copyMb16x16");
    record<14>(kt.copyBlock8x8, "copyBlock8x8");
    record<15>(kt.copyChromaBlock, "copyChromaBlock");
    record<16>(kt.subtract4x4ToBytes, "subtract4x4ToBytes");
    record<17>(kt.transformQuantDequant4x4, "transformQuantDequant4x4");
    record<18>(kt.inverseTransform4x4Add, "inverseTransform4x4Add");
    record<19>(kt.inverseTransform8x8Add, "inverseTransform8x8Add");
    record<20>(kt.intra4x4Candidates, "intra4x4Candidates");
    record<21>(kt.intra16x16Candidates, "intra16x16Candidates");
    record<22>(kt.sumSquares4x4, "sumSquares4x4");
    record<23>(kt.chromaSsd, "chromaSsd");
    record<27>(kt.sad4x4Blocks16x16, "sad4x4Blocks16x16");
    record<28>(kt.qpelSatd16x16, "qpelSatd16x16");
    record<29>(kt.qpelSatd8x8, "qpelSatd8x8");
    record<30>(kt.sad16x16Refs, "sad16x16Refs");
    record<31>(kt.sad8x8Refs, "sad8x8Refs");
    record<36>(kt.quantDequantAc16, "quantDequantAc16");
    using E = TrovKernelSlotEntry;
    // The arrays by block kind, every kind.
    recordIndexed<1>(kt, &E::metric, "sad[1]");
    recordIndexed<2>(kt, &E::metric, "sad[2]");
    recordIndexed<3>(kt, &E::metric, "sad[3]");
    recordIndexed<4>(kt, &E::metric, "sad[4]");
    recordIndexed<5>(kt, &E::metric, "sad[5]");
    recordIndexed<6>(kt, &E::metric, "sad[6]");
    recordIndexed<7>(kt, &E::metric, "sad[7]");
    recordIndexed<9>(kt, &E::metric, "ssd[1]");
    recordIndexed<10>(kt, &E::metric, "ssd[2]");
    recordIndexed<11>(kt, &E::metric, "ssd[3]");
    recordIndexed<12>(kt, &E::metric, "ssd[4]");
    recordIndexed<13>(kt, &E::metric, "ssd[5]");
    recordIndexed<14>(kt, &E::metric, "ssd[6]");
    recordIndexed<15>(kt, &E::metric, "ssd[7]");
    recordIndexed<17>(kt, &E::metric, "satd[1]");
    recordIndexed<18>(kt, &E::metric, "satd[2]");
    recordIndexed<19>(kt, &E::metric, "satd[3]");
    recordIndexed<20>(kt, &E::metric, "satd[4]");
    recordIndexed<21>(kt, &E::metric, "satd[5]");
    recordIndexed<22>(kt, &E::metric, "satd[6]");
    recordIndexed<23>(kt, &E::metric, "satd[7]");
    recordIndexed<25>(kt, &E::metric, "meCost[1]");
    recordIndexed<26>(kt, &E::metric, "meCost[2]");
    recordIndexed<27>(kt, &E::metric, "meCost[3]");
    recordIndexed<28>(kt, &E::metric, "meCost[4]");
    recordIndexed<29>(kt, &E::metric, "meCost[5]");
    recordIndexed<30>(kt, &E::metric, "meCost[6]");
    recordIndexed<31>(kt, &E::metric, "meCost[7]");
    recordIndexed<32>(kt, &E::metric, "satd8x8Pred");
    recordIndexed<33>(kt, &E::intra16x16Cost, "intra16x16Cost");
    recordIndexed<34>(kt, &E::sum16, "hadamard4x4");
    recordIndexed<35>(kt, &E::sum16, "sumAbs4x4");
    recordIndexed<37>(kt, &E::residual16, "residual16[1]");
    recordIndexed<38>(kt, &E::residual16, "residual16[2]");
    recordIndexed<39>(kt, &E::residual16, "residual16[3]");
    recordIndexed<40>(kt, &E::residual16, "residual16[4]");
    recordIndexed<41>(kt, &E::residual16, "residual16[5]");
    recordIndexed<42>(kt, &E::residual16, "residual16[6]");
    recordIndexed<43>(kt, &E::residual16, "residual16[7]");
    recordIndexed<45>(kt, &E::residual32, "residual32[1]");
    recordIndexed<46>(kt, &E::residual32, "residual32[2]");
    recordIndexed<47>(kt, &E::residual32, "residual32[3]");
    recordIndexed<48>(kt, &E::residual32, "residual32[4]");
    recordIndexed<49>(kt, &E::residual32, "residual32[5]");
    recordIndexed<50>(kt, &E::residual32, "residual32[6]");
    recordIndexed<51>(kt, &E::residual32, "residual32[7]");
    recordIndexed<53>(kt, &E::writeCoeffToken, "writeChromaDcCoeffToken");
    recordIndexed<54>(kt, &E::writeTotalZeros, "writeChromaDcTotalZeros");
    recordIndexed<55>(kt, &E::writeCoeffToken, "writeCoeffToken");
    recordIndexed<56>(kt, &E::writeTotalZeros, "writeTotalZeros");
    recordIndexed<57>(kt, &E::predictTotalCoeffChroma, "predictTotalCoeffChroma");
    recordIndexed<58>(kt, &E::predictChromaEnc, "predictChromaEnc");
    recordIndexed<60>(kt, &E::copyFromMbBuffer, "copyFromMbBuffer");
    recordIndexed<61>(kt, &E::codeChroma, "codeChroma");
    recordIndexed<63>(kt, &E::transformQuantLuma16x16, "transformQuantLuma16x16");
    recordIndexed<64>(kt, &E::lumaHalfHorz, "lumaHalfHorz");
    recordIndexed<65>(kt, &E::lumaHalfVert, "lumaHalfVert");
    recordIndexed<66>(kt, &E::lumaCentre, "lumaCentre");
}

// The same for a decoder: its table's slots and the kernels its coding
// context holds. The decoder chooses these kernels again at every picture
// (by the picture's format), so this is repeated before every unit.
void installDecoderRecording(TrovKernelTable &kt, TrovCodingContext &cc)
{
    record<200>(kt.slots[TROV_SLOT_PREDICT_CHROMA_DEC].predictChromaDec, "decoder predictChromaDec");
    record<201>(kt.intra4x4Predict, "decoder intra4x4Predict");
    record<202>(kt.inverseTransform8x8Add, "decoder inverseTransform8x8Add");
    record<203>(cc.inverseTransform4x4Dec, "decoder inverseTransform4x4Dec");
    record<204>(cc.inverseTransformDc4x4Dec, "decoder inverseTransformDc4x4Dec");
    record<205>(cc.dcOnlyAdd8x8Dec, "decoder dcOnlyAdd8x8Dec");
}

// Adds the names of an array's slots by block kind, kinds 1 to 7.
void addKinds(std::set<std::string> &names, const char *array)
{
    for (int k = 1; k <= 7; ++k)
        names.insert(std::string(array) + "[" + std::to_string(k) + "]");
}

std::string functionAt(void *pc)
{
    char text[256] = {};
    if (__sanitizer_symbolize_pc) {
        // The return address is one past the call.
        __sanitizer_symbolize_pc(static_cast<char *>(pc) - 1, "%f", text, sizeof text);
        return text;
    }
    std::snprintf(text, sizeof text, "%p", pc);
    return text;
}

// Luma of picture t: a textured pattern panning two samples right and one
// down a picture, with a block that changes every picture (intra candidates
// in P pictures) and flat areas at the top and the bottom (P_Skip, and
// Intra 16x16 without AC levels in a slice after the first).
std::vector<uint8_t> makePicture(int w, int h, int t)
{
    std::vector<uint8_t> f = makeI420Frame(w, h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            int v;
            if (j < h / 4 || j >= h - 16)
                v = 90;
            else if (i > w / 2 && i < w / 2 + 32 && j > h / 2 && j < h / 2 + 32)
                v = ((i * 7 + j * 13 + t * 91) * 2654435761u >> 24) & 255;
            else
                v = 128 + static_cast<int>(60 * std::sin((i - 2 * t) * 0.21) * std::cos((j - t) * 0.17)) +
                    (((i - 2 * t) ^ (j - t)) & 15);
            f[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    fillMovingChroma(f, w, h, t);
    return f;
}

struct Config {
    const char *name;
    int preset;
    int entropyMode;
    bool tools8x8;
    int intraRefreshRate;
};

// Codes the configuration's stream through the recording table; returns its
// NAL units, each with its start code.
std::vector<std::vector<uint8_t>> codeStream(const Config &c)
{
    std::vector<std::vector<uint8_t>> units;
    const int w = 176, h = 144;
    TrovEncSettings s = trovEncPresetSettings(c.preset, w, h);
    s.entropyMode = c.entropyMode;
    s.intraRefreshRate = c.intraRefreshRate;
    TrovEncoderInstance *enc = trovEncCreate(s);
    EXPECT_NE(enc, nullptr) << c.name;
    if (!enc)
        return units;
    if (c.tools8x8) {
        EXPECT_EQ(trovEncSetTools8x8(enc, 1, 1, 1), 0) << c.name;
    }
    // The slots are read through the context's table from the first
    // picture on; the recording table takes their place before it. Slices
    // of at most 400 bytes give the decoder several slices a picture, which
    // it decodes through its recording.
    TrovKernelTable saved = enc->e.ctx->kernels;
    installRecordingTable(enc->e.ctx->kernels);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 65536);
    for (int t = 0; t < 8; ++t) {
        const std::vector<uint8_t> pic = makePicture(w, h, t);
        for (int qp : {24, 36}) {
            const int *sizes = nullptr;
            int total = 0, intra = 0;
            const uint8_t *recon = nullptr;
            EXPECT_GE(trovEncodeFrame(enc, pic.data(), qp, t == 4 && qp == 36, &intra, 2, 400, 0, 0, out.data(),
                                      out.size(), &sizes, &total, &recon),
                      0)
                << c.name << " picture " << t;
            size_t at = 0;
            for (int k = 0; sizes && sizes[k] > 0 && at + sizes[k] <= static_cast<size_t>(total); at += sizes[k++])
                units.emplace_back(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + sizes[k]));
        }
    }
    noteRewritten<155>(enc->e.ctx->kernels.writeCoeffToken());
    noteRewritten<156>(enc->e.ctx->kernels.writeTotalZeros());
    enc->e.ctx->kernels = saved;
    trovEncDestroy(enc);
    return units;
}

// Decodes the units one by one as trovdec does, the recording put in place
// again before each (the decoder chooses its kernels at every picture), so
// that every slice after a picture's first is decoded through the
// trampolines.
void decodeStream(const Config &c, const std::vector<std::vector<uint8_t>> &units)
{
    TrovHandle dec = trovDecoderCreate(0);
    ASSERT_NE(dec, nullptr) << c.name;
    TrovContext &ctx = *dec->context;
    int pictures = 0;
    const uint8_t *picture = nullptr;
    int width = 0, height = 0, format = 0, sliceType = 0;
    for (const std::vector<uint8_t> &u : units) {
        const int type = u[4] & 31;
        installDecoderRecording(ctx.kernels, ctx.coding);
        int status = trovDecoderDecode(dec, u.data(), static_cast<int>(u.size()), &picture, &width, &height, &format,
                                       &sliceType);
        if (status == TROV_DECODE_PICTURE) {
            ++pictures;
            // A slice that opens the next picture is held back: again.
            if (type == 1 || type == 5) {
                installDecoderRecording(ctx.kernels, ctx.coding);
                status = trovDecoderDecode(dec, u.data(), static_cast<int>(u.size()), &picture, &width, &height,
                                           &format, &sliceType);
            }
        }
        EXPECT_NE(status, TROV_DECODE_ERROR) << c.name << ": unit of type " << type;
    }
    pictures +=
        trovDecoderDecode(dec, nullptr, 0, &picture, &width, &height, &format, &sliceType) == TROV_DECODE_PICTURE;
    EXPECT_EQ(pictures, 16) << c.name;
    trovDecoderDestroy(dec);
}

} // namespace

TEST(KernelSlotUse, EveryFilledSlotIsReadByAProductFunction)
{
    // The per-slot tallies add up over every configuration.
    std::map<std::string, long long> calls;
    std::map<std::string, std::set<std::string>> readers;
    std::set<std::string> filled;
    const Config configs[] = {
        {"camera CAVLC", TROV_ENC_CAMERA, 0, false, 0},
        {"camera CABAC 8x8", TROV_ENC_CAMERA, 1, true, 0},
        {"sip CAVLC 8x8 refresh", TROV_ENC_SIP, 0, true, 4},
        {"share", TROV_ENC_SHARE, 0, false, 0},
    };
    for (const Config &c : configs) {
        clearCounts();
        const std::vector<std::vector<uint8_t>> units = codeStream(c);
        ASSERT_FALSE(units.empty()) << c.name;
        decodeStream(c, units);
        for (const SlotRecord &s : gSlots) {
            if (!s.name)
                continue;
            calls[s.name] += s.calls;
            if (s.filled)
                filled.insert(s.name);
            for (void *pc : s.callers)
                readers[s.name].insert(functionAt(pc));
        }
    }
    for (const auto &[name, n] : calls) {
        std::string who;
        for (const std::string &f : readers[name])
            who += (who.empty() ? "" : ", ") + f;
        std::printf("%-34s %10lld  %s\n", name.c_str(), n,
                    !filled.count(name) ? "(empty)"
                    : who.empty()       ? "(no reader)"
                                        : who.c_str());
    }

    // Slots the set-up fills that no stage of the codec reads: kept for
    // their kernels' other callers and for checkasm.
    std::set<std::string> readByNoStage = {
        "quantDequantNoOffset16", "quantDequant4Blocks", "quantDequant4BlocksNoOffset", "transformQuantDequant4x4",
        "sumSquares4x4", "chromaSsd",
        // The motion search reads the SATD kernels through their meCost
        // copies, and it searches 16x16 and 8x8 blocks alone; the residuals
        // are taken of whole macroblocks, 4x4 blocks and (32-bit, for the
        // 8x8 transform) 8x8 blocks.
        "meCost[2]", "meCost[3]", "meCost[5]", "meCost[6]", "meCost[7]", "sad[2]", "sad[3]", "sad[5]", "sad[6]",
        "sad[7]", "residual16[2]", "residual16[3]", "residual16[4]", "residual16[5]", "residual16[6]", "residual32[1]",
        "residual32[2]", "residual32[3]", "residual32[5]", "residual32[6]", "residual32[7]"};
    addKinds(readByNoStage, "satd");
    // The sums of squares serve no decision.
    addKinds(readByNoStage, "ssd");
    // Slots whose step the encoder still takes with other kernels: each
    // entry leaves this list when its path reads it, and the test holds the
    // list to what the run saw.
    const std::set<std::string> notYetRead = {};
    // Every slot of the table's own layout, which the set-up must fill and a
    // product function (or, for the lists above, checkasm) must read.
    std::set<std::string> layoutSlots = {"forwardTransform16x16",
                                         "forwardTransformChroma",
                                         "chromaDcTransform",
                                         "quantDequantNoOffset16",
                                         "quantDequant16",
                                         "quantDequant4Blocks",
                                         "quantDequant4BlocksNoOffset",
                                         "quantizeDc",
                                         "quantize4x4",
                                         "inverseTransform16x16",
                                         "inverseTransformChroma",
                                         "fetchLumaRef",
                                         "fetchLumaCopy",
                                         "copyMb16x16",
                                         "copyBlock8x8",
                                         "copyChromaBlock",
                                         "subtract4x4ToBytes",
                                         "transformQuantDequant4x4",
                                         "inverseTransform4x4Add",
                                         "intra4x4Candidates",
                                         "intra16x16Candidates",
                                         "sumSquares4x4",
                                         "chromaSsd",
                                         "satd8x8Pred",
                                         "intra16x16Cost",
                                         "hadamard4x4",
                                         "sumAbs4x4",
                                         "writeChromaDcCoeffToken",
                                         "writeChromaDcTotalZeros",
                                         "writeCoeffToken",
                                         "writeTotalZeros",
                                         "predictTotalCoeffChroma",
                                         "predictChromaEnc",
                                         "copyFromMbBuffer",
                                         "codeChroma",
                                         "transformQuantLuma16x16",
                                         "lumaHalfHorz",
                                         "lumaHalfVert",
                                         "lumaCentre",
                                         "decoder predictChromaDec"};
    for (const char *array : {"sad", "ssd", "satd", "meCost", "residual16", "residual32"})
        addKinds(layoutSlots, array);
    // Layout slots the set-up does not fill yet. Each entry leaves this list
    // when the set-up fills its slot, and the test holds the list to what
    // the run saw.
    const std::set<std::string> notYetFilled = {};
    // The CAVLC block groups put their writers into these two slots before
    // they write, over whatever the slot held: the block writer's reads go
    // to the kernels they put there (the chroma DC slots' trampolines among
    // them), so a run shows its use of them by having rewritten them.
    const std::set<std::string> setByTheBlockGroups = {"writeCoeffToken", "writeTotalZeros"};
    for (const std::string &name : setByTheBlockGroups)
        EXPECT_TRUE(gRewritten.count(name)) << name << ": no block group of the CAVLC writer set this slot";
    for (const std::string &name : filled) {
        if (setByTheBlockGroups.count(name))
            continue;
        if (readByNoStage.count(name) || notYetRead.count(name)) {
            EXPECT_EQ(calls[name], 0) << name << " is read now (by " << *readers[name].begin()
                                      << "): take it off the lists of unread slots";
            continue;
        }
        EXPECT_GT(calls[name], 0) << name << ": no product function read this slot";
    }
    for (const std::string &name : layoutSlots) {
        EXPECT_TRUE(calls.count(name)) << name << " is not recorded";
        if (notYetFilled.count(name))
            EXPECT_FALSE(filled.count(name)) << name << " is filled now: take it off the list of unfilled slots";
        else
            EXPECT_TRUE(filled.count(name)) << name << ": the set-up leaves this slot empty";
    }
    for (const std::set<std::string> *list : {static_cast<const std::set<std::string> *>(&readByNoStage), &notYetRead})
        for (const std::string &name : *list)
            EXPECT_TRUE(filled.count(name)) << name << " is not a filled slot";
}

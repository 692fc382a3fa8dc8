// Which product function reads each kernel slot of the encoder's table. A
// recording table is put in place of an encoder's own once it is made: every
// slot keeps its kernel behind a trampoline that counts the call and notes
// the function it was called from. The encoder then codes real streams in
// several configurations (both entropy coders, the 8x8 tools, sub-sample
// search, intra refresh), and the test prints, per slot, the functions that
// read it, and fails on a slot the encoder is meant to read that no coding
// path called.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "frame_enc.h"
#include "kernel_table.h"
#include "synthetic_frame.h"

// The sanitizer runtime names the function of a code address; without it the
// address is noted as it is.
extern "C" void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out, size_t size) __attribute__((weak));

namespace {

constexpr int kSlotIds = 200;  // named slots 0 .., indexed slots at 100 + slot

struct SlotRecord {
    const char* name = nullptr;
    void* kernel = nullptr;  // the encoder's own kernel behind the trampoline
    long long calls = 0;
    std::set<void*> callers;
};
SlotRecord gSlots[kSlotIds];

template <typename Fn>
struct Trampoline;

template <typename R, typename... A>
struct Trampoline<R (*)(A...)> {
    template <int Id>
    static R call(A... a)
    {
        SlotRecord& s = gSlots[Id];
        ++s.calls;
        if (s.callers.size() < 8)
            s.callers.insert(__builtin_return_address(0));
        return reinterpret_cast<R (*)(A...)>(s.kernel)(a...);
    }
};

template <int Id, typename Fn>
void record(Fn& slot, const char* name)
{
    SlotRecord& s = gSlots[Id];
    s.name = name;
    s.calls = 0;
    s.callers.clear();
    s.kernel = reinterpret_cast<void*>(slot);
    if (slot)
        slot = &Trampoline<Fn>::template call<Id>;
}

// Indexed slot `Slot` read as a pointer of type Fn.
template <int Slot, typename Fn>
void recordIndexed(TrovKernelTable& kt, Fn TrovKernelSlotEntry::*member, const char* name)
{
    record<100 + Slot>(kt.slots[Slot].*member, name);
}

// Puts the recording trampolines into an encoder's table. The slot names are
// the table's own.
void installRecordingTable(TrovKernelTable& kt)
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
    record<24>(kt.forwardTransform4x4, "forwardTransform4x4");
    record<25>(kt.chromaBilinear8x8, "chromaBilinear8x8");
    record<26>(kt.quantZigzag4x4, "quantZigzag4x4");
    record<27>(kt.sad4x4Blocks16x16, "sad4x4Blocks16x16");
    record<28>(kt.qpelSatd16x16, "qpelSatd16x16");
    record<29>(kt.qpelSatd8x8, "qpelSatd8x8");
    record<30>(kt.sad16x16Refs, "sad16x16Refs");
    record<31>(kt.sad8x8Refs, "sad8x8Refs");
    record<32>(kt.intra4x4Satds, "intra4x4Satds");
    record<33>(kt.sadDc8x8, "sadDc8x8");
    record<34>(kt.dcOnlyAdd8x8, "dcOnlyAdd8x8");
    record<35>(kt.residualQuantZigzag4x4, "residualQuantZigzag4x4");
    using E = TrovKernelSlotEntry;
    recordIndexed<1>(kt, &E::metric, "sad[1]");
    recordIndexed<2>(kt, &E::metric, "sad[2]");
    recordIndexed<3>(kt, &E::metric, "sad[3]");
    recordIndexed<4>(kt, &E::metric, "sad[4]");
    recordIndexed<5>(kt, &E::metric, "sad[5]");
    recordIndexed<6>(kt, &E::metric, "sad[6]");
    recordIndexed<7>(kt, &E::metric, "sad[7]");
    recordIndexed<9>(kt, &E::metric, "ssd[1]");
    recordIndexed<12>(kt, &E::metric, "ssd[4]");
    recordIndexed<17>(kt, &E::metric, "satd[1]");
    recordIndexed<18>(kt, &E::metric, "satd[2]");
    recordIndexed<19>(kt, &E::metric, "satd[3]");
    recordIndexed<20>(kt, &E::metric, "satd[4]");
    recordIndexed<21>(kt, &E::metric, "satd[5]");
    recordIndexed<22>(kt, &E::metric, "satd[6]");
    recordIndexed<23>(kt, &E::metric, "satd[7]");
    recordIndexed<25>(kt, &E::metric, "meCost[1]");
    recordIndexed<28>(kt, &E::metric, "meCost[4]");
    recordIndexed<32>(kt, &E::metric, "satd8x8Pred");
    recordIndexed<33>(kt, &E::intra16x16Cost, "intra16x16Cost");
    recordIndexed<34>(kt, &E::sum16, "hadamard4x4");
    recordIndexed<35>(kt, &E::sum16, "sumAbs4x4");
    recordIndexed<37>(kt, &E::residual16, "residual16[1]");
    recordIndexed<43>(kt, &E::residual16, "residual16[7]");
    recordIndexed<48>(kt, &E::residual32, "residual32[4]");
    recordIndexed<58>(kt, &E::predictChromaEnc, "predictChromaEnc");
    recordIndexed<60>(kt, &E::copyFromMbBuffer, "copyFromMbBuffer");
    recordIndexed<61>(kt, &E::codeChroma, "codeChroma");
    recordIndexed<63>(kt, &E::transformQuantLuma16x16, "transformQuantLuma16x16");
    recordIndexed<64>(kt, &E::lumaHalfHorz, "lumaHalfHorz");
    recordIndexed<65>(kt, &E::lumaHalfVert, "lumaHalfVert");
    recordIndexed<66>(kt, &E::lumaCentre, "lumaCentre");
}

const SlotRecord* slotNamed(const std::string& name)
{
    for (const SlotRecord& s : gSlots)
        if (s.name && name == s.name)
            return &s;
    return nullptr;
}

std::string functionAt(void* pc)
{
    char text[256] = {};
    if (__sanitizer_symbolize_pc) {
        // The return address is one past the call.
        __sanitizer_symbolize_pc(static_cast<char*>(pc) - 1, "%f", text, sizeof text);
        return text;
    }
    std::snprintf(text, sizeof text, "%p", pc);
    return text;
}

// Luma of picture t: a textured pattern panning two samples right and one
// down a picture, with a block that changes every picture (intra candidates
// in P pictures) and a flat area (P_Skip).
std::vector<uint8_t> makePicture(int w, int h, int t)
{
    std::vector<uint8_t> f = makeI420Frame(w, h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            int v;
            if (j < h / 4)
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
    const char* name;
    int preset;
    int entropyMode;
    bool tools8x8;
    int intraRefreshRate;
};

void codeStream(const Config& c)
{
    const int w = 176, h = 144;
    TrovEncSettings s = trovEncPresetSettings(c.preset, w, h);
    s.entropyMode = c.entropyMode;
    s.intraRefreshRate = c.intraRefreshRate;
    TrovEncoderInstance* enc = trovEncCreate(s);
    ASSERT_NE(enc, nullptr) << c.name;
    if (c.tools8x8) {
        ASSERT_EQ(trovEncSetTools8x8(enc, 1, 1, 1), 0) << c.name;
    }
    // The slots are read through the context's table from the first
    // picture on; the recording table takes their place before it.
    TrovKernelTable saved = enc->e.ctx->kernels;
    installRecordingTable(enc->e.ctx->kernels);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 65536);
    for (int t = 0; t < 8; ++t) {
        const std::vector<uint8_t> pic = makePicture(w, h, t);
        const int* sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t* recon = nullptr;
        for (int qp : {24, 36}) {
            EXPECT_GE(trovEncEncodeFrame(enc, pic.data(), qp, t == 4 && qp == 36, &intra, 2, 960, 0, 0, out.data(),
                                         out.size(), &sizes, &total, &recon),
                      0)
                << c.name << " picture " << t;
        }
    }
    enc->e.ctx->kernels = saved;
    trovEncDestroy(enc);
}

}  // namespace

TEST(KernelSlotUse, EveryEncoderSlotIsReadByACodingPath)
{
    // The per-slot tallies add up over every configuration.
    std::map<std::string, long long> calls;
    std::map<std::string, std::set<std::string>> readers;
    const Config configs[] = {
        {"camera CAVLC", TROV_ENC_CAMERA, 0, false, 0},
        {"camera CABAC 8x8", TROV_ENC_CAMERA, 1, true, 0},
        {"sip CAVLC 8x8 refresh", TROV_ENC_SIP, 0, true, 4},
        {"share", TROV_ENC_SHARE, 0, false, 0},
    };
    for (const Config& c : configs) {
        codeStream(c);
        for (const SlotRecord& s : gSlots) {
            if (!s.name)
                continue;
            calls[s.name] += s.calls;
            for (void* pc : s.callers)
                readers[s.name].insert(functionAt(pc));
        }
    }
    for (const auto& [name, n] : calls) {
        std::string who;
        for (const std::string& f : readers[name])
            who += (who.empty() ? "" : ", ") + f;
        std::printf("%-28s %10lld  %s\n", name.c_str(), n, who.empty() ? "(no reader)" : who.c_str());
    }

    // The slots whose kernels the encoder's coding paths read: the metrics
    // of the motion search (16x16 and 8x8 blocks), the intra candidates and
    // costs, the residual transforms, quantisers and reconstruction, the
    // copies, the fetches and the interpolation of stored references.
    const std::vector<std::string> read = {
        "satd[1]",        "satd[4]",      "satd8x8Pred",   "inverseTransform4x4Add", "inverseTransform8x8Add",
        "copyMb16x16",    "copyBlock8x8", "fetchLumaRef",  "fetchLumaCopy",          "copyFromMbBuffer",
        "intra16x16Candidates", "lumaHalfHorz", "lumaHalfVert", "lumaCentre",
    };
    // Slots the table holds for coding paths that do not read them yet: the
    // coders still take their own kernels for these steps. Each entry leaves
    // this list when its path reads it, and the test holds the list to what
    // the run saw.
    const std::set<std::string> notYetRead = {
        "forwardTransform16x16", "forwardTransformChroma", "chromaDcTransform", "quantDequant16", "quantizeDc",
        "quantize4x4", "inverseTransform16x16", "inverseTransformChroma", "copyChromaBlock",
        "subtract4x4ToBytes", "intra4x4Candidates", "meCost[1]", "meCost[4]", "hadamard4x4", "sumAbs4x4",
        "residual32[4]", "transformQuantLuma16x16", "sad[1]", "sad[4]", "residual16[1]", "predictChromaEnc",
        "intra16x16Cost",
    };
    for (const std::string& name : read) {
        ASSERT_NE(slotNamed(name), nullptr) << name;
        EXPECT_GT(calls[name], 0) << name << ": no coding path read this slot";
    }
    for (const std::string& name : notYetRead) {
        ASSERT_NE(slotNamed(name), nullptr) << name;
        EXPECT_EQ(calls[name], 0) << name << " is read now (by " << *readers[name].begin()
                                  << "): move it to the slots the coding paths read";
    }
}

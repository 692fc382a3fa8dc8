// The streams of the conformance tests, shared by the decode comparison and
// the RTP chain. A case with a `missing` text cannot be decoded by TROV yet:
// it is built and run only as a disabled test, the text naming what the
// decoder lacks (or the finding that stops it).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "conformance_harness.h"

namespace conformance {

// Holds the recipe for a stream, not the stream: no encoder runs until make is called, so building
// or filtering the list costs little. The name does more than label the test. It is the key of the
// cache in streamOf, and a leading "trov_" puts the case in the TROV lists, so each name must be
// unique. The pointer is not owned and must outlive the case; string literals do.
struct Case {
    const char *name;
    std::function<Stream()> make;
    // Only null counts as live; an empty text would still put the case among the disabled ones.
    const char *missing; // null: the case is live
};

// gtest names a case by its name, not by its bytes.
inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

inline std::vector<Picture> seqOf(int w, int h, int frames, Content c = Content::Shapes)
{
    return makeSequence(w, h, frames, c);
}

inline X264Options x264Baseline()
{
    X264Options o;
    o.profile = "baseline";
    return o;
}

inline X264Options x264High()
{
    X264Options o;
    o.profile = "high";
    o.cabac = true;
    o.transform8x8 = true;
    return o;
}

// The sender restarts its encoder at another size: the second stream's
// units follow the first's.
inline Stream concatenated(Stream a, const Stream &b)
{
    // The first failure wins: an error already in a is kept, and b's is taken only when a has
    // none, so a caller checks one field for the whole chain.
    if (!b.error.empty() && a.error.empty())
        a.error = b.error;
    // Units and reconstructed pictures are appended in the same order, so the joined stream still
    // reads as a then b in both lists. Everything else, such as the name, stays a's.
    a.accessUnits.insert(a.accessUnits.end(), b.accessUnits.begin(), b.accessUnits.end());
    a.reconstruction.insert(a.reconstruction.end(), b.reconstruction.begin(), b.reconstruction.end());
    return a;
}

// Builds the whole list anew on each call, without encoding anything. The lambdas run long after
// this function has returned, so they may capture only by value.
inline std::vector<Case> allCases()
{
    std::vector<Case> cases;
    auto add = [&](const char *name, std::function<Stream()> make, const char *missing) {
        cases.push_back(Case{name, std::move(make), missing});
    };
    // The variable is local, but it points to a literal that lives as long as the program, so the
    // returned cases may keep the pointer.
    const char *kMainProfile = "SPS of Main profile (77) refused: only 66, 100 and 144 are taken";

    // ---- libx264 ----
    add(
        "x264_baseline_cavlc_176x144", [] { return encodeX264(seqOf(176, 144, 12), x264Baseline()); }, nullptr);
    add(
        "x264_high_cabac_8x8_176x144",
        [] {
            X264Options o = x264High();
            o.allPartitions = true;
            return encodeX264(seqOf(176, 144, 12), o);
        },
        nullptr);
    // Turning CABAC off leaves the 8x8 transform on, so the 8x8 coefficients are read through
    // CAVLC, which splits each 8x8 block into four interleaved 4x4 ones.
    add(
        "x264_high_cavlc_8x8_176x144",
        [] {
            X264Options o = x264High();
            o.cabac = false;
            return encodeX264(seqOf(176, 144, 10, Content::Noise), o);
        },
        nullptr);
    // 320x240 has 15 macroblock rows, which four slices cannot share equally.
    add(
        "x264_baseline_4_slices_320x240",
        [] {
            X264Options o = x264Baseline();
            o.sliceCount = 4;
            return encodeX264(seqOf(320, 240, 8), o);
        },
        nullptr);
    add(
        "x264_high_slices_max_400_bytes_320x240",
        [] {
            X264Options o = x264High();
            o.sliceMaxSize = 400;
            return encodeX264(seqOf(320, 240, 8), o);
        },
        nullptr);
    // Neither side is a multiple of 16: 200x124 is coded as 13x8 macroblocks, 208x128, and the SPS
    // crops 8 columns and 4 rows.
    add(
        "x264_high_odd_200x124", [] { return encodeX264(seqOf(200, 124, 10), x264High()); }, nullptr);
    add(
        "x264_baseline_odd_90x50", [] { return encodeX264(seqOf(90, 50, 12, Content::Noise), x264Baseline()); },
        nullptr);
    // One macroblock wide: a row's first macroblock predicts from the last
    // one of the row above, which the decoder has not yet deblocked.
    add(
        "x264_high_narrow_16x64", [] { return encodeX264(seqOf(16, 64, 8, Content::Noise), x264High()); }, nullptr);
    // The four values all differ, so a decoder that mixes up two edges yields another picture.
    // They are even because 4:2:0 cropping moves in steps of two luma samples.
    add(
        "x264_high_crop_176x144",
        [] {
            X264Options o = x264High();
            o.cropLeft = 8;
            o.cropTop = 4;
            o.cropRight = 6;
            o.cropBottom = 2;
            return encodeX264(seqOf(176, 144, 8), o);
        },
        nullptr);
    add(
        "x264_high_ref3_all_partitions_176x144",
        [] {
            X264Options o = x264High();
            o.refs = 3;
            o.allPartitions = true;
            return encodeX264(seqOf(176, 144, 20), o);
        },
        nullptr);
    add(
        "x264_baseline_ref3_all_partitions_176x144",
        [] {
            X264Options o = x264Baseline();
            o.refs = 3;
            o.allPartitions = true;
            return encodeX264(seqOf(176, 144, 20, Content::Gradient), o);
        },
        nullptr);
    add(
        "x264_high_keyint_6_160x96",
        [] {
            X264Options o = x264High();
            o.keyint = 6;
            return encodeX264(seqOf(160, 96, 14), o);
        },
        nullptr);
    add(
        "x264_high_640x480",
        [] {
            X264Options o = x264High();
            o.refs = 2;
            o.sliceMaxSize = 1200;
            return encodeX264(seqOf(640, 480, 6), o);
        },
        nullptr);

    // x264High leaves the 8x8 transform on, so both the 4x4 and the 8x8 scaling lists can come
    // into use.
    add(
        "x264_high_jvt_matrices_176x144",
        [] {
            X264Options o = x264High();
            o.jvtMatrices = true;
            return encodeX264(seqOf(176, 144, 8), o);
        },
        nullptr);
    // The two filter offsets have opposite signs, so swapping them would show. The chroma offset
    // separates chroma QP from luma QP, which affects chroma residuals and the chroma edge filter
    // alike.
    add(
        "x264_high_deblock_offsets_chroma_qp_176x144",
        [] {
            X264Options o = x264High();
            o.deblockAlpha = 3;
            o.deblockBeta = -2;
            o.chromaQpOffset = 4;
            return encodeX264(seqOf(176, 144, 8), o);
        },
        nullptr);
    add(
        "x264_baseline_no_deblock_176x144",
        [] {
            X264Options o = x264Baseline();
            o.deblock = false;
            return encodeX264(seqOf(176, 144, 8), o);
        },
        nullptr);
    // Constrained intra prediction matters only where intra and inter macroblocks are neighbours
    // in one picture; the refresh supplies such pictures, since intra blocks may then not predict
    // from inter ones.
    add(
        "x264_baseline_intra_refresh_constrained_176x144",
        [] {
            X264Options o = x264Baseline();
            o.intraRefresh = true;
            o.constrainedIntra = true;
            o.keyint = 6;
            return encodeX264(seqOf(176, 144, 14), o);
        },
        nullptr);
    add(
        "x264_baseline_crf_8_noise_160x96",
        [] {
            // Large coefficients: CAVLC level escapes.
            X264Options o = x264Baseline();
            o.crf = 8;
            return encodeX264(seqOf(160, 96, 6, Content::Noise), o);
        },
        nullptr);
    add(
        "x264_high_crf_45_176x144",
        [] {
            // Mostly skipped macroblocks and coarse QP.
            X264Options o = x264High();
            o.crf = 45;
            return encodeX264(seqOf(176, 144, 10, Content::Gradient), o);
        },
        nullptr);
    add(
        "x264_high_4_slices_ref3_320x240",
        [] {
            X264Options o = x264High();
            o.sliceCount = 4;
            o.refs = 3;
            o.allPartitions = true;
            return encodeX264(seqOf(320, 240, 10), o);
        },
        nullptr);

    // Twelve earlier pictures exist only from the thirteenth on, so of these 16 at most four can
    // use the full list. A clip of 12 pictures or fewer would never fill it.
    add(
        "x264_high_ref12_fast_pan_176x144",
        [] {
            // The most reference frames the decoder's frame stores hold.
            X264Options o = x264High();
            o.refs = 12;
            o.allPartitions = true;
            return encodeX264(seqOf(176, 144, 16, Content::FastPan), o);
        },
        nullptr);
    add(
        "x264_high_fast_pan_ref2_176x144",
        [] {
            X264Options o = x264High();
            o.refs = 2;
            o.allPartitions = true;
            return encodeX264(seqOf(176, 144, 10, Content::FastPan), o);
        },
        nullptr);

    // The inner call joins first, giving 4, 4 and 3 pictures. The last part returns to the first
    // size but in Baseline, so the parameter sets differ from the first part's even though the
    // size does not.
    add(
        "x264_size_change_176x144_320x240_176x144",
        [] {
            X264Options o = x264High();
            return concatenated(concatenated(encodeX264(seqOf(176, 144, 4), o), encodeX264(seqOf(320, 240, 4), o)),
                                encodeX264(seqOf(176, 144, 3, Content::Noise), x264Baseline()));
        },
        nullptr);

    // ---- OpenH264 ----
    add(
        "openh264_camera_176x144", [] { return encodeOpenH264(seqOf(176, 144, 12), OpenH264Options{}); }, nullptr);
    // sliceArgument depends on sliceMode: here, with mode 1, it is a number of slices; in the next
    // case, with mode 2, it is a size in bytes.
    add(
        "openh264_4_slices_320x240",
        [] {
            OpenH264Options o;
            o.sliceMode = 1;
            o.sliceArgument = 4;
            return encodeOpenH264(seqOf(320, 240, 8), o);
        },
        nullptr);
    add(
        "openh264_slices_max_600_bytes_320x240",
        [] {
            OpenH264Options o;
            o.sliceMode = 2;
            o.sliceArgument = 600;
            return encodeOpenH264(seqOf(320, 240, 8), o);
        },
        nullptr);
    add(
        "openh264_fast_pan_176x144",
        [] { return encodeOpenH264(seqOf(176, 144, 10, Content::FastPan), OpenH264Options{}); }, nullptr);
    add(
        "openh264_odd_200x124", [] { return encodeOpenH264(seqOf(200, 124, 10), OpenH264Options{}); }, nullptr);
    // The text in place of null keeps this case out of casesWhere(true); it is the only such case
    // in the list.
    add(
        "openh264_cabac_ref2_176x144",
        [] {
            OpenH264Options o;
            o.cabac = true;
            o.refs = 2;
            return encodeOpenH264(seqOf(176, 144, 12, Content::Noise), o);
        },
        kMainProfile);

    add(
        "trov_camera_fast_pan_176x144",
        [] {
            TrovOptions o;
            return encodeTrov(seqOf(176, 144, 10, Content::FastPan), o);
        },
        nullptr);

    // ---- TROV's own encoder, the client's three configurations ----
    for (TrovConfig c : {TrovConfig::Camera, TrovConfig::Sip, TrovConfig::Share}) {
        // Row k holds the names for the configuration whose value is k, so the rows must follow
        // the enum's order, and its values must be 0, 1 and 2 to stay inside the table.
        static const char *names[3][3] = {
            {"trov_camera_176x144", "trov_camera_odd_200x124", "trov_camera_320x240"},
            {"trov_sip_176x144", "trov_sip_odd_90x50", "trov_sip_320x240"},
            {"trov_share_176x144", "trov_share_odd_200x124", "trov_share_320x240"},
        };
        const int k = static_cast<int>(c);
        // c is copied into the lambda because the loop variable is gone by the time the stream is
        // made.
        add(
            names[k][0],
            [c] {
                TrovOptions o;
                o.config = c;
                return encodeTrov(seqOf(176, 144, 12), o);
            },
            nullptr);
        add(
            names[k][1],
            [c] {
                TrovOptions o;
                o.config = c;
                o.qp = 26;
                // The sizes must match the names in the table's middle column, where only the Sip
                // row says 90x50; a change here needs one there.
                return c == TrovConfig::Sip ? encodeTrov(seqOf(90, 50, 10, Content::Noise), o)
                                            : encodeTrov(seqOf(200, 124, 10), o);
            },
            nullptr);
        add(
            names[k][2],
            [c] {
                TrovOptions o;
                o.config = c;
                o.qp = 34;
                // An interval of 5 falls inside the 8 pictures; one of 8 or more would not be
                // reached in this clip.
                o.intraEvery = 5;
                return encodeTrov(seqOf(320, 240, 8, Content::Gradient), o);
            },
            nullptr);
    }
    add(
        "trov_restart_320x240_200x124",
        [] {
            TrovOptions camera;
            TrovOptions sip;
            sip.config = TrovConfig::Sip;
            return concatenated(encodeTrov(seqOf(320, 240, 4), camera), encodeTrov(seqOf(200, 124, 4), sip));
        },
        nullptr);

    // The picture sizes the client sends, briefly (640x360 is cropped).
    struct SystemSize {
        const char *name;
        TrovConfig config;
        int w, h;
    };
    // Only 640x360 is not a whole number of macroblocks: 360 / 16 is 22.5, so 23 rows are coded,
    // 368 lines, and 8 are cropped. The others fit exactly, 240x144 being 15x9.
    for (const SystemSize z : {SystemSize{"trov_camera_240x144", TrovConfig::Camera, 240, 144},
                               SystemSize{"trov_sip_320x192", TrovConfig::Sip, 320, 192},
                               SystemSize{"trov_share_480x288", TrovConfig::Share, 480, 288},
                               SystemSize{"trov_camera_352x288", TrovConfig::Camera, 352, 288},
                               SystemSize{"trov_sip_512x288", TrovConfig::Sip, 512, 288},
                               SystemSize{"trov_camera_640x360", TrovConfig::Camera, 640, 360}}) {
        add(
            z.name,
            [z] {
                TrovOptions o;
                o.config = z.config;
                return encodeTrov(seqOf(z.w, z.h, 4), o);
            },
            nullptr);
    }
    return cases;
}

// Each stream is made once per run: the RTP chain decodes the same ones.
inline const Stream &streamOf(const Case &c)
{
    // As a static in an inline function, the cache is one for the whole program, even when several
    // test sources include this header. Map entries do not move, so a returned reference stays
    // valid while later streams are added. Nothing locks it, so calls must not overlap.
    static std::map<std::string, Stream> cache;
    auto it = cache.find(c.name);
    if (it == cache.end())
        it = cache.emplace(c.name, c.make()).first;
    return it->second;
}

// Live picks the cases without a missing text, and false picks exactly the rest. Calling rfind
// with position 0 tests for a prefix, so "trov_" elsewhere in a name does not count. With the
// present list, casesWhere(false, true) is empty.
inline std::vector<Case> casesWhere(bool live, bool trovOnly = false)
{
    std::vector<Case> out;
    for (auto &c : allCases())
        if ((c.missing == nullptr) == live && (!trovOnly || std::string(c.name).rfind("trov_", 0) == 0))
            out.push_back(c);
    return out;
}

// Unlike casesWhere(true, true), this ignores the missing text, so a TROV case that became
// disabled would still be returned here.
inline std::vector<Case> trovCases()
{
    std::vector<Case> out;
    for (auto &c : allCases())
        if (std::string(c.name).rfind("trov_", 0) == 0)
            out.push_back(c);
    return out;
}

} // namespace conformance

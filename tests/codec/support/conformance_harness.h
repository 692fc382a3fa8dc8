// Conformance harness of the TROV decoder: synthetic moving sequences,
// stream makers (libx264, OpenH264 and TROV's own encoder through their C
// interfaces), two decoders (libavcodec as the reference, TROV through its
// decode call) and a per-frame comparison of the cropped planes.
//
// Streams are kept as access units, the way the video receiver hands them
// to the decoder; joinAccessUnits gives the Annex-B byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TrovHandleBlock;

namespace conformance {

// A tight planar 4:2:0 picture: luma, then Cb and Cr of
// ((width + 1) / 2) x ((height + 1) / 2).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> planes;
};

size_t i420Bytes(int width, int height);

// Moving content: a panning gradient, drifting shapes and mild noise; the
// kind selects a variant so streams of different cases differ. FastPan
// moves a detailed texture several samples a picture diagonally, so motion
// vectors reach past the picture's edges.
enum class Content { Gradient, Shapes, Noise, FastPan };
std::vector<Picture> makeSequence(int width, int height, int frames, Content content = Content::Shapes);

struct Stream {
    std::string name;
    int width = 0; // cropped (display) size
    int height = 0;
    std::vector<std::vector<uint8_t>> accessUnits;
    std::vector<Picture> reconstruction; // TROV's encoder only
    std::string error; // why the maker failed, empty on success
};

std::vector<uint8_t> joinAccessUnits(const Stream &s);

// ---- stream makers ----

struct X264Options {
    const char *profile = "baseline"; // "baseline" or "high"
    bool cabac = false;
    bool transform8x8 = false; // with Intra 8x8
    bool allPartitions = false;
    int refs = 1;
    int sliceCount = 0; // fixed slices per picture (0: x264's default)
    int sliceMaxSize = 0; // bytes (0: no limit)
    int cropLeft = 0, cropTop = 0, cropRight = 0, cropBottom = 0;
    int crf = 23; // adaptive quantisation on: QP changes inside slices
    int qp = -1; // >= 0: constant QP in place of the CRF
    int cabacInitIdc = 0;
    int keyint = 250;
    bool scenecut = true; // false: IDRs only every keyint pictures
    bool jvtMatrices = false; // the JVT scaling matrices in the SPS
    bool deblock = true;
    int deblockAlpha = 0, deblockBeta = 0;
    int chromaQpOffset = 0;
    bool intraRefresh = false; // periodic intra refresh in place of key pictures
    bool constrainedIntra = false;
    // Tools the decoder refuses, for the tests of refusal.
    int bframes = 0;
    int weightp = 0; // X264_WEIGHTP_*
};
Stream encodeX264(const std::vector<Picture> &seq, const X264Options &o);

struct OpenH264Options {
    int sliceMode = 0; // 0 one slice, 1 fixed count, 2 size limited
    int sliceArgument = 0;
    int bitrate = 400000;
    int refs = 1;
    bool cabac = false;
    bool highProfile = false; // profile 100 in place of Main for CABAC
    // Long-term references as OpenH264 uses them for loss recovery: the IDR
    // stored as long-term, operations 1, 4 and 6, and list 0 reordered to a
    // long-term picture (command 2). refs must leave room for them.
    bool longTermReference = false;
    int ltrMarkPeriod = 30; // pictures between long-term markings
    int intraPeriod = 0; // pictures between IDRs (0: only the first)
};
Stream encodeOpenH264(const std::vector<Picture> &seq, const OpenH264Options &o);

// The client's three encoder configurations, through trov.h.
enum class TrovConfig { Camera, Sip, Share };
const char *trovConfigName(TrovConfig c);
struct TrovOptions {
    TrovConfig config = TrovConfig::Camera;
    int qp = 30;
    int sliceMode = 2; // as the client calls it: slices of at most 960 bytes
    int sliceArgument = 960;
    int intraEvery = 0; // force an intra picture every n pictures (0: the first two only)
};
Stream encodeTrov(const std::vector<Picture> &seq, const TrovOptions &o);

// ---- decoders ----

struct Decoded {
    std::vector<Picture> pictures;
    std::vector<std::string> errors; // one text per failed call or unit
};

// libavcodec, one thread, every frame output, cropping applied exactly.
Decoded decodeLibav(const Stream &s);

// TROV's decoder behind its decode call, fed one access unit per call as
// the video receiver does: a call that finishes the previous picture is
// repeated with the same units, and a call without data ends the stream.
class TrovDecoder {
public:
    explicit TrovDecoder(int stopAtLastMb = 0);
    ~TrovDecoder();
    TrovDecoder(const TrovDecoder &) = delete;
    TrovDecoder &operator=(const TrovDecoder &) = delete;

    bool valid() const { return handle_ != nullptr; }
    // False when a call reported an error; the text goes to lastError.
    bool feed(const uint8_t *data, size_t length);
    void finish();

    std::vector<Picture> pictures;
    std::vector<std::string> errors;
    std::string lastError;

private:
    void take(const uint8_t *pic, int w, int h, int fmt);
    TrovHandleBlock *handle_ = nullptr;
    int calls_ = 0;
    int stopAtLastMb_ = 0;
};

Decoded decodeTrov(const Stream &s, int stopAtLastMb = 0);

// ---- comparison ----

std::string md5Hex(const Picture &p);
// Empty when both hold the same pictures; else the count, the sizes or
// the first differing frame with plane, position and values, and how many
// frames differ.
std::string comparePictures(const std::vector<Picture> &expected, const std::vector<Picture> &got);

} // namespace conformance

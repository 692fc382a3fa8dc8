// trovenc: raw planar pictures in (I420, or 4:4:4 with --yuv444), Annex-B
// H.264 out, optionally the encoder's reconstruction out. Every creation value and per-picture setting of the
// encoder can be given; a configuration (camera, sip, share) supplies the
// values not given. `trovenc --help` lists them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_enc.h"
#include "nal_list.h"
#include "rate_control.h"
#include "trov.h"

namespace {

// The byte budget of a slice, the senders' packet-sized slices.
constexpr int kSliceBytes = 960;
// Sizes both QP offset arrays and limits --layer-qp-offsets to five numbers. It matches the upper
// bound 5 of --layers in the table below, so the two must change together.
constexpr int kMaxLayers = 5;

// Takes the string only as a whole: "12" passes, while "12x" stops at the x and fails. *out is
// written on success alone, so a default survives a bad value. Null and empty strings are refused,
// which lets callers pass a missing argument straight in.
bool parseInt(const char *s, int lo, int hi, int *out)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    // The range is tested on the long, before the cast, so a number too big for int cannot wrap
    // into the range.
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Up to n comma-separated numbers lo..hi; the count read goes to *count.
bool parseList(const char *s, int lo, int hi, int *out, int n, int *count)
{
    if (!s || !*s)
        return false;
    std::string text = s;
    int k = 0;
    size_t at = 0;
    // With <= a trailing comma still gives one more, empty item: "1,2," reaches at = 4 = size, and
    // parseInt refuses the empty string. With < it would pass as two numbers.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // The k == n test comes first, so out[n] is not touched when the list is too long. Numbers
        // before a bad item are already in out by then, but *count is not set.
        if (k == n || !parseInt(item.c_str(), lo, hi, &out[k]))
            return false;
        ++k;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    *count = k;
    return true;
}

// Everything the encoder is created with and each picture is coded with.
struct Options {
    // Holds nothing usable until buildOptions fills it from the configuration.
    TrovEncSettings s;
    // Value-initialised because buildOptions copies only three fields into it and the overrides
    // set others only when given.
    TrovEncoderParams params{};
    int yuvFormat = 0; // 0 the pictures are I420, 1 4:4:4 (--yuv444)
    // Only the first layerQpOffsetCount entries come from the command line; a count of 0 means the
    // option was not given, and main then leaves the encoder's offsets alone.
    int layerQpOffsets[kMaxLayers] = {};
    int layerQpOffsetCount = 0;
    // The mode gives sliceArg its meaning: 0 one slice (argument 0), 1 macroblocks per slice, 2
    // bytes per slice. Both must be set together, as the --slices branch of applyOverride does.
    int sliceMode = 2, sliceArg = kSliceBytes;
    int deblockIdc = 0;
    int intraThreshold = 0;
    // Pictures coded as if a key picture had been asked for (numbers from
    // 0), in any order.
    std::vector<int> forceIntra;
};

// The limit holds for one --force-intra list; a 65th number makes the list fail. Repeating the
// option adds further lists.
constexpr int kMaxForcedPictures = 64;

// The numeric settings: name, range, meaning, and where the value goes.
struct IntSetting {
    const char *name;
    int lo, hi;
    const char *help;
    // Gives the address of the setting inside the Options passed in, so one constant table can
    // serve any Options object. The lambdas must stay without captures, or they would not convert
    // to this plain function pointer.
    int *(*field)(Options &);
};

// A row here is all a plain numeric option needs: takesValue recognises it, applyOverride checks
// its range and stores it, and usage prints it, in the order of the table.
const IntSetting kIntSettings[] = {
    {"--idr-mode", 1, 3, "1 every intra picture IDR, 2 only the first, 3 parameter sets before every picture",
     [](Options &o) { return &o.s.idrMode; }},
    {"--refs", 1, 12, "reference pictures with one temporal layer", [](Options &o) { return &o.s.refCount; }},
    {"--motion-method", 0, 5, "0 zero vector, 1 16x16 search, 2 8x8 search, 4 both, 3 and 5 no inter candidate",
     [](Options &o) { return &o.s.motionMethod; }},
    {"--search-rounds", 0, 64, "rounds of the integer search pattern", [](Options &o) { return &o.s.searchRounds; }},
    {"--subpel", 0, 5, "sub-sample refinement (0 whole-sample vectors only)",
     [](Options &o) { return &o.s.subPelLevel; }},
    {"--static-threshold", 0, 1000, "P_Skip streak before a static macroblock is refined",
     [](Options &o) { return &o.s.staticThreshold; }},
    {"--intra-refresh", 0, 1000, "intra refresh in windows of macroblocks / N (0 off)",
     [](Options &o) { return &o.s.intraRefreshRate; }},
    {"--skip-refresh", 0, 1000, "skip refresh in windows of macroblocks / N (0 off)",
     [](Options &o) { return &o.s.skipRefreshRate; }},
    {"--constrained-intra", 0, 1, "constrained intra prediction", [](Options &o) { return &o.s.constrainedIntraPred; }},
    {"--intra-in-p", 0, 1, "intra macroblocks in P pictures", [](Options &o) { return &o.s.intraInP; }},
    {"--intra-period", 0, 100000, "pattern repetitions between intra pictures (0 only the first)",
     [](Options &o) { return &o.s.intraPeriod; }},
    {"--layers", 1, 5, "temporal layers", [](Options &o) { return &o.s.temporalLevels; }},
    {"--first-nonref-layer", -1, 4, "first layer of non-reference pictures (-1 none)",
     [](Options &o) { return &o.s.firstNonRefLayer; }},
    {"--max-qp-lowering", 0, 51, "largest QP lowering of static macroblocks",
     [](Options &o) { return &o.s.maxQpLowering; }},
    {"--deblock", 0, 2, "disable_deblocking_filter_idc of every slice", [](Options &o) { return &o.deblockIdc; }},
    {"--intra-threshold", 0, 1000000, "intra threshold of every picture (0 the encoder's own)",
     [](Options &o) { return &o.intraThreshold; }},
};

// Goes to standard output for --help and to standard error after a mistake.
void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: trovenc --size WxH [options] in.yuv out.h264 [--recon recon.yuv]\n"
                 "  --help, -h              this text\n"
                 "  --size WxH              picture size (even, 16 to 8688)\n"
                 "  --config NAME           camera, sip or share: the values of every setting not given\n"
                 "  --qp N | --kbps N       fixed QP (0..51), or a bit rate for the rate control\n"
                 "  --frames N              pictures to code (default: the whole input)\n"
                 "  --recon FILE            the encoder's reconstruction, in the input's format\n"
                 "  --yuv444                4:4:4 pictures (Y, then Cb and Cr, each of the full size),\n"
                 "                          coded as profile 144 with CAVLC (--entropy cavlc)\n"
                 "  --nal-list              write each picture as its packed NAL list (a record of index\n"
                 "                          and size per unit, then the units), as trovdec --nal-list reads\n"
                 "  --entropy cavlc|cabac   entropy coder\n"
                 "  --transform8x8 off|intra|inter|both\n"
                 "                          8x8 transform: Intra 8x8 macroblocks, inter macroblocks, or both\n"
                 "  --qmatrix FILE          scaling-matrix file (all twelve lists signalled)\n"
                 "  --qmatrix-lists MASK    with --qmatrix: which of the twelve lists are signalled, twelve\n"
                 "                          digits 0 or 1 (the six 4x4 lists, then the six 8x8 ones); an\n"
                 "                          unsignalled list takes the fall-back rule of the decoder\n"
                 "  --qoffset FILE          rounding-offset file\n"
                 "  --layer-ratios A,B,C,D  picture ratios of the temporal layers\n"
                 "  --layer-qp-offsets A,.. QP offset of each temporal layer\n"
                 "  --force-intra N,M,..    force an intra picture at these picture numbers (from 0), as a\n"
                 "                          key-picture request does\n"
                 "  --slices single|mbs:N|bytes:N\n"
                 "                          one slice, slices of N macroblocks, or of at most N bytes (default "
                 "bytes:%d)\n",
                 kSliceBytes);
    // The name and " N" are joined first so that the padding to 23 columns covers both and the
    // help texts line up.
    for (const IntSetting &k : kIntSettings)
        std::fprintf(to, "  %-23s %s (%d..%d)\n", (std::string(k.name) + " N").c_str(), k.help, k.lo, k.hi);
}

bool readableFile(const char *path)
{
    // On failure errno is left as fopen set it, and setFileName prints it.
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// A file name for a fixed field of the parameter block.
bool setFileName(char *field, size_t size, const char *option, const char *path)
{
    if (!path || !*path) {
        std::fprintf(stderr, "trovenc: %s needs a file name\n", option);
        return false;
    }
    // The test is >= because the terminating zero needs a place too: a field of 256 bytes takes at
    // most 255 characters, the size - 1 of the message. A longer name is refused, as a cut one
    // could name another file.
    if (std::strlen(path) >= size) {
        std::fprintf(stderr, "trovenc: %s: the file name is longer than %zu characters\n", option, size - 1);
        return false;
    }
    if (!readableFile(path)) {
        std::fprintf(stderr, "trovenc: %s: cannot read '%s': %s\n", option, path, std::strerror(errno));
        return false;
    }
    std::snprintf(field, size, "%s", path);
    return true;
}

// What the command line asks for, before the configuration is applied.
struct Command {
    // The defaults also serve as marks: width 0 means no --size, kbps 0 a fixed QP, and frames -1
    // the whole input.
    int width = 0, height = 0, qp = 30, kbps = 0, frames = -1;
    int preset = TROV_ENC_CAMERA;
    // qpGiven tells "--qp 30" from the default 30, which the check against --kbps needs.
    bool qpGiven = false, nalList = false, yuv444 = false;
    const char *reconPath = nullptr;
    // The pointers go into argv, which lives as long as the program, so nothing is copied or
    // freed.
    std::vector<const char *> files;
    // The settings that override the configuration, applied once it is known.
    std::vector<std::pair<std::string, const char *>> overrides;
};

// Must name the same options as the branches of applyOverride. One left out here is reported as
// unknown; one listed only here would be accepted and change nothing.
bool takesValue(const std::string &a)
{
    if (a == "--entropy" || a == "--transform8x8" || a == "--qmatrix" || a == "--qmatrix-lists" || a == "--qoffset" ||
        a == "--layer-ratios" || a == "--layer-qp-offsets" || a == "--slices" || a == "--force-intra")
        return true;
    for (const IntSetting &k : kIntSettings)
        if (a == k.name)
            return true;
    return false;
}

// Reads the command line into *c; -1 to go on, else the exit status.
int parseCommandLine(int argc, char **argv, Command *c)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value, so the loop does not read it again as an option. At the end of
        // the line it gives null, which each caller has to handle. The next argument is taken
        // whatever it looks like, even with a leading dash.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--size") {
            const char *v = value();
            int w = 0, h = 0;
            char extra = 0;
            // The %c catches anything after the height: "640x480" converts two items, "640x480p"
            // three, and is refused. Width 0 stays free as the mark for a missing --size.
            if (!v || std::sscanf(v, "%dx%d%c", &w, &h, &extra) != 2 || w < 16 || h < 16 || w > 8688 || h > 8688 ||
                (w % 2) || (h % 2)) {
                std::fprintf(stderr, "trovenc: bad --size '%s' (even WxH, 16 to 8688)\n", v ? v : "");
                return 2;
            }
            c->width = w;
            c->height = h;
        } else if (a == "--config") {
            const char *v = value();
            const std::string name = v ? v : "";
            if (name == "camera")
                c->preset = TROV_ENC_CAMERA;
            else if (name == "sip")
                c->preset = TROV_ENC_SIP;
            else if (name == "share")
                c->preset = TROV_ENC_SHARE;
            else {
                std::fprintf(stderr, "trovenc: unknown --config '%s' (camera, sip or share)\n", name.c_str());
                return 2;
            }
        } else if (a == "--qp") {
            if (!parseInt(value(), 0, 51, &c->qp)) {
                std::fprintf(stderr, "trovenc: --qp needs a number from 0 to 51\n");
                return 2;
            }
            c->qpGiven = true;
        } else if (a == "--kbps") {
            if (!parseInt(value(), 1, 100000, &c->kbps)) {
                std::fprintf(stderr, "trovenc: --kbps needs a number from 1 to 100000\n");
                return 2;
            }
        } else if (a == "--frames") {
            if (!parseInt(value(), 1, 1000000, &c->frames)) {
                std::fprintf(stderr, "trovenc: --frames needs a positive number\n");
                return 2;
            }
        } else if (a == "--recon") {
            c->reconPath = value();
            if (!c->reconPath) {
                std::fprintf(stderr, "trovenc: --recon needs a file name\n");
                return 2;
            }
        } else if (a == "--nal-list") {
            c->nalList = true;
        } else if (a == "--yuv444") {
            c->yuv444 = true;
        } else if (takesValue(a)) {
            const char *v = value();
            if (!v) {
                std::fprintf(stderr, "trovenc: %s needs a value\n", a.c_str());
                return 2;
            }
            // Only stored here, because --config may still follow: in "--refs 3 --config sip" the
            // configuration's values are laid down first and the 3 goes on top.
            c->overrides.emplace_back(a, v);
        } else if (a == "--help" || a == "-h") {
            // Ends at once, so the required arguments may be missing; a mistake earlier on the
            // line is still reported first.
            usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "trovenc: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            // A lone "-" lands here too and is used as an ordinary file name. The order counts:
            // the first name is the input, the second the output.
            c->files.push_back(argv[i]);
        }
    }
    if (c->width == 0 || c->files.size() != 2) {
        usage(stderr);
        return 2;
    }
    // --kbps starts at 1, so a non-zero value proves that it was given.
    if (c->qpGiven && c->kbps) {
        std::fprintf(stderr, "trovenc: give either --qp or --kbps, not both\n");
        return 2;
    }
    return -1;
}

// One override on top of the configuration; false after its message.
bool applyOverride(const std::string &name, const char *v, Options &o, const char **listMask)
{
    // A branch that clears ok leaves the message to the end of the function; one that returns
    // false has printed its own. Fields may already hold new values when ok is false, so the
    // caller must drop the options then.
    bool ok = true;
    if (name == "--entropy") {
        const std::string e = v;
        ok = e == "cavlc" || e == "cabac";
        o.params.entropyMode = e == "cabac" ? 1 : 0;
    } else if (name == "--transform8x8") {
        const std::string t = v;
        ok = t == "off" || t == "intra" || t == "inter" || t == "both";
        o.params.transform8x8Intra = t == "intra" || t == "both";
        o.params.transform8x8Inter = t == "inter" || t == "both";
    } else if (name == "--qmatrix") {
        if (!setFileName(o.params.qmatrixFile, sizeof o.params.qmatrixFile, "--qmatrix", v))
            return false;
        o.params.scalingMatrices = 1;
        // All lists are switched on here; a mask from --qmatrix-lists is laid over them later, in
        // buildOptions.
        for (int32_t &f : o.params.scalingListFlags)
            f = 1;
    } else if (name == "--qmatrix-lists") {
        // The mask is only checked and remembered. Written into the flags at once, it would be
        // lost if --qmatrix came after it.
        const std::string m = v;
        ok = m.size() == 12 && m.find_first_not_of("01") == std::string::npos;
        *listMask = v;
    } else if (name == "--qoffset") {
        if (!setFileName(o.params.qoffsetFile, sizeof o.params.qoffsetFile, "--qoffset", v))
            return false;
        o.params.useOffsetFile = 1;
    } else if (name == "--layer-ratios") {
        // The count is not needed: ratios not given keep the configuration's values, so "2,4"
        // replaces the first two of the four.
        int n = 0;
        ok = parseList(v, 1, 16, o.s.layerRatios, 4, &n);
    } else if (name == "--layer-qp-offsets") {
        ok = parseList(v, -51, 51, o.layerQpOffsets, kMaxLayers, &o.layerQpOffsetCount);
    } else if (name == "--force-intra") {
        // A refused list leaves n at 0, so nothing from it is inserted. Order and duplicates do
        // not matter, as encodePictures only searches for the current number.
        int pictures[kMaxForcedPictures] = {}, n = 0;
        ok = parseList(v, 0, 1000000, pictures, kMaxForcedPictures, &n);
        o.forceIntra.insert(o.forceIntra.end(), pictures, pictures + n);
    } else if (name == "--slices") {
        const std::string t = v;
        // rfind with position 0 is a prefix test. "mbs:99" gives mode 1 and 99, "bytes:1200" mode
        // 2 and 1200; a prefix with no number behind it fails in parseInt.
        if (t == "single") {
            o.sliceMode = 0;
            o.sliceArg = 0;
        } else if (t.rfind("mbs:", 0) == 0) {
            o.sliceMode = 1;
            ok = parseInt(t.c_str() + 4, 1, 139264, &o.sliceArg);
        } else if (t.rfind("bytes:", 0) == 0) {
            o.sliceMode = 2;
            ok = parseInt(t.c_str() + 6, 100, 1000000, &o.sliceArg);
        } else {
            ok = false;
        }
    } else {
        // Names without a branch of their own are looked up in the table, and the row's field
        // function says where the number goes.
        for (const IntSetting &k : kIntSettings)
            if (name == k.name && !parseInt(v, k.lo, k.hi, k.field(o))) {
                std::fprintf(stderr, "trovenc: %s needs a number from %d to %d\n", k.name, k.lo, k.hi);
                return false;
            }
    }
    if (!ok)
        std::fprintf(stderr, "trovenc: bad value '%s' for %s (see --help)\n", v, name.c_str());
    return ok;
}

// The configuration's values with the command line's overrides; false
// after a message.
bool buildOptions(const Command &c, int frameRate, Options *o)
{
    // The configuration must come first, since it overwrites the whole of s; overrides applied
    // before it would be lost.
    o->s = trovEncPresetSettings(c.preset, c.width, c.height, frameRate);
    // These three exist in both structures. The overrides change the copies in params, and main
    // hands params to the encoder, so from here on the ones in s no longer count.
    o->params.entropyMode = o->s.entropyMode;
    o->params.transform8x8Intra = o->s.transform8x8Intra;
    o->params.transform8x8Inter = o->s.transform8x8Inter;
    const char *listMask = nullptr;
    // Applied in command-line order, so a setting given twice takes its last value; --force-intra
    // instead collects its lists.
    for (const auto &[name, v] : c.overrides)
        if (!applyOverride(name, v, *o, &listMask))
            return false;
    o->yuvFormat = c.yuv444 ? 1 : 0;
    // The encoder codes 4:4:4 chroma with CAVLC alone.
    if (c.yuv444 && o->params.entropyMode != 0) {
        std::fprintf(stderr, "trovenc: --yuv444 is coded with CAVLC only, and CABAC is asked for (by --entropy "
                             "or the configuration): give --entropy cavlc\n");
        return false;
    }
    // The mask holds whatever order the two options came in.
    if (listMask) {
        // scalingMatrices is set by --qmatrix, so zero here means there is no matrix file for the
        // mask to choose from.
        if (!o->params.scalingMatrices) {
            std::fprintf(stderr, "trovenc: --qmatrix-lists needs --qmatrix\n");
            return false;
        }
        for (int i = 0; i < 12; ++i)
            o->params.scalingListFlags[i] = listMask[i] == '1';
    }
    return true;
}

// rec stays null without --recon, and the code that writes or closes it tests for that.
struct Files {
    FILE *in = nullptr;
    FILE *out = nullptr;
    FILE *rec = nullptr;
};

// Opens the three files; false after a message, with none left open.
bool openFiles(const Command &c, Files *f)
{
    // The input comes first: "wb" empties an existing file at once, so a mistyped input name must
    // fail before the output is touched.
    f->in = std::fopen(c.files[0], "rb");
    if (!f->in) {
        std::fprintf(stderr, "trovenc: cannot open input '%s': %s\n", c.files[0], std::strerror(errno));
        return false;
    }
    f->out = std::fopen(c.files[1], "wb");
    if (!f->out) {
        // The message is printed before the fclose calls, which may change errno.
        std::fprintf(stderr, "trovenc: cannot write output '%s': %s\n", c.files[1], std::strerror(errno));
        std::fclose(f->in);
        return false;
    }
    if (c.reconPath) {
        f->rec = std::fopen(c.reconPath, "wb");
        if (!f->rec) {
            std::fprintf(stderr, "trovenc: cannot write reconstruction '%s': %s\n", c.reconPath, std::strerror(errno));
            std::fclose(f->in);
            std::fclose(f->out);
            return false;
        }
    }
    return true;
}

// Codes every picture of the input; the exit status, and the pictures and
// bytes written through *coded and *totalBytes.
int encodePictures(const Command &c, const Options &o, int frameRate, TrovHandle enc, const Files &f, int *codedOut,
                   long long *totalOut)
{
    const size_t luma = static_cast<size_t>(c.width) * c.height;
    // For 640x480, I420 has 307200 luma and two times 76800 chroma bytes, 460800 a picture; 4:4:4
    // has three times 307200, 921600.
    const size_t chroma = o.yuvFormat == 1 ? luma : static_cast<size_t>(c.width / 2) * (c.height / 2);
    const size_t frameBytes = luma + 2 * chroma;
    std::vector<uint8_t> picture(frameBytes);
    // Both sides are rounded up to whole macroblocks, with 8 bytes for each luma sample and 64 KiB
    // on top. 640x360 counts as 640x368 and gives 235520 * 8 + 65536 = 1949696 bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>((c.width + 15) / 16 * 16) * ((c.height + 15) / 16 * 16) * 8 +
                                65536);
    int qp = c.qp;
    if (c.kbps) {
        // The target is bytes per picture: 500 kbit/s at 25 pictures a second is 62500 / 25 = 2500
        // bytes.
        const int target = static_cast<int>(c.kbps * 1000.0 * 0.125 / frameRate);
        // No handle passes between the rate control calls, so its state is kept on its own side;
        // this call has to come before the updates in the loop.
        trovRateControlInit(target, c.width, c.height);
        qp = trovRateControlStartQp(target, c.width, c.height);
    }
    std::vector<uint8_t> packedList;
    int rc = 0, coded = 0;
    long long totalBytes = 0;
    while (c.frames < 0 || coded < c.frames) {
        const size_t got = std::fread(picture.data(), 1, frameBytes, f.in);
        // Nothing read at a picture boundary is the normal end of the input; a part of a picture,
        // below, is an error. Pictures coded before it stay in the output.
        if (got == 0)
            break;
        if (got != frameBytes) {
            std::fprintf(stderr, "trovenc: input ends inside frame %d (%zu of %zu bytes)\n", coded, got, frameBytes);
            rc = 1;
            break;
        }
        const int *sizes = nullptr;
        int total = 0, intra = 0;
        const uint8_t *recon = nullptr;
        // coded is still the number of the current picture, from 0, because it is raised only
        // after the picture has been written.
        const bool force = std::find(o.forceIntra.begin(), o.forceIntra.end(), coded) != o.forceIntra.end();
        const int r =
            trovEncoderEncode(enc, picture.data(), qp, force ? 1 : 0, &intra, o.sliceMode, o.sliceArg, o.deblockIdc,
                              o.intraThreshold, buffer.data(), buffer.size(), &sizes, &total, &recon);
        if (r < 0) {
            std::fprintf(stderr, "trovenc: frame %d could not be encoded\n", coded);
            rc = 1;
            break;
        }
        const uint8_t *bytes = buffer.data();
        size_t length = static_cast<size_t>(total);
        if (c.nalList) {
            int count = 0;
            // The size list ends with a zero entry.
            while (sizes[count])
                ++count;
            // Allows four bytes for each unit and four more: three units need 16 bytes beyond
            // their data. trovPackNalList then puts the packed length into length, which the write
            // below uses.
            packedList.resize(length + 4 * (static_cast<size_t>(count) + 1));
            if (trovPackNalList(packedList.data(), packedList.size(), &length, bytes, sizes, count) < 0) {
                std::fprintf(stderr,
                             "trovenc: frame %d has a NAL unit over 65535 bytes, which a NAL list cannot "
                             "hold (use smaller slices)\n",
                             coded);
                rc = 1;
                break;
            }
            bytes = packedList.data();
        }
        // The reconstruction is written only after the stream write has succeeded, and has the
        // input's size and format.
        if (std::fwrite(bytes, 1, length, f.out) != length ||
            (f.rec && std::fwrite(recon, 1, frameBytes, f.rec) != frameBytes)) {
            std::fprintf(stderr, "trovenc: write failed: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        // Counts the coded stream, not the packed list, so with --nal-list the output file is
        // larger than the total reported. The rate control gets the same figure and so does not
        // pay for the records.
        totalBytes += total;
        if (c.kbps)
            qp = trovRateControlUpdate(qp, total, intra);
        ++coded;
    }
    // A picture count that was asked for must be reached. Testing rc keeps this from adding a
    // second message to an earlier failure, and the next check from adding one to this.
    if (c.frames > 0 && coded < c.frames && rc == 0) {
        std::fprintf(stderr, "trovenc: input holds only %d of %d frames\n", coded, c.frames);
        rc = 1;
    }
    if (coded == 0 && rc == 0) {
        std::fprintf(stderr, "trovenc: input holds no whole frame\n");
        rc = 1;
    }
    *codedOut = coded;
    *totalOut = totalBytes;
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    Command c;
    const int parsed = parseCommandLine(argc, argv, &c);
    if (parsed >= 0)
        return parsed;
    // Raw pictures carry no rate. The configuration and the rate control's byte target both depend
    // on this value and must get the same one.
    const int frameRate = 25;
    Options o;
    // Settings are checked before openFiles, so a bad option does not empty an existing output
    // file. Such mistakes exit with 2, failures from here on with 1.
    if (!buildOptions(c, frameRate, &o))
        return 2;
    Files f;
    if (!openFiles(c, &f))
        return 1;
    const TrovEncSettings &s = o.s;
    // Values from s go in one by one, many of them plain ints, so the compiler would not notice
    // two exchanged; entropy, transform and matrix settings travel in params.
    TrovHandle enc = trovEncoderCreate(c.width, c.height, s.idrMode, s.refCount, s.motionMethod, s.searchRounds,
                                       s.subPelLevel, s.staticThreshold, o.yuvFormat, &o.params, s.intraRefreshRate,
                                       s.constrainedIntraPred, s.intraInP, s.intraPeriod, s.temporalLevels,
                                       s.layerRatios, s.firstNonRefLayer, s.maxQpLowering, s.skipRefreshRate);
    if (!enc) {
        std::fprintf(stderr, "trovenc: the encoder could not be created for %dx%d with these settings\n", c.width,
                     c.height);
        std::fclose(f.in);
        std::fclose(f.out);
        if (f.rec)
            std::fclose(f.rec);
        return 1;
    }
    // Has to come before the first picture is coded. Layers not named get 0: "0,2" becomes 0, 2,
    // 0, 0, 0.
    if (o.layerQpOffsetCount > 0) {
        int offsets[kMaxLayers] = {};
        for (int k = 0; k < kMaxLayers; ++k)
            offsets[k] = k < o.layerQpOffsetCount ? o.layerQpOffsets[k] : 0;
        trovEncoderSetLayerQpOffsets(enc, offsets);
    }
    int coded = 0;
    long long totalBytes = 0;
    int rc = encodePictures(c, o, frameRate, enc, f, &coded, &totalBytes);
    // The size list and the reconstruction come from the encoder, so it is released only after
    // encodePictures is done with them.
    trovEncoderDestroy(enc);
    std::fclose(f.in);
    // Buffered bytes may reach the disk only now, so a full disk can first show here; the input
    // was only read, and its result is not needed.
    if (std::fclose(f.out) != 0) {
        std::fprintf(stderr, "trovenc: closing the output failed\n");
        rc = 1;
    }
    if (f.rec && std::fclose(f.rec) != 0)
        rc = 1;
    if (rc == 0)
        std::fprintf(stderr, "trovenc: %d frames, %lld bytes\n", coded, totalBytes);
    return rc;
}

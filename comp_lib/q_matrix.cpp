// Quantisation-matrix and rounding-offset configuration files.
#include "q_matrix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_context.h"
#include "parset.h"

namespace {

// The position of a name is the index of its list in ctx->qmatrix4x4, in qmatrixFound and in
// config.scalingListFlags, so the names cannot be reordered alone.
const char *const kMatrix4x4Names[6] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
                                        "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV"};
// Intra and inter alternate here, unlike in the 4x4 names. Entry i is list 6 + i in the flags, and
// defaultMatrix relies on the even entries being intra.
const char *const kMatrix8x8Names[6] = {"INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
                                        "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};
// The order must agree with offsetList4x4 in q_offsets.cpp: three planes for each intra slice
// kind, then the inter lists for P from 9 and for B from 12.
const char *const kOffset4x4Names[15] = {"INTRA4X4_LUMA_INTRA",  "INTRA4X4_CHROMAU_INTRA",  "INTRA4X4_CHROMAV_INTRA",
                                         "INTRA4X4_LUMA_INTERP", "INTRA4X4_CHROMAU_INTERP", "INTRA4X4_CHROMAV_INTERP",
                                         "INTRA4X4_LUMA_INTERB", "INTRA4X4_CHROMAU_INTERB", "INTRA4X4_CHROMAV_INTERB",
                                         "INTER4X4_LUMA_INTERP", "INTER4X4_CHROMAU_INTERP", "INTER4X4_CHROMAV_INTERP",
                                         "INTER4X4_LUMA_INTERB", "INTER4X4_CHROMAU_INTERB", "INTER4X4_CHROMAV_INTERB"};
// Grouped by plane, five names each: intra in I, P and B slices, then inter in P and B.
// offsetList8x8 computes its indices from this layout.
const char *const kOffset8x8Names[15] = {
    "INTRA8X8_LUMA_INTRA",     "INTRA8X8_LUMA_INTERP",    "INTRA8X8_LUMA_INTERB",    "INTER8X8_LUMA_INTERP",
    "INTER8X8_LUMA_INTERB",    "INTRA8X8_CHROMAU_INTRA",  "INTRA8X8_CHROMAU_INTERP", "INTRA8X8_CHROMAU_INTERB",
    "INTER8X8_CHROMAU_INTERP", "INTER8X8_CHROMAU_INTERB", "INTRA8X8_CHROMAV_INTRA",  "INTRA8X8_CHROMAV_INTERP",
    "INTRA8X8_CHROMAV_INTERB", "INTER8X8_CHROMAV_INTERP", "INTER8X8_CHROMAV_INTERB"};

// Splits a configuration text into tokens; false when there are more
// than maxTokens.
bool tokenise(const char *text, size_t maxTokens, std::vector<std::string> *out)
{
    out->clear();
    std::string cur;
    bool inToken = false, quoted = false;
    // Ends the current token, if there is one. Runs of separators therefore add nothing, while an
    // opening quote sets inToken, so that "" still yields an empty token.
    auto finish = [&]() {
        if (inToken)
            out->push_back(cur);
        cur.clear();
        inToken = false;
    };
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        // Carriage returns are dropped everywhere, so files with CR LF line ends split just like
        // those with LF.
        if (c == '\r')
            continue;
        // A line end also closes an open quote, so a missing closing quote cannot swallow the
        // following lines.
        if (c == '\n') {
            finish();
            quoted = false;
            continue;
        }
        // Inside quotes, blanks, commas and '#' are ordinary characters, which is why this test
        // precedes theirs.
        if (quoted) {
            if (c == '"') {
                finish();
                quoted = false;
            } else {
                cur += c;
            }
            continue;
        }
        if (c == '#') {
            finish();
            // Looks one character ahead and stops before the newline or the terminator, so the
            // outer loop's own step lands on it and still handles the line end.
            while (p[1] && p[1] != '\n')
                ++p;
            continue;
        }
        if (c == '"') {
            finish();
            quoted = true;
            inToken = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == ',') {
            finish();
            continue;
        }
        // '=' is an ordinary character and not a separator: "A = 1" gives three tokens but "A=1"
        // just one. The parser needs "=" as a token of its own, so it must stand between
        // separators.
        cur += c;
        inToken = true;
    }
    finish();
    // The limit is checked only after the whole text is split, so `out` holds all the tokens even
    // when the result is false.
    return out->size() <= maxTokens;
}

// Accepts a decimal integer that fills the whole token: "12" passes, while "12x" stops at 'x' and
// fails. On failure *v is left untouched.
bool parseInt(const std::string &s, long *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    const long x = std::strtol(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    *v = x;
    return true;
}

int16_t toInt16(long v)
{
    // Values outside 16 bits cannot be meant; they land outside every valid
    // range and are refused by the checks that follow.
    if (v > 32767 || v < -32768)
        return 0;
    return static_cast<int16_t>(v);
}

// One list target of an item name.
struct Target {
    // Where the parsed values go; null means that the name is unknown.
    int16_t *values = nullptr;
    // Number of values the item must supply, 16 or 64 for the lists in use here.
    int count = 0;
    // Optional flag set once the list has been read in full; null when the caller does not track
    // presence.
    int *found = nullptr;
};

// Parses the items of a token list into the targets chosen by `lookup`.
// 0, or -1 with the message.
template<typename Lookup>
int parseItems(const std::vector<std::string> &tokens, Lookup lookup, char *message, size_t messageSize)
{
    size_t i = 0;
    // The last token never starts an item.
    while (i + 1 < tokens.size()) {
        const std::string &name = tokens[i];
        Target t = lookup(name);
        if (!t.values) {
            std::snprintf(message, messageSize, " Parsing error in config file: Parameter Name '%s' not recognized.",
                          name.c_str());
            return -1;
        }
        if (tokens[i + 1] != "=") {
            std::snprintf(message, messageSize,
                          " Parsing error in config file: '=' expected as the second token in each item.");
            return -1;
        }
        // A whole item must remain: the name, "=" and every value.
        if (tokens.size() - i - 2 < static_cast<size_t>(t.count)) {
            // No token is left to quote as the wrong one, so the message shows an empty string.
            // Without this check the loop below would index past the end of the tokens.
            std::snprintf(message, messageSize,
                          " Parsing error: Expected numerical value for Parameter of %s, found '%s'.", name.c_str(),
                          "");
            return -1;
        }
        // Values go straight into the target, so an error halfway leaves the earlier ones
        // overwritten. Callers cope either through the found flag, which is not set in that case,
        // or by parsing into a copy.
        for (int k = 0; k < t.count; ++k) {
            long v = 0;
            const std::string &tok = tokens[i + 2 + k];
            if (!parseInt(tok, &v)) {
                std::snprintf(message, messageSize,
                              " Parsing error: Expected numerical value for Parameter of %s, found '%s'.", name.c_str(),
                              tok.c_str());
                return -1;
            }
            t.values[k] = toInt16(v);
        }
        if (t.found)
            *t.found = 1;
        std::printf(".");
        // Steps over the name, the "=" and the values: 18 tokens for a 4x4 list, 66 for an 8x8
        // list. A name that occurs twice is simply read again, and the later values win.
        i += 2 + static_cast<size_t>(t.count);
    }
    return 0;
}

void reportParseError(const char *message) { trovReportError(__FILE__, __LINE__, message, -1); }

// Even offsets from 6 are intra: list 8, INTRA8X8_CHROMAU, gives (8 - 6) % 2 = 0 and so the intra
// default, while list 9 gives the inter one.
const uint8_t *defaultMatrix(int list)
{
    // list 0..5 the 4x4 lists, 6..11 the 8x8 lists in file order.
    if (list < 6)
        return list < 3 ? trovDefault4x4Intra : trovDefault4x4Inter;
    return ((list - 6) % 2 == 0) ? trovDefault8x8Intra : trovDefault8x8Inter;
}

} // namespace

// Finds the size by seeking to the end, then reads the file in one go. Each failure after opening
// closes the file before returning null, so the caller has only the buffer to free.
char *GetConfigExtFileContent(const char *path, char *message, size_t messageSize)
{
    FILE *f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        std::snprintf(message, messageSize, "Cannot open configuration file %s.", path ? path : "(null)");
        return nullptr;
    }
    if (std::fseek(f, 0, SEEK_END) != 0) {
        std::snprintf(message, messageSize, "Cannot fseek in configuration file %s.", path);
        std::fclose(f);
        return nullptr;
    }
    const long size = std::ftell(f);
    // ftell reports failure as -1, which the first test catches; a file of exactly the maximum
    // size is still accepted.
    if (size < 0 || size > TROV_CONFIG_MAX_FILE_BYTES) {
        std::snprintf(message, messageSize, "Unreasonable Filesize %ld reported by ftell for configuration file %s.",
                      size, path);
        std::fclose(f);
        return nullptr;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        std::snprintf(message, messageSize, "Cannot fseek in configuration file %s.", path);
        std::fclose(f);
        return nullptr;
    }
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buf) {
        std::snprintf(message, messageSize, "GetConfigExtFileContent: no memory");
        std::fclose(f);
        return nullptr;
    }
    const size_t n = std::fread(buf, 1, static_cast<size_t>(size), f);
    // The terminator goes after the bytes actually read and not at `size`, because a text-mode
    // read may deliver fewer characters than the file has bytes.
    buf[n] = '\0';
    std::fclose(f);
    return buf;
}

// Parsing and checking are separate steps: after a parse error the lists completed before it stay
// in use, and the second loop fills in defaults for the others. A null text skips the parsing. The
// found flags are not cleared here, so they must be zero beforehand for absent lists to be
// noticed.
void trovParseQMatrixText(TrovContext *ctx, const char *text)
{
    char message[TROV_CONFIG_MESSAGE_BYTES];
    std::vector<std::string> tokens;
    if (text) {
        int rc = -1;
        // A file naming all twelve lists once needs 6 * 18 + 6 * 66 = 504 tokens, well within the
        // limit.
        if (!tokenise(text, TROV_QMATRIX_MAX_TOKENS, &tokens)) {
            std::snprintf(message, sizeof message, " Parsing error in config file: too many tokens.");
        } else {
            rc = parseItems(
                tokens,
                [ctx](const std::string &name) {
                    // Stays null unless a name matches, which parseItems reports as an unknown
                    // parameter.
                    Target t;
                    for (int i = 0; i < 6; ++i) {
                        if (name == kMatrix4x4Names[i])
                            t = Target{ctx->qmatrix4x4[i], 16, &ctx->qmatrixFound[i]};
                        if (name == kMatrix8x8Names[i])
                            t = Target{ctx->qmatrix8x8[i], 64, &ctx->qmatrixFound[6 + i]};
                    }
                    return t;
                },
                message, sizeof message);
        }
        if (rc != 0) {
            std::printf("\nError: %s\n", message);
            reportParseError(message);
        }
    }
    // Every used list must be present and within 1..255.
    for (int list = 0; list < 12; ++list) {
        // A list whose flag is off is neither checked nor given defaults; it keeps whatever was
        // parsed.
        if (!ctx->config.scalingListFlags[list])
            continue;
        int16_t *values = list < 6 ? ctx->qmatrix4x4[list] : ctx->qmatrix8x8[list - 6];
        const int count = list < 6 ? 16 : 64;
        const char *name = list < 6 ? kMatrix4x4Names[list] : kMatrix8x8Names[list - 6];
        bool useDefault = false;
        if (!ctx->qmatrixFound[list]) {
            std::printf("\n%s matrix definition not found. Setting default values.", name);
            useDefault = true;
        } else {
            // One bad value discards the whole list. The range fits a byte and leaves out zero,
            // which matters because trovAssignQuantMatrices divides by the weights.
            for (int k = 0; k < count; ++k)
                if (values[k] < 1 || values[k] > 255) {
                    std::printf("\n%s value exceed range. (Value must be 1 to 255)\n", name);
                    std::printf("Setting default values for this matrix.");
                    useDefault = true;
                    break;
                }
        }
        if (useDefault) {
            const uint8_t *d = defaultMatrix(list);
            for (int k = 0; k < count; ++k)
                values[k] = d[k];
        }
    }
    std::printf("\n");
}

void trovParseQMatrixFile(TrovContext *ctx, const char *path)
{
    char message[TROV_CONFIG_MESSAGE_BYTES];
    std::printf("Parsing QMatrix file %s ", path ? path : "");
    char *content = GetConfigExtFileContent(path, message, sizeof message);
    if (!content)
        std::printf("\nError: %s\nProceeding with default values for all matrices.", message);
    // Called even when the file could not be read: content is then null, and the used lists not
    // yet marked as found receive their defaults. The std::free below accepts null too.
    trovParseQMatrixText(ctx, content);
    std::free(content);
}

// Unlike trovParseQMatrixText, this needs a non-null text, since the tokeniser reads it at once.
int trovParseQOffsetMatrixText(TrovContext *ctx, const char *text, char *message, size_t messageSize)
{
    // Parsed into a copy: a failure leaves the defaults in force.
    int16_t o4[15][16];
    int16_t o8[15][64];
    // Starting from the defaults lets a file name only some lists; the rest keep their built-in
    // values, so no found flags are needed.
    trovDefaultQOffsets(o4, o8);
    std::vector<std::string> tokens;
    // All thirty lists take 15 * 18 + 15 * 66 = 1260 tokens, which is why this limit is higher
    // than the matrix file's.
    if (!tokenise(text, TROV_QOFFSET_MAX_TOKENS, &tokens)) {
        std::snprintf(message, messageSize, " Parsing error in config file: too many tokens.");
        return -1;
    }
    const int rc = parseItems(
        tokens,
        [&](const std::string &name) {
            Target t;
            for (int i = 0; i < 15; ++i) {
                if (name == kOffset4x4Names[i])
                    t = Target{o4[i], 16, nullptr};
                if (name == kOffset8x8Names[i])
                    t = Target{o8[i], 64, nullptr};
            }
            return t;
        },
        message, messageSize);
    if (rc != 0)
        return -1;
    // An offset is a fraction of a quantiser step in 1/2048: a negative one
    // would turn levels against their coefficient's sign, and one of a whole
    // step or more would code a level for a zero coefficient.
    for (int i = 0; i < 30; ++i) {
        // One index covers both sets: 0 to 14 are the 4x4 lists, 15 to 29 the 8x8 lists at i - 15.
        const bool is4x4 = i < 15;
        const int16_t *values = is4x4 ? o4[i] : o8[i - 15];
        for (int k = 0; k < (is4x4 ? 16 : 64); ++k)
            if (values[k] < 0 || values[k] > TROV_QOFFSET_MAX_VALUE) {
                std::snprintf(message, messageSize, " Parsing error: offset %d of %s out of range (0 to %d).",
                              values[k], is4x4 ? kOffset4x4Names[i] : kOffset8x8Names[i - 15], TROV_QOFFSET_MAX_VALUE);
                return -1;
            }
    }
    // Both sets are copied only after every check has passed, so ctx never holds a mixture of old
    // and new offsets.
    std::memcpy(ctx->qoffset4x4, o4, sizeof o4);
    std::memcpy(ctx->qoffset8x8, o8, sizeof o8);
    return 0;
}

int trovParseQOffsetMatrixFile(TrovContext *ctx, const char *path)
{
    char message[TROV_CONFIG_MESSAGE_BYTES];
    std::printf("Parsing Quantization Offset Matrix file %s ", path ? path : "");
    char *content = GetConfigExtFileContent(path, message, sizeof message);
    // Starts as a failure so that an unreadable file and a parse error share the report below; in
    // either case `message` has been filled by the step that failed.
    int rc = -1;
    if (content)
        rc = trovParseQOffsetMatrixText(ctx, content, message, sizeof message);
    std::free(content);
    if (rc != 0) {
        std::printf("\nError: %s\nProceeding with default values for all matrices.", message);
        reportParseError(message);
        return -1;
    }
    std::printf("\n");
    return 0;
}

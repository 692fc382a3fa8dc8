// The camera MJPEG decoder against frames libjpeg makes and decodes: the
// sampling layouts, grey frames, restart intervals, frames without Huffman
// tables, and each refusal's result code.
#include "CVideoIn.h"
#include "camera.h"
#include "colorconv.h"
#include "mjpeg.h"
#include "video_support.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdlib>

#include <vector>

using namespace videotest;

namespace {

// Result code and pixels of one jpegDecode call. The packed picture has two bytes per pixel: luma
// first, then Cb at even x and Cr at odd x, so a pair of pixels shares one chroma sample of each
// kind.
struct Decoded {
    int result = -100;
    std::vector<uint8_t> packed;
};

Decoded decode(const std::vector<uint8_t> &jpeg, int w, int h)
{
    Decoded d;
    // jpegDecode takes the size by reference and may write the frame's own size into it, so it
    // gets copies and the caller's values stay as they were.
    int width = w, height = h;
    d.result = jpegDecode(d.packed, jpeg.data(), jpeg.size(), width, height);
    return d;
}

// Largest differences of our packed 4:2:2 against libjpeg's planes: luma,
// and chroma at the sample each pixel pair takes.
void compareWithLibjpeg(const std::vector<uint8_t> &jpeg, const JpegOptions &o, int lumaTolerance, int chromaTolerance)
{
    Plane y, cb, cr;
    // A failed ASSERT leaves only this helper, which is why it returns void; the caller's loop
    // goes on with its next row.
    ASSERT_TRUE(referenceDecode(jpeg, y, cb, cr));
    const Decoded d = decode(jpeg, o.width, o.height);
    ASSERT_EQ(d.result, JpegOk);
    int dy = 0, dc = 0;
    for (int r = 0; r < o.height; ++r)
        for (int x = 0; x < o.width; ++x) {
            const uint8_t *p = &d.packed[(size_t(r) * o.width + x) * 2];
            dy = std::max(dy, std::abs(int(p[0]) - y.data[size_t(r) * o.width + x]));
            // Both pixels of a pair are checked against the reference chroma at the even one. For
            // x = 5 the pair is 4, and p[1] is compared with Cr at column 4; for x = 4 it is Cb at
            // column 4. The reference planes are indexed at full width whatever the sampling.
            const int pair = x & ~1;
            const int refC = (x & 1) ? cr.data[size_t(r) * o.width + pair] : cb.data[size_t(r) * o.width + pair];
            // A grey frame carries no chroma, so its packed chroma bytes have to be the neutral
            // 128. refC is read before this choice, so the reference planes need width x height
            // samples for grey frames too.
            dc = std::max(dc, std::abs(int(p[1]) - (o.components == 1 ? 128 : refC)));
        }
    EXPECT_LE(dy, lumaTolerance);
    EXPECT_LE(dc, chromaTolerance);
}

TEST(Mjpeg, LayoutsAgreeWithLibjpeg)
{
    // The options run width, height, components, luma sampling across and down, then the restart
    // interval. Some sizes leave part of a block group over: 1080 lines are 67.5 MCU rows of 16,
    // and 72 pixels are 4.5 MCUs of 16. The 128x64 4:2:2 frame has 64 MCUs, so with restarts every
    // 3 the intervals run across row ends and the last one holds a single MCU.
    struct Row {
        const char *name;
        JpegOptions o;
        // Used for luma and chroma alike. A block with only a DC coefficient is flat, which leaves
        // little room for two inverse transforms to round differently, hence 1 instead of 3 in
        // those rows.
        int tolerance;
    } rows[] = {
        {"4:4:4", {64, 48, 3, 1, 1}, 3},
        {"4:2:2", {64, 48, 3, 2, 1}, 3},
        {"4:2:0", {64, 48, 3, 2, 2}, 3},
        {"grey", {64, 48, 1, 1, 1}, 3},
        {"restarts every 3 MCUs", {128, 64, 3, 2, 1, 3}, 3},
        {"restarts every MCU, 4:2:0", {64, 64, 3, 2, 2, 1}, 3},
        {"1920x1080 4:2:0 (a half MCU row)", {1920, 1080, 3, 2, 2}, 3},
        {"width a multiple of 8 only, 4:2:2", {72, 16, 3, 2, 1}, 3},
        {"DC-only blocks", {64, 48, 3, 1, 1, 0, 75, true}, 1},
        {"DC-only blocks 4:2:0", {64, 48, 3, 2, 2, 0, 75, true}, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> jpeg = makeJpeg(row.o);
        ASSERT_FALSE(jpeg.empty());
        compareWithLibjpeg(jpeg, row.o, row.tolerance, row.tolerance);
    }
}

TEST(Mjpeg, FramesWithoutHuffmanTablesUseTheStandardOnes)
{
    JpegOptions o;
    const std::vector<uint8_t> full = makeJpeg(o);
    const std::vector<uint8_t> stripped = stripDht(full);
    // Shows that a table was really removed; otherwise the next check would compare a frame with
    // itself.
    ASSERT_LT(stripped.size(), full.size());
    // The pictures can agree only while makeJpeg's frames use the standard tables. Two failed
    // decodes could also compare equal, so the result code is checked as well.
    EXPECT_EQ(decode(stripped, o.width, o.height).packed, decode(full, o.width, o.height).packed);
    EXPECT_EQ(decode(stripped, o.width, o.height).result, JpegOk);
}

// Patches one byte of a marker segment: the segment's marker, the offset
// inside its body (after the length), the new value.
std::vector<uint8_t> patchSegment(std::vector<uint8_t> jpeg, int marker, size_t offset, uint8_t value)
{
    // Starts behind the two SOI bytes and steps from segment to segment by the stored length, so a
    // body byte that looks like a marker is not taken for one. The length counts its own two bytes
    // but not the marker: a segment at 2 with length 67 is followed by one at 71. Data after a
    // scan header has no such lengths, so the marker wanted must come no later than the first scan
    // header.
    size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == marker) {
            // Only the first segment with this marker is changed. The offset is not compared with
            // the segment's length, so it has to lie inside the body.
            jpeg[i + 4 + offset] = value;
            return jpeg;
        }
        i += 2 + len;
    }
    // ASSERT macros cannot be used in a function that returns a value, so a missing marker is
    // noted as a failure and the frame goes back unpatched.
    ADD_FAILURE() << "no marker " << marker;
    return jpeg;
}

// Plain byte search that, unlike patchSegment, also finds restart markers within the scan data.
// There a 0xFF data byte is followed by a stuffed 0x00, so it does not match a marker. The callers
// use the index directly, so the marker they ask for must be in the frame.
size_t findMarker(const std::vector<uint8_t> &jpeg, uint8_t marker, size_t from = 2)
{
    for (size_t i = from; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker)
            return i;
    return std::string::npos;
}

// Replaces the body of the first segment with the given marker.
std::vector<uint8_t> replaceSegment(const std::vector<uint8_t> &jpeg, uint8_t marker, const std::vector<uint8_t> &body)
{
    const size_t at = findMarker(jpeg, marker);
    const size_t len = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    // Copies up to and including the marker's two bytes; the old length and body are left out.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + long(at) + 2);
    // The length is big-endian and includes itself: the 317-byte body of dht300 gives 319, written
    // as 0x01 0x3F.
    out.push_back(uint8_t((body.size() + 2) >> 8));
    out.push_back(uint8_t(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
    // Resumes right behind the old segment, whose length field already covers its own two bytes.
    // Later segments with the same marker stay in place.
    out.insert(out.end(), jpeg.begin() + long(at + 2 + len), jpeg.end());
    return out;
}

TEST(Mjpeg, ResultCodes)
{
    JpegOptions o; // 64x48 4:2:0
    const std::vector<uint8_t> good = makeJpeg(o);
    JpegOptions r = o;
    // 64x48 in 4:2:0 is 4 x 3 MCUs, so an interval of 2 gives six intervals with five markers
    // between them, 0xD0 to 0xD4.
    r.restartInterval = 2;
    const std::vector<uint8_t> restarts = makeJpeg(r);

    std::vector<uint8_t> noRst = restarts;
    const size_t rst = findMarker(noRst, 0xD1);
    // Takes out just the two bytes of the second restart marker, so the data of the intervals on
    // either side of it run together.
    noRst.erase(noRst.begin() + long(rst), noRst.begin() + long(rst) + 2);

    std::vector<uint8_t> trailing = good;
    // The frame ends in 0xFF 0xD9; changing the last byte removes the end marker and leaves all
    // the scan data intact.
    trailing[trailing.size() - 1] = 0x00;
    std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 2));

    // A table body is one class-and-id byte, 16 counts for the code lengths 1 to 16, then the
    // symbols. A count is one byte, so 300 symbols need two lengths. These codes would fit in 16
    // bits, so it is the number of symbols, above 256, that makes the table bad.
    std::vector<uint8_t> dht300(1 + 16 + 300, 0);
    dht300[0] = 0x10;
    dht300[16] = 255; // 255 codes of 16 bits plus 45 of 15 bits: 300 symbols
    dht300[15] = 45;
    std::vector<uint8_t> overfull(1 + 16 + 3, 0);
    overfull[0] = 0x00;
    // One bit gives only two codes, so here the code space overflows although the symbol count is
    // small and matches the body.
    overfull[1] = 3; // three codes of one bit
    // Scan header with five components.
    std::vector<uint8_t> scan5 = {5, 1, 0, 2, 0x11, 3, 0x11, 1, 0, 1, 0, 0, 63, 0};

    // Offsets in the frame header (0xC0) body: 0 is the precision, 3 and 4 the width, and from 6
    // on each component has three bytes: id, sampling, quantisation table. So 7 and 8 belong to
    // luma, 10 and 13 are the two chroma samplings. A sampling byte holds the horizontal factor in
    // its high half: 0x31 is 3x1. In the scan header (0xDA), 0 is the component count, 1 the first
    // id and 2 its Huffman selectors.
    struct Row {
        const char *name;
        std::vector<uint8_t> data;
        // The size asked of the decoder. The 1282 row asks for the very width patched in (0x0502),
        // so it is refused for the size itself and not as a mismatch with the request.
        int w, h;
        int expected;
    } rows[] = {
        {"good", good, 64, 48, JpegOk},
        {"no SOI", std::vector<uint8_t>(good.begin() + 2, good.end()), 64, 48, JpegNotJpeg},
        {"empty", {}, 64, 48, JpegNotJpeg},
        {"12-bit", patchSegment(good, 0xC0, 0, 12), 64, 48, JpegBadPrecision},
        {"width 1282", patchSegment(patchSegment(good, 0xC0, 3, 0x05), 0xC0, 4, 0x02), 1282, 48, JpegBadSize},
        {"other size", good, 320, 240, JpegOtherSize},
        {"sampling 4", patchSegment(good, 0xC0, 7, 0x41), 64, 48, JpegBadSampling},
        {"quantisation id 4", patchSegment(good, 0xC0, 8, 4), 64, 48, JpegBadTableId},
        {"Huffman selector 2", patchSegment(good, 0xDA, 2, 0x20), 64, 48, JpegBadTableId},
        {"luma sampled 3x1", patchSegment(good, 0xC0, 7, 0x31), 64, 48, JpegBadScan},
        {"chroma 2x1 under luma 1x2", patchSegment(patchSegment(good, 0xC0, 7, 0x12), 0xC0, 10, 0x21), 64, 48,
         JpegBadScan},
        {"chroma factor 0", patchSegment(good, 0xC0, 13, 0x10), 64, 48, JpegBadScan},
        {"no scan components", patchSegment(good, 0xDA, 0, 0), 64, 48, JpegBadScan},
        {"scan names an unknown component", patchSegment(good, 0xDA, 1, 9), 64, 48, JpegUnknownComponent},
        {"five scan components", replaceSegment(good, 0xDA, scan5), 64, 48, JpegTooManyComponents},
        {"restarts decoded", restarts, 64, 48, JpegOk},
        {"a restart marker missing", noRst, 64, 48, JpegMissingRestart},
        {"trailing byte instead of EOI", trailing, 64, 48, JpegMissingEnd},
        {"cut in the middle of the scan", truncated, 64, 48, JpegMissingEnd},
        {"cut in the headers", std::vector<uint8_t>(good.begin(), good.begin() + 30), 64, 48, JpegBadHeader},
        {"DHT of 300 symbols", replaceSegment(good, 0xC4, dht300), 64, 48, JpegBadHeader},
        {"over-full DHT", replaceSegment(good, 0xC4, overfull), 64, 48, JpegBadHeader},
        {"DHT of class 2", patchSegment(good, 0xC4, 0, 0x20), 64, 48, JpegBadHeader},
        {"16-bit DQT", patchSegment(good, 0xDB, 0, 0x10), 64, 48, JpegBadHeader},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> out;
        int w = row.w, h = row.h;
        // The empty row passes a null pointer with size 0, which the decoder has to answer with
        // JpegNotJpeg without reading.
        EXPECT_EQ(jpegDecode(out, row.data.empty() ? nullptr : row.data.data(), row.data.size(), w, h), row.expected);
        // On a size mismatch the decoder hands back the frame's real size through w and h and
        // writes no pixels.
        if (row.expected == JpegOtherSize) {
            EXPECT_EQ(w, 64);
            EXPECT_EQ(h, 48);
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(Mjpeg, TrailingGarbageStillWritesThePicture)
{
    JpegOptions o;
    const std::vector<uint8_t> good = makeJpeg(o);
    std::vector<uint8_t> trailing = good;
    trailing[trailing.size() - 1] = 0x00;
    const Decoded a = decode(good, 64, 48), b = decode(trailing, 64, 48);
    // This code comes with a complete picture, so a result other than JpegOk does not by itself
    // mean that the output is missing.
    EXPECT_EQ(b.result, JpegMissingEnd);
    EXPECT_EQ(a.packed, b.packed);
}

// The camera converter: a frame that does not decode repeats the last
// good picture, grey before the first.
TEST(Mjpeg, ConverterKeepsTheLastGoodPicture)
{
    // Comes before the first mjpegToI420 call, as in the other test that calls the converter
    // directly.
    initColorTables();
    JpegOptions o;
    o.width = 80;
    o.height = 48;
    const std::vector<uint8_t> good = makeJpeg(o);
    std::vector<uint8_t> broken(good.begin(), good.begin() + 40);
    // I420 at 80x48 takes 3840 luma bytes and twice 960 chroma bytes, 5760 in all. The zero fill
    // makes the grey written by the first call visible.
    std::vector<uint8_t> out(80 * 48 * 3 / 2, 0);
    // The converter keeps the last good picture between calls, so the order matters: the broken
    // frame has to come before the good one to show the grey start.
    mjpegToI420(out.data(), 80, broken.data(), broken.size(), 80, 48);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 128));
    mjpegToI420(out.data(), 80, good.data(), good.size(), 80, 48);
    const std::vector<uint8_t> first = out;
    // If the good picture were itself plain grey, the repeat checked below could not be told from
    // the grey fallback.
    EXPECT_NE(first, std::vector<uint8_t>(out.size(), 128));
    // Cleared so that the match below proves the converter wrote the picture again, not that it
    // left the buffer alone.
    std::fill(out.begin(), out.end(), 0);
    mjpegToI420(out.data(), 80, broken.data(), broken.size(), 80, 48);
    EXPECT_EQ(out, first);
    // A frame of another size than the negotiated one is refused the same way.
    JpegOptions big = o;
    big.width = 160;
    const std::vector<uint8_t> other = makeJpeg(big);
    mjpegToI420(out.data(), 80, other.data(), other.size(), 80, 48);
    EXPECT_EQ(out, first);
}

// Frames as another encoder writes them: ffmpeg's MJPEG encoder at the
// camera's 1280x720, 4:2:0, moving content. Each frame decodes whole, and
// the camera converter's I420 is within a few levels of libavcodec's own
// decode of the same file.
TEST(Mjpeg, FramesOfFfmpegsEncoderAgreeWithLibavcodec)
{
    const QString dir = testSubfolder("ffmpeg-mjpeg");
    const int w = 1280, h = 720, frames = 6, frameBytes = w * h * 3 / 2;
    auto ffmpeg = [](const QStringList &args) {
        QProcess p;
        // Error text goes into the same channel as normal output, so readAll() below can show it
        // in the failure.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("ffmpeg", QStringList{"-hide_banner", "-nostats", "-loglevel", "error", "-y"} + args);
        // A program that does not start or runs past 60 s makes waitForFinished false, and its
        // exit code is then not consulted.
        const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
        if (!ok)
            ADD_FAILURE() << p.readAll().toStdString();
        return ok;
    };
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=15", "-frames:v", QString::number(frames),
                        "-pix_fmt", "yuvj420p", "-q:v", "3", "-f", "mjpeg", dir + "/cam.mjpeg"}));
    // The second run decodes the same file to raw planes, frame after frame without headers, so
    // reference picture f starts at f * frameBytes.
    ASSERT_TRUE(
        ffmpeg({"-f", "mjpeg", "-i", dir + "/cam.mjpeg", "-pix_fmt", "yuvj420p", "-f", "rawvideo", dir + "/ref.yuv"}));
    QFile mj(dir + "/cam.mjpeg"), rf(dir + "/ref.yuv");
    ASSERT_TRUE(mj.open(QIODevice::ReadOnly) && rf.open(QIODevice::ReadOnly));
    const QByteArray stream = mj.readAll(), refs = rf.readAll();
    // Guards the pointer arithmetic below: six whole frames of 1382400 bytes must be there.
    ASSERT_EQ(refs.size(), frames * frameBytes);
    initColorTables();
    std::vector<uint8_t> out(static_cast<size_t>(frameBytes));
    int start = 0;
    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        // The stream has no index, so frames are split where an end marker is directly followed by
        // a start marker. The + 2 keeps the end marker with this frame and puts the next start on
        // 0xFF 0xD8; the last frame runs to the end of the file.
        const int end = f + 1 < frames ? stream.indexOf("\xff\xd9\xff\xd8", start) + 2 : stream.size();
        ASSERT_GT(end, start);
        const auto *jpeg = reinterpret_cast<const uint8_t *>(stream.constData() + start);
        const std::vector<uint8_t> one(jpeg, jpeg + (end - start));
        EXPECT_EQ(decode(one, w, h).result, JpegOk);
        mjpegToI420(out.data(), w, one.data(), one.size(), w, h);
        const auto *ref = reinterpret_cast<const uint8_t *>(refs.constData() + f * frameBytes);
        double sum = 0;
        for (int i = 0; i < frameBytes; ++i)
            sum += std::abs(int(out[size_t(i)]) - int(ref[i]));
        // The maximum catches local errors, the mean below a small error spread over the picture:
        // every sample off by 2 would pass the limit of 4 but fail the mean.
        EXPECT_LE(maxDiff(out.data(), ref, size_t(w) * h), 4) << "luma";
        EXPECT_LE(maxDiff(out.data() + w * h, ref + w * h, size_t(w) * h / 2), 4) << "chroma";
        EXPECT_LT(sum / frameBytes, 1.0) << "mean difference";
        start = end;
    }
}

// Frames of every sampling layout as ffmpeg's encoder (from yuvj420p,
// yuvj422p and yuvj444p sources) and libjpeg-turbo's cjpeg (-sample 2x1,
// 1x2, 2x2, 1x1) write them decode within 2 levels of libavcodec's decoding
// in the frame's own chroma format: luma everywhere, chroma at the sample
// each pixel pair takes.
TEST(Mjpeg, EverySamplingLayoutAgreesWithLibavcodec)
{
    const QString dir = testSubfolder("mjpeg-layouts");
    // Runs a program to its end and can hand back its standard output. The channels stay apart
    // because that output is data here, a format name or raw pixels, which messages would corrupt.
    auto run = [](const QString &program, const QStringList &args, QByteArray *out = nullptr) {
        QProcess p;
        p.start(program, args);
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (out)
            *out = p.readAllStandardOutput();
        if (!ok)
            ADD_FAILURE() << program.toStdString() << ": " << p.readAllStandardError().toStdString();
        return ok;
    };
    const int w = 320, h = 240;
    const QString source = dir + "/source.ppm";
    // One picture is the source for both encoders, so the rows differ only in encoder and layout.
    ASSERT_TRUE(run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", QString("testsrc2=s=%1x%2").arg(w).arg(h),
                               "-frames:v", "1", source}));
    struct Row {
        const char *name;
        QString program;
        QStringList args; // the file name follows
    } rows[] = {
        {"ffmpeg yuvj420p", "ffmpeg", {"-pix_fmt", "yuvj420p"}},
        {"ffmpeg yuvj422p", "ffmpeg", {"-pix_fmt", "yuvj422p"}},
        {"ffmpeg yuvj444p", "ffmpeg", {"-pix_fmt", "yuvj444p"}},
        {"cjpeg 2x1", "cjpeg", {"-sample", "2x1"}},
        {"cjpeg 1x2", "cjpeg", {"-sample", "1x2"}},
        {"cjpeg 2x2", "cjpeg", {"-sample", "2x2"}},
        {"cjpeg 1x1", "cjpeg", {"-sample", "1x1"}},
    };
    // libavcodec's chroma format of a frame: the chroma planes' shifts.
    const struct {
        // The shifts turn a pixel position into a chroma position. cjpeg's 1x2 halves the chroma
        // vertically only, which is yuvj440p: shifts 0 and 1, planes of 320x120.
        const char *format;
        int shiftX, shiftY;
    } formats[] = {{"yuvj420p", 1, 1}, {"yuvj422p", 1, 0}, {"yuvj444p", 0, 0}, {"yuvj440p", 0, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString jpegPath = dir + "/" + QString(row.name).replace(' ', '_') + ".jpg";
        if (row.program == "ffmpeg")
            ASSERT_TRUE(run("ffmpeg", QStringList{"-v", "error", "-y", "-i", source} + row.args +
                                          QStringList{"-q:v", "3", "-f", "mjpeg", jpegPath}));
        else
            ASSERT_TRUE(run("cjpeg", row.args + QStringList{"-quality", "90", "-outfile", jpegPath, source}));
        QByteArray probed, raw;
        // The layout is read from the written file, not assumed from the row, so the reference
        // planes are indexed as they really are.
        ASSERT_TRUE(
            run("ffprobe", {"-v", "error", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", jpegPath}, &probed));
        // No pixel format is requested, so ffmpeg writes the frame's own one and no chroma
        // rescaling enters the reference.
        ASSERT_TRUE(run("ffmpeg", {"-v", "error", "-i", jpegPath, "-f", "rawvideo", "-"}, &raw));
        int sx = -1, sy = -1;
        for (const auto &f : formats)
            if (probed.trimmed() == f.format) {
                sx = f.shiftX;
                sy = f.shiftY;
            }
        // A format missing from the table leaves -1, which must not reach the shifts below.
        ASSERT_GE(sx, 0) << probed.constData();
        const int cw = w >> sx, ch = h >> sy;
        // For 4:2:0 this is 76800 + 2 * 19200 = 115200 bytes, for 4:4:4 it is 230400.
        ASSERT_EQ(raw.size(), w * h + 2 * cw * ch);
        QFile f(jpegPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const std::vector<uint8_t> jpeg(bytes.begin(), bytes.end());
        const Decoded d = decode(jpeg, w, h);
        ASSERT_EQ(JpegOk, d.result);
        const auto *ref = reinterpret_cast<const uint8_t *>(raw.constData());
        int dy = 0, dc = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t *p = &d.packed[(size_t(y) * w + x) * 2];
                dy = std::max(dy, std::abs(int(p[0]) - ref[y * w + x]));
                const int pair = x & ~1;
                // Cb follows the luma plane and Cr follows Cb. For x = 5, y = 3 the pair is 4 and
                // the plane Cr: in 4:2:0 the sample is row 1, column 2, index 162; in 4:4:4 it is
                // row 3, column 4, index 964.
                const uint8_t *plane = ref + w * h + ((x & 1) ? cw * ch : 0);
                dc = std::max(dc, std::abs(int(p[1]) - plane[(y >> sy) * cw + (pair >> sx)]));
            }
        EXPECT_LE(dy, 2) << "luma";
        EXPECT_LE(dc, 2) << "chroma";
    }
}

// A file camera whose every frame fails to decode (12-bit frames, which the
// decoder refuses): after 2 s of that the camera's capture-mode text says
// so, and keeps saying it while they fail.
TEST(Mjpeg, CameraWhoseFramesDoNotDecodeSaysSo)
{
    const QString dir = testSubfolder("mjpeg-failing");
    const QString good = dir + "/good.mjpeg";
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=15", "-frames:v", "15",
                       "-pix_fmt", "yuvj422p", "-f", "mjpeg", good});
    ASSERT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0) << p.readAllStandardError().toStdString();
    QFile in(good);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray stream = in.readAll();
    // Every frame header's precision byte set to 12.
    int frames = 0;
    // The marker's two bytes and the two length bytes come before the precision, hence at + 4. The
    // count checked next must equal the 15 frames encoded, so that no decodable frame is left in
    // the file.
    for (int at = stream.indexOf("\xff\xc0"); at >= 0; at = stream.indexOf("\xff\xc0", at + 2), ++frames)
        stream[at + 4] = char(12);
    ASSERT_EQ(15, frames);
    const QString failing = dir + "/failing.mjpeg";
    QFile out(failing);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(stream);
    // Closing flushes the data to disk before the file camera opens it by name.
    out.close();

    std::unique_ptr<CameraSystem> system = makeFileCameraSystem(failing.toStdString());
    // Only a raw pointer is handed over, so the system has to outlive its use: the end of the test
    // closes the camera and clears the pointer before `system` is destroyed.
    setCameraSystem(system.get());
    CVideoIn camera;
    ASSERT_TRUE(camera.Init(320, 240, 15, QString()));
    // Taken before the first nextFrame call, as the plain text that the note is later expected to
    // be appended to.
    const QString mode = camera.info();
    EXPECT_TRUE(mode.startsWith("Capture Mode: MJPEG")) << mode.toStdString();
    QElapsedTimer waited;
    waited.start();
    // The loop keeps asking for frames until the note appears; the 30 s limit ends it if that does
    // not happen, and the check below then fails.
    while (!camera.info().contains("do not decode") && waited.elapsed() < 30000) {
        uint8_t *picture = nullptr;
        camera.nextFrame(&picture);
    }
    EXPECT_EQ(mode + " - pictures do not decode", camera.info());
    // The stopwatch starts only after Init has returned, so it may read a little less than the
    // camera's own 2 s; anything from 1800 ms on passes.
    EXPECT_GE(waited.elapsed(), 2000 - 200);
    // Still failing: the note stays as it is.
    for (int i = 0; i < 10; ++i) {
        uint8_t *picture = nullptr;
        camera.nextFrame(&picture);
    }
    // Comparing the whole text also shows that further failures do not append the note a second
    // time.
    EXPECT_EQ(mode + " - pictures do not decode", camera.info());
    camera.Exit();
    setCameraSystem(nullptr);
}

} // namespace

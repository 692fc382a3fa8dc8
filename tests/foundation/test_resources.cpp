/*
 * Checks the icons, sounds and QML that are built into the program as Qt resources. main looks for
 * one path of each kind before anything else runs and leaves the result in resolvedBeforeMain for
 * a test to read. The sound tests load each file through resource() and decode it with parseWav(),
 * and the key tones are then measured with power(). Where ffprobe is installed, it reads the same
 * sounds as a second opinion on the format.
 */
#include "resources.h"
#include "test_folders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <cmath>
#include <vector>

namespace {

// Written once by main before the tests run.
bool resolvedBeforeMain = false;

// Names beginning with "icon" carry their side length in pixels, which the size check reads back;
// the other two are checked for content only.
const char *const iconNames[] = {"icon16",  "icon32",  "icon48",  "icon64",   "icon72",  "icon96",
                                 "icon128", "icon256", "icon512", "icon1024", "logo512", "cursor-hand"};

// Five call sounds and twelve key tones, dtmf-0 to dtmf-11: 17 names.
QStringList soundNames()
{
    QStringList names{"ring", "wait", "hand", "busy", "dial"};
    for (int k = 0; k < 12; ++k)
        names << QStringLiteral("dtmf-%1").arg(k);
    return names;
}

// The header fields stay 0 until a "fmt " chunk has been read.
struct Wav {
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<int16_t> samples;
};

// Walks the chunks after the 12-byte RIFF header and stops at the first "data" chunk. On false, w
// may be partly filled and must not be used.
bool parseWav(const QByteArray &b, Wav &w)
{
    // 44 bytes is the smallest usual PCM file: 12 for the RIFF header, 24 for the "fmt " chunk and
    // 8 for the "data" header.
    if (b.size() < 44 || !b.startsWith("RIFF") || b.mid(8, 4) != "WAVE")
        return false;
    int pos = 12;
    bool haveFmt = false;
    while (pos + 8 <= b.size()) {
        const QByteArray id = b.mid(pos, 4);
        const quint32 len = qFromLittleEndian<quint32>(b.constData() + pos + 4);
        pos += 8;
        // The loop condition keeps pos within the buffer, so the difference is not negative.
        // Comparing unsigned values stops a huge length from turning into a negative int and
        // passing.
        if (len > quint32(b.size() - pos))
            return false;
        if (id == "fmt " && len >= 16) {
            w.format = qFromLittleEndian<quint16>(b.constData() + pos);
            w.channels = qFromLittleEndian<quint16>(b.constData() + pos + 2);
            w.rate = int(qFromLittleEndian<quint32>(b.constData() + pos + 4));
            w.bits = qFromLittleEndian<quint16>(b.constData() + pos + 14);
            haveFmt = true;
        } else if (id == "data") {
            // An odd last byte is left out: a length of 5 gives two samples, at offsets 0 and 2.
            for (quint32 i = 0; i + 1 < len; i += 2)
                w.samples.push_back(qFromLittleEndian<qint16>(b.constData() + pos + i));
            // Samples without a preceding "fmt " chunk have no known layout, so that order is
            // refused.
            return haveFmt;
        }
        pos += int(len);
    }
    return false;
}

// Signal power at one frequency (Goertzel), over the first n samples.
double power(const std::vector<int16_t> &s, size_t n, double freq, int rate)
{
    // The coefficient depends only on the ratio of frequency to rate: 697 Hz at 16000 gives about
    // 1.9255.
    const double k = 2 * std::cos(2 * M_PI * freq / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n && i < s.size(); ++i) {
        const double s0 = s[i] / 32768.0 + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The result is not divided by the sample count, so compare only values taken over the same n.
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// A missing resource gives an empty array, which parseWav refuses as too short.
QByteArray resource(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(Resources, ResolveBeforeMainDoesAnything) { EXPECT_TRUE(resolvedBeforeMain); }

TEST(Resources, IconsArePngsOfTheirSize)
{
    for (const char *name : iconNames) {
        const QString path = QStringLiteral(":/icons/%1.png").arg(QLatin1String(name));
        QImage img(path);
        ASSERT_FALSE(img.isNull()) << name;
        const QString n = QLatin1String(name);
        if (n.startsWith(QLatin1String("icon"))) {
            // "icon1024" without its first four letters is 1024.
            const int size = n.mid(4).toInt();
            EXPECT_EQ(img.size(), QSize(size, size)) << name;
        }
        // Not a blank square: the tile and its glyph differ.
        EXPECT_NE(img.pixel(img.width() / 2, img.height() / 2), img.pixel(img.width() / 2, img.height() / 8)) << name;
    }
}

TEST(Resources, RegisteringTwiceKeepsOneCopyOfEachPath)
{
    // main has already found these paths registered at start-up, so even the first call is a
    // repeat. A second copy would show up as a count of 2 in the folder listing.
    initQmlResources();
    initQmlResources();
    initSoundResources();
    EXPECT_EQ(QDir(QStringLiteral(":/qml")).entryList().count(QStringLiteral("manager.qml")), 1);
    EXPECT_EQ(QDir(QStringLiteral(":/sounds")).entryList().count(QStringLiteral("ring.wav")), 1);
    EXPECT_EQ(QDir(QStringLiteral(":/icons")).entryList().count(QStringLiteral("icon32.png")), 1);
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/qml/manager.qml")));
}

TEST(Resources, SoundsAre16kHzMono16Bit)
{
    for (const QString &name : soundNames()) {
        Wav w;
        ASSERT_TRUE(parseWav(resource(QStringLiteral(":/sounds/") + name + QStringLiteral(".wav")), w))
            << name.toStdString();
        EXPECT_EQ(w.format, 1) << name.toStdString();
        EXPECT_EQ(w.channels, 1) << name.toStdString();
        EXPECT_EQ(w.rate, 16000) << name.toStdString();
        EXPECT_EQ(w.bits, 16) << name.toStdString();
        // At least 1600 samples, a tenth of a second.
        EXPECT_GE(w.samples.size(), size_t(16000 / 10)) << name.toStdString();
    }
}

TEST(Resources, KeyTonesCarryTheirDtmfPairs)
{
    const double rows[4] = {697, 770, 852, 941};
    const double cols[4] = {1209, 1336, 1477, 1633};
    // Index into rows and cols for each key. Key 5 has row 1 and column 1, so 770 and 1336 Hz; key
    // 0 has 941 and 1336 Hz. Keys 10 and 11 sit either side of 0, where a telephone has star and
    // hash. No key uses 1633 Hz, but it is still measured as an unwanted tone.
    const int keyRow[12] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3};
    const int keyCol[12] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2};
    for (int k = 0; k < 12; ++k) {
        Wav w;
        ASSERT_TRUE(parseWav(resource(QStringLiteral(":/sounds/dtmf-%1.wav").arg(k)), w));
        // 2400 samples, or 150 ms; power() stops earlier if the sound is shorter.
        const size_t n = 16000 * 150 / 1000; // within the tone
        const double rowPower = power(w.samples, n, rows[keyRow[k]], 16000);
        const double colPower = power(w.samples, n, cols[keyCol[k]], 16000);
        // Rows are compared with the row tone and columns with the column tone, so the two may
        // differ in loudness. A factor of 100 in power is 20 dB.
        for (int r = 0; r < 4; ++r) {
            if (r != keyRow[k]) {
                EXPECT_GT(rowPower, 100 * power(w.samples, n, rows[r], 16000)) << "key " << k << " row " << r;
            }
        }
        for (int c = 0; c < 4; ++c) {
            if (c != keyCol[k]) {
                EXPECT_GT(colPower, 100 * power(w.samples, n, cols[c], 16000)) << "key " << k << " column " << c;
            }
        }
    }
}

TEST(Resources, FfprobeReadsTheSounds)
{
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        GTEST_SKIP() << "ffprobe is not installed";
    // The folder is removed when dir goes out of scope, also after a failed ASSERT.
    QTemporaryDir dir(testFolder() + QStringLiteral("/snd-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    for (const QString &name : soundNames()) {
        const QString path = dir.filePath(name + QStringLiteral(".wav"));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Another process cannot open a ":/" path, so the sound is copied to a real file. Closing
        // it flushes the data before ffprobe starts.
        out.write(resource(QStringLiteral(":/sounds/") + name + QStringLiteral(".wav")));
        out.close();
        QProcess p;
        p.start(ffprobe, {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                          "default=noprint_wrappers=1", path});
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString info = QString::fromUtf8(p.readAllStandardOutput());
        EXPECT_EQ(p.exitCode(), 0) << name.toStdString();
        EXPECT_TRUE(info.contains(QStringLiteral("codec_name=pcm_s16le"))) << info.toStdString();
        EXPECT_TRUE(info.contains(QStringLiteral("sample_rate=16000"))) << info.toStdString();
        EXPECT_TRUE(info.contains(QStringLiteral("channels=1"))) << info.toStdString();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Runs ahead of QCoreApplication and of any init call, so the paths can resolve only if static
    // initialisation registered them.
    resolvedBeforeMain = QFile::exists(QStringLiteral(":/icons/icon32.png")) &&
                         QFile::exists(QStringLiteral(":/sounds/ring.wav")) &&
                         QFile::exists(QStringLiteral(":/qml/manager.qml"));
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

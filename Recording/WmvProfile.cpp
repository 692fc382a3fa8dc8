/*
 * Turns a UTF-16 XML profile on disk into a list of stream settings. Loading goes one way: check
 * the path, decode the bytes, put the recording size into the raw text, then parse, so the XML
 * step sees the final numbers. Every failure comes back as a negative result. A failure before
 * parsing leaves the caller's profile as it was, while one during parsing can leave it partly
 * filled, so its content counts only after WMV_OK.
 */
#include "WmvProfile.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <algorithm>

void WmvProfile::removeStreamByNumber(int number)
{
    streams.erase(std::remove_if(streams.begin(), streams.end(),
                                 [number](const WmvStreamConfig &s) { return s.number == number; }),
                  streams.end());
}

QString substituteRecordingSize(const QString &text, int width, int height)
{
    QString out = text;
    out.replace(QStringLiteral("\"1126\""), QLatin1Char('"') + QString::number(width) + QLatin1Char('"'));
    out.replace(QStringLiteral("\"748\""), QLatin1Char('"') + QString::number(height) + QLatin1Char('"'));
    return out;
}

namespace {

// UTF-16 in either byte order; without a mark the text is taken as
// little-endian, the order the profiles are written in.
bool decodeUtf16(const QByteArray &bytes, QString &text)
{
    // Half a code unit cannot be decoded. An empty file passes here as empty text and is refused
    // later, when the parser finds no profile element.
    if (bytes.size() % 2 != 0)
        return false;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    int n = bytes.size() / 2;
    bool big = false;
    int start = 0;
    if (n > 0 && b[0] == 0xFE && b[1] == 0xFF) {
        big = true;
        start = 1;
    } else if (n > 0 && b[0] == 0xFF && b[1] == 0xFE) {
        start = 1;
    }
    text.resize(n - start);
    for (int i = start; i < n; ++i) {
        // The bytes 3C 00 in little-endian order, or 00 3C in big-endian order, both give 0x003C,
        // the opening angle bracket.
        ushort u = big ? ushort(b[2 * i] << 8 | b[2 * i + 1]) : ushort(b[2 * i + 1] << 8 | b[2 * i]);
        text[i - start] = QChar(u);
    }
    return true;
}

// A missing optional attribute leaves out untouched, so the default of WmvStreamConfig stands.
// Decimal and 0x-prefixed hex are read ("0x10" gives 16); a negative or malformed number fails
// even when the attribute is optional.
bool readInt(const QXmlStreamAttributes &a, const char *name, int64_t &out, bool required)
{
    if (!a.hasAttribute(QLatin1String(name)))
        return !required;
    bool ok = false;
    QString v = a.value(QLatin1String(name)).toString().trimmed();
    qlonglong x =
        v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? v.mid(2).toLongLong(&ok, 16) : v.toLongLong(&ok, 10);
    if (!ok || x < 0)
        return false;
    out = x;
    return true;
}

bool readInt(const QXmlStreamAttributes &a, const char *name, int &out, bool required)
{
    // Starts from the present value, so an absent optional attribute writes the default back
    // unchanged. The limit of 1048576 is tested before the cast, so narrowing to int loses
    // nothing.
    int64_t v = out;
    if (!readInt(a, name, v, required) || v > 1 << 20)
        return false;
    out = int(v);
    return true;
}

} // namespace

WmvResult parseWmvProfile(const QString &text, WmvProfile &profile)
{
    profile = WmvProfile();
    QXmlStreamReader xml(text);
    bool inProfile = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("profile")) {
            inProfile = true;
            profile.name = xml.attributes().value(QLatin1String("name")).toString();
            continue;
        }
        if (!inProfile || xml.name() != QLatin1String("stream"))
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        WmvStreamConfig s;
        const QString type = a.value(QLatin1String("type")).toString();
        if (type == QLatin1String("audio"))
            s.type = WmvStreamType::Audio;
        else if (type == QLatin1String("video"))
            s.type = WmvStreamType::Video;
        else
            return WMV_E_INVALID_PROFILE;
        s.connection = a.value(QLatin1String("connection")).toString();
        s.codec = a.value(QLatin1String("codec")).toString().trimmed();
        if (!readInt(a, "number", s.number, true) || !readInt(a, "bitrate", s.bitrate, true) ||
            !readInt(a, "samplerate", s.sampleRate, false) || !readInt(a, "channels", s.channels, false) ||
            !readInt(a, "width", s.width, false) || !readInt(a, "height", s.height, false) ||
            !readInt(a, "keyinterval", s.keyInterval, false))
            return WMV_E_INVALID_PROFILE;
        if (s.connection.isEmpty() || s.codec.isEmpty())
            return WMV_E_INVALID_PROFILE;
        profile.streams.push_back(s);
    }
    // The loop also ends on malformed XML, because atEnd() is true after an error; only this test
    // tells a broken text from a complete one.
    if (xml.hasError() || !inProfile)
        return WMV_E_INVALID_PROFILE;
    return WMV_OK;
}

WmvResult loadWmvProfile(const QString &path, int recordWidth, int recordHeight, WmvProfile &profile)
{
    QFileInfo info(path);
    if (!info.exists())
        return WMV_E_FILE_NOT_FOUND;
    // Only a disk file: a device or a pipe could block or never end.
    if (!info.isFile())
        return WMV_E_INVALID_NAME;
    QFile file(path);
    // A profile is a few hundred bytes; anything near a megabyte is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return WMV_E_FILE_NOT_FOUND;
    QString text;
    if (!decodeUtf16(file.readAll(), text))
        return WMV_E_INVALID_PROFILE;
    // A recording without pictures (started minimised) has no size; its
    // video stream is not used, so 0 stands in.
    return parseWmvProfile(substituteRecordingSize(text, std::max(0, recordWidth), std::max(0, recordHeight)), profile);
}

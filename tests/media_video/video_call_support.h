// What the call tests share: the relay and the headless clients as child
// processes on loopback, the recorded pictures, and ffmpeg's PSNR of two
// raw I420 files.
#pragma once

#include "process_harness.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <memory>

namespace videocall {

inline const QString kKey = "0123456789abcdef0123456789abcdef";


struct RelayPorts {
    int udp = 0;
    int tcp = 0;
};

inline std::unique_ptr<ChildProcess> startRelay(RelayPorts &ports)
{
    auto relay = std::make_unique<ChildProcess>("relay", binaryPath("tests/relay/korvalin_test_relay"),
                                                QStringList{"--key", kKey, "--udp-port", "0", "--tcp-port", "0"});
    const auto m = QRegularExpression("udp=(\\d+) tcp=(\\d+)").match(relay->expect("^READY ", 5000));
    if (m.hasMatch()) {
        ports.udp = m.captured(1).toInt();
        ports.tcp = m.captured(2).toInt();
    }
    return relay;
}

// A headless client that talks to the relay only (direct links off).
inline std::unique_ptr<ChildProcess> client(const QString &name, const RelayPorts &ports, const QStringList &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KORVALIN_RELAY_PORT", QString::number(ports.udp));
    env.insert("KORVALIN_RELAY_TCP_PORT", QString::number(ports.tcp));
    QStringList args{"--name", name, "--base-port",  QString::number(freeClientBasePort()),
                     "--key",  kKey, "--relay-host", "127.0.0.1",
                     "--p2p",  "0"};
    return std::make_unique<ChildProcess>(name, binaryPath("tests/engine/korvalin_test_client"), args + extra, env);
}

// Reads both outputs for a while, so that neither pipe fills.
inline void keepReading(ChildProcess &a, ChildProcess &b, int ms)
{
    for (int waited = 0; waited < ms; waited += 500) {
        a.expect("^NEVER", 250);
        b.expect("^NEVER", 250);
    }
}

// The MD5 column of a pictures-T.txt file the recorder wrote.
inline QStringList digests(const QString &path)
{
    QFile f(path);
    QStringList out;
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QString::fromLatin1(line.split(' ').first());
    return out;
}

// ffmpeg's mean PSNR-Y of two raw pictures files of one size and pixel
// format; -1 when ffmpeg did not tell (its output in *log).
inline double ffmpegPsnrY(const QString &a, const QString &b, int w, int h, const QString &pixFmt, QString *log)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList raw{"-f", "rawvideo", "-pix_fmt", pixFmt, "-s", QString("%1x%2").arg(w).arg(h), "-i"};
    ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-nostats"} + raw + QStringList{a} + raw +
                               QStringList{b, "-lavfi", "psnr", "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(60000)) {
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
    }
    const QString text = QString::fromUtf8(ffmpeg.readAll());
    if (log)
        *log = text;
    const auto p = QRegularExpression("PSNR y:([0-9.]+|inf)").match(text);
    if (!p.hasMatch())
        return -1;
    return p.captured(1) == "inf" ? 99.0 : p.captured(1).toDouble();
}

} // namespace videocall

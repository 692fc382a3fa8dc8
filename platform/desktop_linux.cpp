/*
 * Plays sounds and tones and reaches the clipboard, links and pointer through Qt. Callers get
 * their services from desktopServices(), which prefers an installed object over the built-in one.
 * A tone is computed in full before playback, then cleans up after itself through Qt's event loop.
 */
#include "desktop.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSound>
#include <QtMath>

#include <atomic>

namespace {

// A tone rendered once into memory and played through the default output;
// the player and its buffer delete themselves when it has played.
void playTone(int hz, int ms)
{
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleSize(16);
    format.setCodec(QStringLiteral("audio/pcm"));
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);
    // At 16000 samples a second, 200 ms gives 3200 samples, which take 6400 bytes at two bytes
    // each.
    const int samples = 16000 * ms / 1000;
    QByteArray pcm(samples * 2, '\0');
    auto *out = reinterpret_cast<qint16 *>(pcm.data());
    for (int i = 0; i < samples; ++i)
        out[i] = qint16(12000.0 * qSin(2.0 * M_PI * hz * i / 16000.0));
    auto *audio = new QAudioOutput(format);
    // The buffer is a child of the audio output, so deleting the output frees both.
    auto *buffer = new QBuffer(audio);
    buffer->setData(pcm);
    buffer->open(QIODevice::ReadOnly);
    // The output goes idle when the buffer runs dry. Deletion is deferred because this runs inside
    // the output's own signal.
    QObject::connect(audio, &QAudioOutput::stateChanged, audio, [audio](QAudio::State state) {
        if (state == QAudio::IdleState || state == QAudio::StoppedState)
            audio->deleteLater();
    });
    audio->start(buffer);
    if (audio->error() != QAudio::NoError)
        audio->deleteLater();
}

class LinuxDesktop : public DesktopServices {
public:
    void playSound(const QString &resource) override { QSound::play(resource); }
    void beep(int hz, int ms) override { playTone(hz, ms); }
    bool openUrl(const QUrl &url) override { return QDesktopServices::openUrl(url); }
    void setClipboardText(const QString &text) override
    {
        if (QClipboard *clipboard = QGuiApplication::clipboard())
            clipboard->setText(text);
    }
    QPoint cursorPos() override { return QCursor::pos(); }
};

std::atomic<DesktopServices *> installed{nullptr};

} // namespace

DesktopServices &desktopServices()
{
    static LinuxDesktop linux;
    DesktopServices *s = installed.load();
    return s ? *s : linux;
}

// Only the pointer is kept, so the caller still owns the object and must keep it alive while it is
// installed.
void setDesktopServices(DesktopServices *services) { installed.store(services); }

// The desktop services the controller and the settings use: playing a
// resource sound, the short warning tone, handing a link to the user's
// programs (mail, browser), the clipboard and the mouse position that idle
// detection reads. One Linux implementation (Qt Multimedia, QDesktopServices,
// QCursor) and a recording fake for tests.
#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QUrl>

class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Plays a sound file of the resources (":/sounds/x.wav") once, without waiting.
    virtual void playSound(const QString &resource) = 0;
    // A sine tone of the given frequency and length, without waiting.
    virtual void beep(int hz, int ms) = 0;
    // Opens a link with the program the user chose for it; false when none.
    virtual bool openUrl(const QUrl &url) = 0;
    virtual void setClipboardText(const QString &text) = 0;
    // The global mouse position.
    virtual QPoint cursorPos() = 0;
};

// The services in use: the Linux ones unless a test installed others.
DesktopServices &desktopServices();
// Installs services (tests); null restores the Linux ones.
void setDesktopServices(DesktopServices *services);

// Records every call as a line ("sound :/sounds/ring.wav", "beep 440 400",
// "open mailto:...", "clipboard TEXT") and answers the mouse position it is given.
class RecordingDesktop : public DesktopServices {
public:
    void playSound(const QString &resource) override { calls << QStringLiteral("sound ") + resource; }
    void beep(int hz, int ms) override { calls << QStringLiteral("beep %1 %2").arg(hz).arg(ms); }
    bool openUrl(const QUrl &url) override
    {
        calls << QStringLiteral("open ") + url.toString(QUrl::FullyEncoded);
        return true;
    }
    void setClipboardText(const QString &text) override { calls << QStringLiteral("clipboard ") + text; }
    QPoint cursorPos() override { return cursor; }

    QStringList calls;
    QPoint cursor;
};

// Capture of one camera: opens it at a size and pixel format chosen by
// fixed rules, and hands out the newest picture converted to I420. The
// capture half of the camera object CVideoIn; the camera encoder thread
// pulls pictures from it.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

struct CaptureState;

class WinVideoIn {
public:
    WinVideoIn();
    virtual ~WinVideoIn();

    // Opens the camera named deviceName (the first one when none has that
    // name) for the send size width x height; true when it streams.
    bool init(int width, int height, float fps, const QByteArray &deviceName);
    // 0 with the newest picture as I420 (valid until the next call), 1 when
    // no camera is open, 2 when no picture came within 500 ms or a stop
    // ended the wait.
    int getFrame(uint8_t **frame, int *width, int *height);
    // The open camera's rate, or the rate asked when it reports none; 30
    // when no camera is open.
    float frameRate() const;
    void exit();
    // Ends a getFrame wait from another thread.
    void wakeFrameWait();
    QStringList captureDevices() const;
    QString currentDevice() const;
    // The capture mode, and a note while the camera's pictures do not
    // decode.
    QString info() const;

    // The size asked of the camera for a send size and a device name.
    static void cameraSize(int width, int height, const QString &deviceName, int &cameraWidth, int &cameraHeight);

protected:
    // Called on the capturing thread when info() changes during capture.
    virtual void captureInfoChanged() { }

    QString m_info;
    QString m_deviceName;

private:
    void notePictures(bool decoded);

    std::unique_ptr<CaptureState> m_state;
    mutable QMutex m_noteMutex;
    QString m_note; // guarded by m_noteMutex
};

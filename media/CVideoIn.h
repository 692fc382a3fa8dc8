// The one camera object of the process, published to QML as "VideoIn": it
// lists the cameras, shows the capture mode, and is the picture source of
// the camera encoder thread, fitting every captured picture to the size
// the call sends.
#pragma once

#include "WinVideoIn.h"
#include "YuvCropScaler.h"

#include <QByteArray>
#include <QObject>

#include <memory>

class CVideoIn : public QObject, public WinVideoIn {
    Q_OBJECT
    Q_PROPERTY(QStringList captureDevices READ captureDevices NOTIFY captureDevicesChanged)
    Q_PROPERTY(QString currentDevice READ currentDevice NOTIFY deviceChanged)
    Q_PROPERTY(QString info READ info NOTIFY infoChanged)
public:
    explicit CVideoIn(QObject *parent = nullptr);
    ~CVideoIn() override;

    // The next camera picture at the send size in I420: 0, or the
    // non-zero result of the capture (1 no camera, 2 no picture yet).
    int nextFrame(uint8_t **picture);

public slots:
    bool Init(int width, int height, float FramesPerSec, QString device_name);
    void Exit();
    void checkDevices();

signals:
    void captureDevicesChanged();
    void deviceChanged();
    void infoChanged();

protected:
    void captureInfoChanged() override;

private:
    int m_targetWidth = 0;
    int m_targetHeight = 0;
    int m_lastCaptureWidth = 0;
    int m_lastCaptureHeight = 0;
    std::unique_ptr<YuvCropScaler> m_scaler;
    QByteArray m_output;
};

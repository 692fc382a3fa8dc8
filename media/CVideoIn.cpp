/*
 * Fits captured pictures to the size the call sends. Init stores that size and opens the capture,
 * nextFrame then passes a picture through or crops and scales it, and Exit ends the capture and
 * frees the buffers. The scaler is built only when a picture needs it, so Init and a new capture
 * size just discard it.
 */
#include "CVideoIn.h"

CVideoIn::CVideoIn(QObject *parent) : QObject(parent)
{
    connect(this, &CVideoIn::deviceChanged, this, &CVideoIn::infoChanged);
}

CVideoIn::~CVideoIn()
{
    m_output.clear();
    m_scaler.reset();
}

bool CVideoIn::Init(int width, int height, float FramesPerSec, QString device_name)
{
    m_targetWidth = width;
    m_targetHeight = height;
    m_scaler.reset();
    m_lastCaptureWidth = m_lastCaptureHeight = 0;
    const bool opened = init(width, height, FramesPerSec, device_name.toUtf8());
    emit deviceChanged();
    return opened;
}

void CVideoIn::captureInfoChanged()
{
    // From the camera encoder thread: QML reads the text on its own thread.
    QMetaObject::invokeMethod(this, &CVideoIn::infoChanged, Qt::QueuedConnection);
}

void CVideoIn::Exit()
{
    exit();
    m_output.clear();
    m_scaler.reset();
}

void CVideoIn::checkDevices() { emit captureDevicesChanged(); }

int CVideoIn::nextFrame(uint8_t **picture)
{
    uint8_t *captured = nullptr;
    int w = 0, h = 0;
    const int result = getFrame(&captured, &w, &h);
    if (result != 0)
        return result;
    // A matching picture is handed out uncopied; otherwise the caller gets m_output, which the
    // next scaled picture overwrites.
    if (w == m_targetWidth && h == m_targetHeight) {
        *picture = captured;
        return 0;
    }
    if (w != m_lastCaptureWidth || h != m_lastCaptureHeight) {
        m_scaler.reset();
        m_lastCaptureWidth = w;
        m_lastCaptureHeight = h;
    }
    if (!m_scaler) {
        m_scaler = std::make_unique<YuvCropScaler>();
        m_scaler->init(m_targetWidth, m_targetHeight);
    }
    // I420 adds two quarter-size chroma planes to the luma plane: 640x480 takes 460800 bytes.
    const int bytes = m_targetWidth * m_targetHeight * 3 / 2;
    if (m_output.size() != bytes)
        m_output.resize(bytes);
    // A refused picture leaves the output mid-grey.
    m_scaler->process(w, h, captured, reinterpret_cast<uint8_t *>(m_output.data()));
    *picture = reinterpret_cast<uint8_t *>(m_output.data());
    return 0;
}

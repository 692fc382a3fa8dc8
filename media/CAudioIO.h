// The own audio: capture, playback and the speex quality of what is sent.
// This stand-in holds the state the engine steers (sending flag, quality,
// whether input and output run) until the audio pipeline exists.
#pragma once

#include <QObject>

#include <atomic>

class Costrel;

class CAudioIO : public QObject {
    Q_OBJECT
public:
    CAudioIO(QObject *parent, Costrel *engine);

    void setQuality(int speexQuality) { m_quality.store(speexQuality); }
    int quality() const { return m_quality.load(); }
    void setSending(bool on) { m_sending.store(on); }
    bool sending() const { return m_sending.load(); }

    bool isInRunning() const { return m_inRunning.load(); }
    bool isOutRunning() const { return m_outRunning.load(); }
    bool startInput();
    bool startOutput();
    bool stopInput();
    bool stopOutput();
    void markInStopped();
    void markOutStopped();

signals:
    void isInRunningChanged(bool running);
    void isOutRunningChanged(bool running);

private:
    Costrel *m_engine;
    std::atomic<int> m_quality{0};
    std::atomic<bool> m_sending{false};
    std::atomic<bool> m_inRunning{false};
    std::atomic<bool> m_outRunning{false};
};

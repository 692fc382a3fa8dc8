// The camera. This stand-in only carries the signals the engine connects
// until the video pipeline exists.
#pragma once

#include <QObject>

class CVideoIn : public QObject {
    Q_OBJECT
public:
    explicit CVideoIn(QObject *parent = nullptr) : QObject(parent)
    {
        connect(this, &CVideoIn::deviceChanged, this, &CVideoIn::infoChanged);
    }

signals:
    void deviceChanged();
    void infoChanged();
};

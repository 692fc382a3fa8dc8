// The native item behind every video picture of the user interface: the 18
// tiles of the video area and the one share tile. Producers on any thread
// hand it I420 pictures (through the tile registry of media/VideoSink.h);
// the item copies each into a pooled buffer and presents it, on the GUI
// thread, to the surface of the VideoOutput element that uses the item as
// its source. It also carries the tile's caption data and, for the share
// tile, the remote cursor. QML type "MyVideoItem" in module "MyVideo" 1.0.
#pragma once

#include "VideoBufferPool.h"
#include "VideoSink.h"

#include <QAbstractVideoSurface>
#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QSharedPointer>
#include <QSize>
#include <QString>

#include <atomic>


class MyVideoItem : public QQuickItem, public VideoSink {
    Q_OBJECT
    Q_PROPERTY(int vidID READ vidID WRITE setVidID NOTIFY vidIDChanged)
    Q_PROPERTY(QString role READ role WRITE setRole NOTIFY roleChanged)
    Q_PROPERTY(int num READ num NOTIFY numChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QSize vidSize READ vidSize NOTIFY vidSizeChanged)
    Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY hasVideoChanged)
    Q_PROPERTY(int quality READ quality NOTIFY qualityChanged)
    Q_PROPERTY(bool voiceActivity READ voiceActivity NOTIFY voiceActivityChanged)
    Q_PROPERTY(QImage cursorImage READ cursorImage NOTIFY cursorImageChanged)
    Q_PROPERTY(QPointF cursorPos READ cursorPos NOTIFY cursorPosChanged)
    Q_PROPERTY(QPointF cursorOffs READ cursorOffs NOTIFY cursorOffsChanged)
    Q_PROPERTY(QAbstractVideoSurface *videoSurface READ videoSurface WRITE setVideoSurface NOTIFY videoSurfaceChanged)

public:
    explicit MyVideoItem(QQuickItem *parent = nullptr);
    ~MyVideoItem() override;

    int vidID() const { return m_vidID; }
    QString role() const { return m_role; }
    int num() const { return m_num; }
    QString name() const { return m_name; }
    QSize vidSize() const { return m_vidSize; }
    bool hasVideo() const { return m_hasVideo; }
    int quality() const { return m_quality; }
    bool voiceActivity() const { return m_voiceActivity; }
    QImage cursorImage() const { return m_cursorImage; }
    QPointF cursorPos() const { return m_cursorPos; }
    QPointF cursorOffs() const { return m_cursorOffs; }
    QAbstractVideoSurface *videoSurface() const { return m_videoSurface; }

    // GUI thread (QML): the table entry and the share-tile role.
    void setVidID(int id);
    void setRole(const QString &role);

    // Any thread. data is one I420 picture of width x height, planes packed.
    // noKeep true presents the picture without keeping it for a later
    // surface. Dropped while pictures are not accepted (see below), without
    // a surface, for a size of 0 or one whose buffer would pass 2 GiB, or
    // when its buffer cannot be mapped with the layout below.
    //   luma stride L = width rounded up to a multiple of 4,
    //   chroma stride C = L / 2 rounded up to a multiple of 4,
    //   buffer = L x height + C x height bytes (Y, then U, then V).
    void pushYuvData(const uint8_t *data, int width, int height, bool noKeep) override;

    // Thread-safe setters: run at once on the item's thread, queued from
    // any other; the change signal is emitted only when the value changes.
    Q_INVOKABLE void setQuality(int quality);
    Q_INVOKABLE void setVoiceActivity(bool state);
    Q_INVOKABLE void setHasVideo(bool state);
    Q_INVOKABLE void setName(const QString &name);
    Q_INVOKABLE void setNum(int num);
    Q_INVOKABLE void setCursorImage(const QImage &image);
    Q_INVOKABLE void setCursorPos(const QPointF &pos);
    Q_INVOKABLE void setCursorOffs(const QPointF &offs);
    // Written by the VideoOutput: its surface while this item is its
    // source, null when it stops being the source.
    Q_INVOKABLE void setVideoSurface(QAbstractVideoSurface *surface);
    // GUI thread: presents one filled buffer of this item's pool (takes
    // ownership: the buffer returns to the pool when the frame is dropped).
    Q_INVOKABLE void doUpdate(void *buffer);

signals:
    void vidIDChanged(int vidID);
    void roleChanged(QString role);
    void nameChanged(QString name);
    void numChanged(int num);
    void vidSizeChanged(QSize size);
    void hasVideoChanged(bool state);
    void qualityChanged(int quality);
    void voiceActivityChanged(bool state);
    void cursorImageChanged(QImage img);
    void cursorPosChanged(QPointF pos);
    void cursorOffsChanged(QPointF offs);
    void videoSurfaceChanged(QAbstractVideoSurface *surface);

private slots:
    void replayLastYuvData(QAbstractVideoSurface *surface);
    void resetLastYuvData(bool videoActivated);

    void p_setQuality(int quality);
    void p_setVoiceActivity(bool state);
    void p_setHasVideo(bool state);
    void p_setName(const QString &name);
    void p_setNum(int num);
    void p_setCursorImage(const QImage &image);
    void p_setCursorPos(const QPointF &pos);
    void p_setCursorOffs(const QPointF &offs);

private:
    // Copies and hands over one picture; lastFrameMutex is held.
    void presentLocked(const uint8_t *data, int width, int height);
    void setVidSize(QSize size);
    template<typename T> void callOwnThread(const char *slot, const char *typeName, const T &value);

    int m_quality = -1;
    bool m_voiceActivity = false;
    bool m_hasVideo = false;
    QString m_name = QStringLiteral("");
    int m_num = -1;
    QImage m_cursorImage;
    QPointF m_cursorPos{0, 0};
    QPointF m_cursorOffs{9, 1};
    QPointer<QAbstractVideoSurface> m_videoSurface;
    // What producers read: whether a surface is set.
    std::atomic<bool> surfaceSet{false};
    int m_vidID = -1;
    QString m_role;
    QSize m_vidSize{15, 9};
    QSharedPointer<VideoBufferPool> pool;

    // Guards everything below. Producers hold it for the whole copy, so a
    // tile's kept picture and its presentation stay in push order.
    QMutex lastFrameMutex;
    QByteArray lastFrame;
    int lastWidth = 0;
    int lastHeight = 0;
    // The size producers last pushed; vidSize follows it on the GUI thread.
    QSize pushedSize{15, 9};
};

// Whether tiles show pushed pictures at all. The conference controller
// switches it on when it is created and off when it starts closing (and
// when it is destroyed); before that every picture is dropped.
void setVideoItemsAccepting(bool accepting);
bool videoItemsAccepting();

// The registered tiles, for the GUI thread (null where none): entry 0 the
// own camera, entry i + 1 video window i; the share tile (role "APP").
// Producers on other threads push through media/VideoSink.h instead, which
// keeps a tile alive while a picture goes into it.
MyVideoItem *videoItem(int index);
MyVideoItem *appShareVideoItem();

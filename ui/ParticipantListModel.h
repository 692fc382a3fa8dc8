// The people in the current conference as the user interface shows them:
// one row per participant number (0 the own user), in order of arrival,
// with name, connection quality, speaking indicator, audio and video state
// and the remote-control grant. Owned by the conference controller;
// published to QML as "ParticipantListModel".
//
// Every mutating slot may be called from any thread: it runs its p_ twin
// at once on the model's thread and queued from any other, so the rows are
// only ever touched on the model's thread. The readers (getAudioState,
// getVideoState, getParticipantList, rowCount, data) belong to the model's
// thread.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class ParticipantListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QStringList participants READ getParticipantList NOTIFY participantListChanged)

public:
    enum Roles {
        NameRole = Qt::UserRole + 1,
        QualityRole,
        IsSpeakingRole,
        NumRole,
        AudioStateRole,
        VideoStateRole,
        AppCtrlStateRole,
    };

    explicit ParticipantListModel(QObject *parent = nullptr);
    ~ParticipantListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void participantListChanged();
    // state is an AVState value (0 muted, 1 hand raised, 2 sending).
    void audioStateChanged(int num, int state);
    void videoStateChanged(int num, int state);

public slots:
    QStringList getParticipantList() const;
    void addParticipant(int num, const QString &name, int quality);
    void addParticipant(int num, const QString &name);
    void removeParticipant(int num);
    void clear();
    void setQuality(int num, int quality);
    void setVoiceActivity(int num, bool active);
    void setAudioState(int num, int state);
    void setVideoState(int num, int state);
    void setAppCtrlState(int num, bool active);
    // 0 (muted) for a number no row has.
    int getAudioState(int num) const;
    int getVideoState(int num) const;

private slots:
    void p_addParticipant(int num, const QString &name, int quality);
    void p_removeParticipant(int num);
    void p_clear();
    void p_setQuality(int num, int quality);
    void p_setVoiceActivity(int num, bool active);
    void p_setAudioState(int num, int state);
    void p_setVideoState(int num, int state);
    void p_setAppCtrlState(int num, bool active);

private:
    struct ParticipantEntry {
        int num;
        int quality;
        QString name;
        bool isSpeaking;
        int audioState;
        int videoState;
        bool appCtrlState;
    };

    int rowOfNum(int num) const;
    void rowChanged(int row);
    // Sets one field of the row of num and announces the row; false (and
    // nothing announced) when no row has num or the field holds the value.
    template<typename T> bool setField(int num, T ParticipantEntry::*field, const T &value);
    Qt::ConnectionType callType() const;

    QList<std::shared_ptr<ParticipantEntry>> entries;
};

/*
 * Holds the participant rows and lets any thread change them. A public setter only forwards: it
 * invokes its p_ slot by name, at once on the model's thread and queued from any other, so entries
 * changes on that thread alone. The p_ slots look the row up by num, change it and announce it
 * through the model's signals, which participantListChanged follows. The reading methods go to
 * entries directly.
 */
#include "ParticipantListModel.h"

#include <QMetaObject>
#include <QThread>

namespace {
// The AVState values rows carry.
constexpr int kMuted = 0;
constexpr int kSending = 2;
} // namespace

ParticipantListModel::ParticipantListModel(QObject *parent) : QAbstractListModel(parent)
{
    // Every change of the list announces it: row changes, inserts, removals
    // and resets.
    connect(this, &QAbstractItemModel::dataChanged, this, &ParticipantListModel::participantListChanged);
    connect(this, &QAbstractItemModel::rowsInserted, this, &ParticipantListModel::participantListChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &ParticipantListModel::participantListChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ParticipantListModel::participantListChanged);
}

ParticipantListModel::~ParticipantListModel() = default;

Qt::ConnectionType ParticipantListModel::callType() const
{
    // Calls queued from one thread run in the order they were made. A call on the model's own
    // thread runs at once and so can overtake calls still waiting in the queue.
    return QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection;
}

int ParticipantListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : entries.size(); }

QVariant ParticipantListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.column() != 0 || index.row() < 0 ||
        index.row() >= entries.size())
        return QVariant();
    const ParticipantEntry &e = *entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole: return e.name;
    case QualityRole: return e.quality;
    case IsSpeakingRole: return e.isSpeaking;
    case NumRole: return e.num;
    case AudioStateRole: return e.audioState;
    case VideoStateRole: return e.videoState;
    case AppCtrlStateRole: return e.appCtrlState;
    default: return QVariant();
    }
}

QHash<int, QByteArray> ParticipantListModel::roleNames() const
{
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles.insert(NameRole, "name");
    roles.insert(QualityRole, "quality");
    roles.insert(IsSpeakingRole, "isSpeaking");
    roles.insert(NumRole, "num");
    roles.insert(AudioStateRole, "audioState");
    roles.insert(VideoStateRole, "videoState");
    roles.insert(AppCtrlStateRole, "appCtrlState");
    return roles;
}

QStringList ParticipantListModel::getParticipantList() const
{
    // Read from entries at once, so a change still queued from another thread is not in the list
    // yet.
    QStringList names;
    for (const auto &e : entries)
        names << e->name;
    return names;
}

void ParticipantListModel::addParticipant(int num, const QString &name, int quality)
{
    // Slot name and argument types are matched at run time: renaming the slot alone still
    // compiles, but the call then fails with just a warning.
    QMetaObject::invokeMethod(this, "p_addParticipant", callType(), Q_ARG(int, num), Q_ARG(QString, name),
                              Q_ARG(int, quality));
}

void ParticipantListModel::addParticipant(int num, const QString &name) { addParticipant(num, name, 0); }

void ParticipantListModel::removeParticipant(int num)
{
    QMetaObject::invokeMethod(this, "p_removeParticipant", callType(), Q_ARG(int, num));
}

void ParticipantListModel::clear() { QMetaObject::invokeMethod(this, "p_clear", callType()); }

void ParticipantListModel::setQuality(int num, int quality)
{
    QMetaObject::invokeMethod(this, "p_setQuality", callType(), Q_ARG(int, num), Q_ARG(int, quality));
}

void ParticipantListModel::setVoiceActivity(int num, bool active)
{
    QMetaObject::invokeMethod(this, "p_setVoiceActivity", callType(), Q_ARG(int, num), Q_ARG(bool, active));
}

void ParticipantListModel::setAudioState(int num, int state)
{
    QMetaObject::invokeMethod(this, "p_setAudioState", callType(), Q_ARG(int, num), Q_ARG(int, state));
}

void ParticipantListModel::setVideoState(int num, int state)
{
    QMetaObject::invokeMethod(this, "p_setVideoState", callType(), Q_ARG(int, num), Q_ARG(int, state));
}

void ParticipantListModel::setAppCtrlState(int num, bool active)
{
    QMetaObject::invokeMethod(this, "p_setAppCtrlState", callType(), Q_ARG(int, num), Q_ARG(bool, active));
}

int ParticipantListModel::getAudioState(int num) const
{
    // A num without a row counts as muted, whereas a row just added starts at kSending.
    const int row = rowOfNum(num);
    return row < 0 ? kMuted : entries.at(row)->audioState;
}

int ParticipantListModel::getVideoState(int num) const
{
    const int row = rowOfNum(num);
    return row < 0 ? kMuted : entries.at(row)->videoState;
}

int ParticipantListModel::rowOfNum(int num) const
{
    // Rows shift when one is removed, so the row is looked up afresh for each call.
    // p_addParticipant reuses an existing row, which keeps num unique.
    for (int row = 0; row < entries.size(); ++row)
        if (entries.at(row)->num == num)
            return row;
    return -1;
}

void ParticipantListModel::rowChanged(int row)
{
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at);
}

void ParticipantListModel::p_addParticipant(int num, const QString &name, int quality)
{
    const int row = rowOfNum(num);
    if (row < 0) {
        // The size before the append is the new row's index, and views need beginInsertRows before
        // entries changes: with 3 rows, the new one is row 3.
        const int last = entries.size();
        beginInsertRows(QModelIndex(), last, last);
        entries.append(
            std::make_shared<ParticipantEntry>(ParticipantEntry{num, quality, name, false, kSending, kSending, false}));
        endInsertRows();
        return;
    }
    // A num already listed keeps its row and gets its other fields set anew, as if just added.
    // rowChanged announces this; audioStateChanged and videoStateChanged are not emitted here.
    ParticipantEntry &e = *entries.at(row);
    e.name = name;
    e.quality = quality;
    e.isSpeaking = false;
    e.audioState = kSending;
    e.videoState = kSending;
    e.appCtrlState = false;
    rowChanged(row);
}

void ParticipantListModel::p_removeParticipant(int num)
{
    const int row = rowOfNum(num);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    entries.removeAt(row);
    endRemoveRows();
}

void ParticipantListModel::p_clear()
{
    // A reset makes views drop their indexes and read the model again; it is announced even when
    // the list was already empty.
    beginResetModel();
    entries.clear();
    endResetModel();
}

// The pointer to member selects the field, so one body serves all the field setters. False means
// that the num is unknown or the value unchanged, and then nothing is emitted. T is deduced from
// both field and value, so their types must be the same.
template<typename T> bool ParticipantListModel::setField(int num, T ParticipantEntry::*field, const T &value)
{
    const int row = rowOfNum(num);
    if (row < 0 || (*entries.at(row)).*field == value)
        return false;
    (*entries.at(row)).*field = value;
    rowChanged(row);
    return true;
}

void ParticipantListModel::p_setQuality(int num, int quality) { setField(num, &ParticipantEntry::quality, quality); }

void ParticipantListModel::p_setVoiceActivity(int num, bool active)
{
    setField(num, &ParticipantEntry::isSpeaking, active);
}

void ParticipantListModel::p_setAudioState(int num, int state)
{
    // By now setField has emitted dataChanged, and with it participantListChanged, so a listener
    // to this signal reads the new state. A repeated state emits none of them.
    if (setField(num, &ParticipantEntry::audioState, state))
        emit audioStateChanged(num, state);
}

void ParticipantListModel::p_setVideoState(int num, int state)
{
    if (setField(num, &ParticipantEntry::videoState, state))
        emit videoStateChanged(num, state);
}

void ParticipantListModel::p_setAppCtrlState(int num, bool active)
{
    setField(num, &ParticipantEntry::appCtrlState, active);
}

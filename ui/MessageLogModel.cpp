/*
 * Keeps a list that only grows, at its end, and serves it to views by role. Both add methods build
 * their own message type and meet in appendMessage, which announces the row and then raises the
 * unread count. The class of a row decides which roles have a value. The count goes back down only
 * when a caller uses setUnreadMessages.
 */
#include "MessageLogModel.h"

MessageLogModel::MessageLogModel(QObject *parent) : QAbstractListModel(parent) { }

void MessageLogModel::setUnreadMessages(int count)
{
    if (count == m_unreadMessages)
        return;
    m_unreadMessages = count;
    emit unreadMessagesChanged(count);
}

void MessageLogModel::addChatMessage(const QString &from, const QString &to, const QString &text, bool direct,
                                     bool isOwn)
{
    appendMessage(QSharedPointer<ChatMessage>::create(from, to, text, direct, isOwn));
}

void MessageLogModel::addSystemMessage(const QString &participant, const QString &text, bool isOwn)
{
    appendMessage(QSharedPointer<SystemMessage>::create(participant, text, isOwn));
}

void MessageLogModel::appendMessage(const QSharedPointer<BaseMessage> &message)
{
    const int row = messages.size();
    // beginInsertRows must come before the append: with 5 messages stored, the new one is row 5.
    // The count is raised after endInsertRows, so a listener to unreadMessagesChanged already
    // finds the row.
    beginInsertRows(QModelIndex(), row, row);
    messages.append(message);
    endInsertRows();
    // What the user wrote is never unread.
    if (!message->is_own)
        setUnreadMessages(m_unreadMessages + 1);
}

int MessageLogModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : messages.size(); }

QVariant MessageLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.column() != 0 || index.row() < 0 ||
        index.row() >= messages.size())
        return QVariant();
    const BaseMessage *message = messages.at(index.row()).data();
    // A message is of one class, so the other cast gives null and that class's roles return an
    // invalid QVariant, such as ParticipantRole for a chat message.
    const auto *chat = dynamic_cast<const ChatMessage *>(message);
    const auto *event = dynamic_cast<const SystemMessage *>(message);
    switch (role) {
    case Qt::DisplayRole:
    case TextRole: return message->text;
    case TimeRole: return message->time;
    case IsOwnRole: return message->is_own;
    case SystemMessageRole: return event != nullptr;
    case FromRole: return chat ? QVariant(chat->from) : QVariant();
    case ToRole: return chat ? QVariant(chat->to) : QVariant();
    case DirectRole: return chat ? QVariant(chat->direct) : QVariant();
    case ParticipantRole: return event ? QVariant(event->participant) : QVariant();
    default: return QVariant();
    }
}

QHash<int, QByteArray> MessageLogModel::roleNames() const
{
    // Starts from the inherited names so that roles such as display stay usable in QML.
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles.insert(FromRole, "from");
    roles.insert(ToRole, "to");
    roles.insert(TextRole, "text");
    roles.insert(TimeRole, "time");
    roles.insert(DirectRole, "direct");
    roles.insert(IsOwnRole, "is_own");
    roles.insert(SystemMessageRole, "system_message");
    roles.insert(ParticipantRole, "participant");
    return roles;
}

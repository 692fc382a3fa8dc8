// The chat and event log behind the chat window: every chat message sent or
// received and every conference event the controller reports, oldest first,
// with the count of messages the user has not read yet. One instance for
// the whole process (see UiRegistration.h), published to QML as
// "MessageLogModel"; GUI thread only. Texts are stored as given: the view
// escapes peer text when it turns it into markup.
#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QSharedPointer>
#include <QString>

class BaseMessage {
public:
    BaseMessage(const QString &text, bool isOwn) : text(text), time(QDateTime::currentDateTime()), is_own(isOwn) { }
    virtual ~BaseMessage() = default;

    QString text;
    QDateTime time; // local time of creation
    bool is_own; // written by the own user
};

class ChatMessage : public BaseMessage {
public:
    ChatMessage(const QString &from, const QString &to, const QString &text, bool direct, bool isOwn)
        : BaseMessage(text, isOwn), from(from), to(to), direct(direct)
    { }

    QString from; // name and e-mail address joined by a slash
    QString to; // the same form; empty for the whole conference
    bool direct; // private message to one participant
};

// An event about one participant; the text carries "%1" where the view puts
// the participant's name.
class SystemMessage : public BaseMessage {
public:
    SystemMessage(const QString &participant, const QString &text, bool isOwn)
        : BaseMessage(text, isOwn), participant(participant)
    { }

    QString participant;
};

class MessageLogModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int unreadMessages READ unreadMessages WRITE setUnreadMessages NOTIFY unreadMessagesChanged)

public:
    enum Roles {
        FromRole = Qt::UserRole + 1,
        ToRole,
        TextRole,
        TimeRole,
        DirectRole,
        IsOwnRole,
        SystemMessageRole,
        ParticipantRole,
    };

    explicit MessageLogModel(QObject *parent = nullptr);

    int unreadMessages() const { return m_unreadMessages; }
    void setUnreadMessages(int count);

    void addChatMessage(const QString &from, const QString &to, const QString &text, bool direct, bool isOwn);
    void addSystemMessage(const QString &participant, const QString &text, bool isOwn);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void unreadMessagesChanged(int unreadMessages);

private:
    void appendMessage(const QSharedPointer<BaseMessage> &message);

    int m_unreadMessages = 0;
    QList<QSharedPointer<BaseMessage>> messages;
};

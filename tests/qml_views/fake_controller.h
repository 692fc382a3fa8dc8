// Stand-ins for the controller and the user-interface host in the view
// tests: the properties the views bind to, and every slot they call, which
// records its name and arguments for the test to read back.
#pragma once

#include "CMyOstrel.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

// Keeps the view tests free of a real client by splitting state from actions. A test writes a
// property, the write stores the member and emits its NOTIFY signal if the value differs, and the
// bindings follow. In the other direction a view's slot call goes through record() into m_calls,
// which takeCalls() empties. The slots leave the properties alone: after slot_lock(), isLocked is
// unchanged until the test writes it. One object serves a whole engine, so state and calls left by
// one test are still there for the next. FakeHost does the same for the theme flag and the
// keyboard focus, but records nothing.
class FakeOstrel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSip MEMBER m_isSip NOTIFY isSipStateChanged)
    Q_PROPERTY(bool inCall MEMBER m_inCall NOTIFY inCallStateChanged)
    Q_PROPERTY(bool isShare MEMBER m_isShare NOTIFY isShareStateChanged)
    Q_PROPERTY(bool isAppCtrl MEMBER m_isAppCtrl NOTIFY isAppCtrlChanged)
    Q_PROPERTY(bool isLocked MEMBER m_isLocked NOTIFY isLockedChanged)
    Q_PROPERTY(bool isRecorded MEMBER m_isRecorded NOTIFY isRecordedChanged)
    Q_PROPERTY(bool allowAppShare MEMBER m_allowAppShare NOTIFY allowAppShareChanged)
    Q_PROPERTY(int appSpace MEMBER m_appSpace NOTIFY appSpaceChanged)
    Q_PROPERTY(int ownAudioState MEMBER m_ownAudioState NOTIFY ownAudioStateChanged)
    Q_PROPERTY(int ownVideoState MEMBER m_ownVideoState NOTIFY ownVideoStateChanged)
    Q_PROPERTY(QString nameMail MEMBER m_nameMail NOTIFY nameMailChanged)
    Q_PROPERTY(QString allowedLightTarget MEMBER m_allowedLightTarget NOTIFY allowedLightTargetChanged)
    Q_PROPERTY(QString info MEMBER m_info NOTIFY infoChanged)
    Q_PROPERTY(QString qualityInfo MEMBER m_info NOTIFY infoChanged)
    Q_PROPERTY(QString sendVideoInfo MEMBER m_info NOTIFY infoChanged)
    Q_PROPERTY(QString sendAudioInfo MEMBER m_info NOTIFY infoChanged)
    Q_PROPERTY(double videoplayDuration MEMBER m_videoplayDuration NOTIFY videoplayDurationChanged)
    Q_PROPERTY(double videoplayTime MEMBER m_videoplayTime NOTIFY videoplayTimeChanged)
    Q_PROPERTY(QVariantList calls MEMBER m_calls)

public:
    using QObject::QObject;

    // The calls so far, each [name, arguments...]; clears them.
    Q_INVOKABLE QVariantList takeCalls()
    {
        // The copy comes before the clear, so a second call with nothing in between returns an
        // empty list.
        QVariantList c = m_calls;
        m_calls.clear();
        return c;
    }

signals:
    // The signals down to videoplayTimeChanged are emitted by property writes; assigning a member
    // from C++ emits nothing, and bindings would keep the old value.
    void isSipStateChanged(bool state);
    void inCallStateChanged(bool state);
    void isShareStateChanged(bool state);
    void isAppCtrlChanged(bool state);
    void isLockedChanged(bool locked);
    void isRecordedChanged(bool state);
    void allowAppShareChanged(bool state);
    void appSpaceChanged(int space);
    void ownAudioStateChanged(int state);
    void ownVideoStateChanged(int state);
    void nameMailChanged(QString name);
    void allowedLightTargetChanged(QString target);
    // Four properties share m_info and this signal, so writing info also changes qualityInfo,
    // sendVideoInfo and sendAudioInfo.
    void infoChanged(QString info);
    void videoplayDurationChanged(double time);
    void videoplayTimeChanged(double time);
    // This signal and the three after it belong to no property and are emitted nowhere in the
    // class: a test emits them itself to play an event.
    void invited(QString caller);
    void messagePopup(QString text, QString caption);
    void doContactListUpdate();
    void callCreationEnded();

public slots:
    void slot_sendDtmf(int key) { record("slot_sendDtmf", {key}); }
    // A default argument is recorded like a given one: create_call("x") leaves ["create_call",
    // "x", false].
    void create_call(QString to, bool retry = false) { record("create_call", {to, retry}); }
    void slot_hangup() { record("slot_hangup", {}); }
    void slot_kickoff(int num) { record("slot_kickoff", {num}); }
    void slot_lock() { record("slot_lock", {}); }
    void slot_record(bool on) { record("slot_record", {on}); }
    void slot_emailInvite(bool mail) { record("slot_emailInvite", {mail}); }
    void slot_sendAudio(bool on) { record("slot_sendAudio", {on}); }
    void slot_sendVideo(bool on) { record("slot_sendVideo", {on}); }
    void slot_remoteAudio(int num, bool on) { record("slot_remoteAudio", {num, on}); }
    void slot_remoteVideo(int num, bool on) { record("slot_remoteVideo", {num, on}); }
    void slot_enableAppCtrl(int num) { record("slot_enableAppCtrl", {num}); }
    void slot_disableAppCtrl(int num) { record("slot_disableAppCtrl", {num}); }
    void slot_shareApp(QString name) { record("slot_shareApp", {name}); }
    void slot_unshareApp(QString name) { record("slot_unshareApp", {name}); }
    void send_chat_message(QString to, QString text) { record("send_chat_message", {to, text}); }
    // The url goes in as a QUrl, not as text, which matters when an entry is compared.
    void slot_send_file(QString to, QUrl url) { record("slot_send_file", {to, url}); }
    void slot_sendUpdate(bool now = false) { record("slot_sendUpdate", {now}); }
    void slot_sendRefresh(QString target, bool update) { record("slot_sendRefresh", {target, update}); }
    // The four mouse slots keep the order b, m, x, y, so their entries have five elements and
    // differ in form only by the name.
    void slot_sendAppShareMouseMoved(int b, int m, int x, int y)
    {
        record("slot_sendAppShareMouseMoved", {b, m, x, y});
    }
    void slot_sendAppShareMousePressed(int b, int m, int x, int y)
    {
        record("slot_sendAppShareMousePressed", {b, m, x, y});
    }
    void slot_sendAppShareMouseReleased(int b, int m, int x, int y)
    {
        record("slot_sendAppShareMouseReleased", {b, m, x, y});
    }
    void slot_sendAppShareMouseWheel(int b, int m, int x, int y)
    {
        record("slot_sendAppShareMouseWheel", {b, m, x, y});
    }
    void slot_send_video(QUrl url) { record("slot_send_video", {url}); }
    void slot_stop_videoplay() { record("slot_stop_videoplay", {}); }
    void slot_pause_videoplay() { record("slot_pause_videoplay", {}); }
    void slot_resume_videoplay() { record("slot_resume_videoplay", {}); }
    void ostrelViewCreated() { record("ostrelViewCreated", {}); }

private:
    void record(const char *name, const QVariantList &args)
    {
        QVariantList entry{QString::fromLatin1(name)};
        // Appending a list to a list adds its elements, which keeps the entry flat:
        // slot_remoteAudio(2, true) gives ["slot_remoteAudio", 2, true].
        entry.append(args);
        // The QVariant wrapper makes the entry one element of m_calls; without it the name and
        // arguments would be spliced in and the calls could not be told apart.
        m_calls.append(QVariant(entry));
    }

    bool m_isSip = false, m_inCall = false, m_isShare = false, m_isAppCtrl = false, m_isLocked = false;
    bool m_isRecorded = false, m_allowAppShare = false;
    int m_appSpace = 0;
    // The values come from the real class's enumeration, so they match what the views compare
    // with; both start as sending.
    int m_ownAudioState = CMyOstrel::AV_STATE_SEND, m_ownVideoState = CMyOstrel::AV_STATE_SEND;
    QString m_nameMail = QStringLiteral("Me/me@example.org"), m_allowedLightTarget, m_info;
    double m_videoplayDuration = 0, m_videoplayTime = 0;
    // The calls property reads this list without clearing it and has no NOTIFY signal, so a
    // binding to it would not update.
    QVariantList m_calls;
};

class FakeHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLight MEMBER m_isLight NOTIFY isLightChanged)
    Q_PROPERTY(bool hasAppShareCtrlAreaFocus MEMBER m_focus NOTIFY appShareCtrlAreaFocusChanged)
    Q_PROPERTY(QString info MEMBER m_info CONSTANT)
public:
    using QObject::QObject;
    Q_INVOKABLE void setAppShareCtrlAreaFocus(bool f)
    {
        // Setting the same value again emits nothing, as with a property write: from the initial
        // false, setting false is silent and setting true emits once.
        if (m_focus == f)
            return;
        // Stored before the signal, so a handler that reads the property sees the new value.
        m_focus = f;
        emit appShareCtrlAreaFocusChanged(f);
    }
signals:
    void isLightChanged(bool state);
    void appShareCtrlAreaFocusChanged(bool state);

private:
    bool m_isLight = false;
    bool m_focus = false;
    QString m_info;
};

// The controller's calls: placing, answering, refusing and cancelling them,
// the end of a call and its failures, the server link as the view sees it,
// and the presence the directory hears of (updates, contact notices, mail
// invitations). Everything here runs on the GUI thread.
#pragma once

#include <QString>
#include <QTimer>

class CallTCP;
class CMyOstrel;

class CMyOstrelCalls {
public:
    explicit CMyOstrelCalls(CMyOstrel &controller);
    ~CMyOstrelCalls();

    CallTCP *currentCall() const { return m_currentCall; }
    // Waits for the call thread to end (the controller's threads stop first).
    void waitForCallThread();

    void createCall(const QString &to, bool retry);
    void startCall(const QString &target);
    void startSipCall(const QString &target);
    void cancelCall(const QString &target);
    // An invitation (or an incoming SIP call) rings, is accepted at once, or
    // is refused while the client closes or the conference is locked.
    void invitation(const QString &caller, bool sip);
    void acceptCall(const QString &caller);
    void rejectCall(const QString &caller, int reason);
    // A call-list entry ("listeneintrag_save.php") for the other party.
    void saveCallListEntry(const QString &participant, int mode);
    void playSound(const QString &wav, bool beep);
    void playDtmfTone(int key);

    void kickoff(int num);
    void lock();
    void callEnded();
    void callFailed(const QString &participant, int err, const QString &errText);
    void serverConnection(int id);
    void viewCreated();
    void cleanup();

    int presenceState() const;
    void sendUpdate(bool now, bool doListUpdate);
    void listUpdate();
    void sendRefresh(const QString &target, bool update);
    void contactListUpdate();
    void databaseUpdate();
    void lockChanged(bool status);
    void emailInvite(bool sendEmail);

private:
    static QString tr(const char *text);
    // The server link stands for the first time: the main view opens and
    // the periodic checks start.
    void firstConnection();
    void showOwnAddresses();

    CMyOstrel &m_c;
    CallTCP *m_currentCall = nullptr;
    QTimer m_appShareCheckTimer;
    QTimer m_presenceTimer;
    QTimer m_qualityTimer;
    QTimer m_contactListTimer;
    qint64 m_lastDatabaseUpdateMs = -1;
};

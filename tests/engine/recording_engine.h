// An engine whose callbacks write one line each into a list, for tests.
#pragma once

#include "Costrel.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <functional>
#include <string>

// The event callbacks replace the engine's own and do not call them; onParticipantJoined does pass
// on to Costrel, so joins still take effect. The event list is guarded by a mutex because
// callbacks may come from other threads than the test's.
class RecordingEngine : public Costrel {
public:
    RecordingEngine() : Costrel("me", nullptr) { }

    // Returns a copy taken under the lock, so a test can walk it while further events arrive.
    QStringList events() const
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    // Empties the event list alone; lastFailText and tones keep their values.
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_events.clear();
    }

    // A pending call a test sets without the call state; otherwise the engine's own.
    uint32_t callId = 0;
    bool pending = false;
    // The flag can only add a pending call. Leaving it false does not hide one the engine has
    // itself.
    bool callPending() const override { return pending || Costrel::callPending(); }
    // A callId of 0 means not set and falls back to the engine's id, so a test cannot force the id
    // 0.
    uint32_t pendingCallId() const override { return callId ? callId : Costrel::pendingCallId(); }

    // Runs on the joining thread before a join takes effect: a test holds the
    // join up here, as a preempted thread would be.
    std::function<void(const std::string &name)> beforeJoin;
    void onParticipantJoined(const char *name, int mode) override
    {
        // The hook runs without the mutex held, so it may block or call events() while other
        // threads go on recording. A null name becomes an empty one, as std::string cannot be
        // built from null.
        if (beforeJoin)
            beforeJoin(name ? name : "");
        Costrel::onParticipantJoined(name, mode);
    }

    void get_invitation_acception(const char *c) override { add("invitation", c); }
    void get_sip_invitation_acception(const char *c) override { add("sip_invitation", c); }
    // The isNew flag is not recorded; a line reads "new_participant bob 1 2" for mode 1 and slot
    // 2.
    void event_new_participant(const char *n, int mode, int slot, bool isNew) override
    {
        add("new_participant", n, mode, slot);
    }
    void event_new_sip_participant(const char *n, int slot) override { add("new_sip", n, slot); }
    void event_call_failed(const char *n, int code, const char *text) override
    {
        {
            // The inner scope gives the mutex back before add takes it again; QMutex is not
            // recursive by default, so one lock over both would hang. The text is stored first, so
            // it is in place once the call_failed line can be seen.
            QMutexLocker lock(&m_mutex);
            lastFailText = text ? text : "";
        }
        add("call_failed", n, code);
    }
    std::string lastFailText;
    int level = 0;
    int accountLevel() const override { return level; }
    // Keys are kept as numbers in order of arrival and leave no line in the event list.
    QList<int> tones;
    void playDtmfTone(int key) override { tones << key; }
    void event_leave_conference(const char *n, int slot) override { add("leave", n, slot); }
    void event_hangup() override { add("hangup"); }
    // Answers 0 for every request and records nothing, so tests cannot see these calls in the
    // list.
    int get_video_window(const char *, int, int, int) override { return 0; }
    void event_close_video_window(const char *n, int stream) override { add("close_video", n, stream); }
    void event_file_start(int slot, const char *f, int len) override { add("file_start", f, slot, len); }
    // Only slot and length are recorded, as in "file 2 512", since file data need not be printable
    // text.
    void event_file(int slot, const char *, int len) override { add("file", nullptr, slot, len); }
    void event_file_stop(int slot) override { add("file_stop", nullptr, slot); }
    void event_new_datagram(int slot, const char *d, int all) override { add("datagram", d, slot, all); }
    void event_new_chat_message(const char *from, const char *to, const char *text, bool direct) override
    {
        // A missing recipient is written as "(none)", which gives lines such as "chat
        // alice|(none)|hello 0". Sender and text must not be null here.
        add("chat", (std::string(from) + "|" + (to ? to : "(none)") + "|" + text).c_str(), direct ? 1 : 0);
    }
    void event_server_connection(int id) override { add("server_connection", nullptr, id); }
    void event_recvAppShare(bool on) override { add("recvAppShare", nullptr, on); }
    void event_ctrlAppShare(bool on) override { add("ctrlAppShare", nullptr, on); }
    void event_handraise(const char *n, int status) override { add("handraise", n, status); }
    void event_AV(int status) override { add("av", nullptr, status); }
    void event_moderator(const char *n, int status) override { add("moderator", n, status); }
    void event_record(const char *n, int status) override { add("record", n, status); }
    // Left empty on purpose of the list: voice activity adds no lines that a test would have to
    // skip.
    void event_voice_activity(int, bool) override { }
    void event_videofile_ended() override { add("videofile_ended"); }
    void event_conn_quality(int slot, int q) override { add("quality", nullptr, slot, q); }
    void event_notification(const char *t, const char *) override { add("notification", t); }
    void event_lock(bool locked) override { add("lock", nullptr, locked); }
    void event_contact_list_update() override { add("contact_list_update"); }
    void event_database_update() override { add("database_update"); }
    void event_callto(const char *n) override { add("callto", n); }

private:
    // Builds "what text a b c" and leaves out a null text and any number equal to -999, the mark
    // for not given. A real value of -999 would therefore vanish from the line.
    void add(const char *what, const char *text = nullptr, int a = -999, int b = -999, int c = -999)
    {
        QString line = what;
        if (text)
            line += QString(" ") + QString::fromUtf8(text);
        for (int v : {a, b, c})
            if (v != -999)
                line += " " + QString::number(v);
        // The line is finished before the lock is taken, so threads wait for each other only
        // during the append.
        QMutexLocker lock(&m_mutex);
        m_events << line;
    }
    // Mutable so that the const events() can lock it.
    mutable QMutex m_mutex;
    QStringList m_events;
};

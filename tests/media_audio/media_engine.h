// An engine for the audio tests: voice-activity reports and send-rate texts
// land in lists; every other callback is ignored.
#pragma once

#include "Costrel.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <utility>
#include <vector>

// The recording callbacks append under m_mutex and the getters copy under the same mutex, so a
// test can poll while reports are still coming in. The lists are never cleared: they hold the
// whole history since construction, in order of arrival.
class MediaEngine : public Costrel {
public:
    MediaEngine() : Costrel("me", nullptr) { }

    std::vector<std::pair<int, bool>> voice() const
    {
        // The returned copy is made before the lock is released, so a later append cannot move the
        // elements the caller is reading.
        QMutexLocker lock(&m_mutex);
        return m_voice;
    }
    std::vector<QString> audioInfo() const
    {
        QMutexLocker lock(&m_mutex);
        return m_info;
    }
    int endedCount = 0;

    void event_voice_activity(int slot, bool active) override
    {
        QMutexLocker lock(&m_mutex);
        // Repeated reports are kept as they come, so a test can see duplicates as well as changes.
        m_voice.emplace_back(slot, active);
    }
    void setAudioInfo(const QString &text) override
    {
        QMutexLocker lock(&m_mutex);
        m_info.push_back(text);
    }
    // With override on each stub, a signature changed in the base breaks the build instead of
    // leaving a method that is no longer called.
    void get_invitation_acception(const char *) override { }
    void get_sip_invitation_acception(const char *) override { }
    void event_new_participant(const char *, int, int, bool) override { }
    void event_new_sip_participant(const char *, int) override { }
    void event_call_failed(const char *, int, const char *) override { }
    void event_leave_conference(const char *, int) override { }
    void event_hangup() override { }
    int get_video_window(const char *, int, int, int) override { return 0; }
    void event_close_video_window(const char *, int) override { }
    void event_file_start(int, const char *, int) override { }
    void event_file(int, const char *, int) override { }
    void event_file_stop(int) override { }
    void event_new_datagram(int, const char *, int) override { }
    void event_new_chat_message(const char *, const char *, const char *, bool) override { }
    void event_handraise(const char *, int) override { }
    void event_AV(int) override { }
    void event_moderator(const char *, int) override { }
    void event_record(const char *, int) override { }
    // Counted, so a test can tell a single end from a repeated one.
    void event_videofile_ended() override { ++endedCount; }
    void event_conn_quality(int, int) override { }
    void event_notification(const char *, const char *) override { }
    void event_lock(bool) override { }
    void event_contact_list_update() override { }
    void event_database_update() override { }
    void event_callto(const char *) override { }

private:
    // Mutable because the const getters have to lock it.
    mutable QMutex m_mutex;
    std::vector<std::pair<int, bool>> m_voice;
    std::vector<QString> m_info;
};

// PulseAudio behind the sound-server layer: one threaded main loop and one
// context for the process, record and playback streams that die with their
// device (no silent move to another one), and sink/source change notices
// turned into volume reports.
#include "audiobackend.h"
#include "threadpriority.h"
#include "audiobackend_fake.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {

const pa_sample_spec kSpec = {PA_SAMPLE_S16LE, AudioBackend::kRate, 1};

class PulseBackend;

// Streams share the backend's main loop; every call into libpulse holds its
// lock. The threads that read and write a stream do not wait on the loop's
// own condition, which every stream's every event wakes (a capture block
// every 10 ms would wake the play-out thread too, and each wake-up contends
// for the loop's lock): the loop's callbacks hand data and room over under
// the stream's own mutex and wake only that stream's thread.
class PulseStream {
public:
    PulseStream(pa_threaded_mainloop *loop, pa_stream *s) : m_loop(loop), m_stream(s)
    {
        pa_stream_set_state_callback(m_stream, &PulseStream::stateChanged, this);
    }
    virtual ~PulseStream()
    {
        pa_threaded_mainloop_lock(m_loop);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        if (pa_stream_get_state(m_stream) == PA_STREAM_READY)
            pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        pa_threaded_mainloop_unlock(m_loop);
    }
    // With the loop locked: waits until the stream is ready; false when it failed.
    bool waitReady()
    {
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(m_stream);
            if (st == PA_STREAM_READY)
                return true;
            if (!PA_STREAM_IS_GOOD(st))
                return false;
            pa_threaded_mainloop_wait(m_loop);
        }
    }
    void closeStream()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

protected:
    // Stops the loop's callbacks into this stream (a subclass's members go
    // before the base does).
    void detach()
    {
        pa_threaded_mainloop_lock(m_loop);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_threaded_mainloop_unlock(m_loop);
    }
    // Under m_mutex.
    bool usable() const { return !m_closed && !m_dead; }
    static void stateChanged(pa_stream *s, void *self)
    {
        auto *me = static_cast<PulseStream *>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            std::lock_guard<std::mutex> lock(me->m_mutex);
            me->m_dead = true;
            me->m_changed.notify_all();
        }
        pa_threaded_mainloop_signal(me->m_loop, 0); // waitReady
    }
    pa_threaded_mainloop *m_loop;
    pa_stream *m_stream;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false; // under m_mutex
    bool m_dead = false;   // under m_mutex
};

class PulseCapture : public AudioCaptureStream, public PulseStream {
public:
    PulseCapture(pa_threaded_mainloop *loop, pa_stream *s) : PulseStream(loop, s)
    {
        pa_stream_set_read_callback(m_stream, &PulseCapture::readable, this);
    }
    // The loop's thread must be done with m_pending before it goes.
    ~PulseCapture() override { detach(); }
    bool read(int16_t *out, int count) override
    {
        const size_t need = size_t(count) * 2;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!usable())
                return false;
            if (m_pending.size() >= need)
                break;
            m_wanted = need;
            m_changed.wait(lock);
        }
        m_wanted = 0;
        uint8_t *dst = reinterpret_cast<uint8_t *>(out);
        std::copy(m_pending.begin(), m_pending.begin() + long(need), dst);
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(need));
        return true;
    }
    void close() override { closeStream(); }

private:
    // On the loop's thread: everything the server sent moves to m_pending.
    // The reader is woken after the lock is released, so that it does not
    // wake only to wait for the lock, and only once what it waits for is
    // there: the server splits a fragment now and then, and the first part
    // alone would wake it for nothing.
    static void readable(pa_stream *s, size_t nbytes, void *self)
    {
        auto *me = static_cast<PulseCapture *>(self);
        size_t moved = 0;
        bool enough;
        {
            std::lock_guard<std::mutex> lock(me->m_mutex);
            while (moved < nbytes) {
                const void *data = nullptr;
                size_t n = 0;
                if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
                    break;
                if (data)
                    me->m_pending.insert(me->m_pending.end(), static_cast<const uint8_t *>(data),
                                         static_cast<const uint8_t *>(data) + n);
                else
                    me->m_pending.insert(me->m_pending.end(), n, 0); // a hole in the stream is silence
                // A reader that stopped reading must not let this grow
                // without bound: a second of the newest is kept.
                if (me->m_pending.size() > kKeptBytes)
                    me->m_pending.erase(me->m_pending.begin(),
                                        me->m_pending.begin() + long(me->m_pending.size() - kKeptBytes));
                pa_stream_drop(s);
                moved += n;
            }
            enough = moved > 0 && me->m_wanted > 0 && me->m_pending.size() >= me->m_wanted;
        }
        if (enough)
            me->m_changed.notify_all();
    }
    static constexpr size_t kKeptBytes = AudioBackend::kRate * 2;
    std::deque<uint8_t> m_pending; // under m_mutex
    size_t m_wanted = 0;           // under m_mutex: what a waiting read needs; 0 while none waits
};

class PulsePlayback : public AudioPlaybackStream, public PulseStream {
public:
    PulsePlayback(pa_threaded_mainloop *loop, pa_stream *s) : PulseStream(loop, s)
    {
        pa_stream_set_write_callback(m_stream, &PulsePlayback::writable, this);
    }
    ~PulsePlayback() override { detach(); }
    bool waitRoom(int count) override
    {
        const size_t need = size_t(count) * 2;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!usable())
                return false;
            if (m_room >= need)
                return true;
            m_changed.wait(lock);
        }
    }
    bool write(const int16_t *samples, int count) override
    {
        const size_t need = size_t(count) * 2;
        for (;;) {
            if (!waitRoom(count))
                return false;
            pa_threaded_mainloop_lock(m_loop);
            // A stream that is no longer ready refuses the write.
            size_t room = pa_stream_writable_size(m_stream);
            const bool fits = room != size_t(-1) && room >= need;
            bool ok = true;
            int queued = -1;
            if (fits) {
                ok = pa_stream_write(m_stream, samples, need, nullptr, 0, PA_SEEK_RELATIVE) == 0;
                room -= need; // what the server asked for, less what it got
                // What the server holds right after the write, asked in the
                // same turn of the lock.
                pa_usec_t usec = 0;
                int negative = 0;
                if (ok && pa_stream_get_latency(m_stream, &usec, &negative) == 0)
                    queued = negative ? 0 : int(usec * AudioBackend::kRate / 1000000);
            }
            {
                // Still under the loop's lock: a request of the server that
                // comes after this is not overwritten by what it replaces.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_room = room == size_t(-1) ? 0 : room;
                if (fits)
                    m_queued = queued;
            }
            pa_threaded_mainloop_unlock(m_loop);
            if (!ok)
                return false;
            if (fits)
                return true;
        }
    }
    int queuedSamples() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return usable() ? m_queued : -1;
    }
    void close() override { closeStream(); }

private:
    // On the loop's thread: the server asks for more.
    static void writable(pa_stream *, size_t nbytes, void *self)
    {
        auto *me = static_cast<PulsePlayback *>(self);
        {
            std::lock_guard<std::mutex> lock(me->m_mutex);
            me->m_room = nbytes;
        }
        me->m_changed.notify_all();
    }
    size_t m_room = 0;  // under m_mutex: bytes the server takes now
    int m_queued = -1;  // under m_mutex: samples it held after the last write
};

struct DeviceInfo {
    std::string name, description;
    double volume = 0;
    uint8_t channels = 1;
};

class PulseBackend : public AudioBackend {
public:
    PulseBackend()
    {
        m_loop = pa_threaded_mainloop_new();
        // The loop's thread hands the server's requests and data to the
        // capture and play-out threads; it must not wait behind normal work
        // while they are raised.
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(m_loop), [](pa_mainloop_api *, void *) { raiseCurrentThreadPriority(ThreadPriority::Highest); },
            nullptr);
        pa_threaded_mainloop_start(m_loop);
    }
    ~PulseBackend() override
    {
        pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        pa_threaded_mainloop_free(m_loop);
    }

    std::vector<std::string> captureDevices() override { return descriptions(true); }
    std::vector<std::string> playbackDevices() override { return descriptions(false); }

    std::unique_ptr<AudioCaptureStream> openCapture(const std::string &device) override
    {
        return std::unique_ptr<AudioCaptureStream>(static_cast<PulseCapture *>(open(true, device)));
    }
    std::unique_ptr<AudioPlaybackStream> openPlayback(const std::string &device) override
    {
        return std::unique_ptr<AudioPlaybackStream>(static_cast<PulsePlayback *>(open(false, device)));
    }

    bool volume(bool input, const std::string &device, double &value) override
    {
        DeviceInfo d;
        if (!find(input, device, d))
            return false;
        value = d.volume;
        return true;
    }

    bool setVolume(bool input, const std::string &device, double value) override
    {
        DeviceInfo d;
        if (!find(input, device, d))
            return false;
        if (value < 0)
            value = 0;
        if (value > 1)
            value = 1;
        pa_cvolume v;
        pa_cvolume_set(&v, d.channels, pa_volume_t(value * PA_VOLUME_NORM));
        {
            std::lock_guard<std::mutex> lock(m_volumeMutex);
            m_lastSet[{input, d.name}] = pa_cvolume_avg(&v);
            m_known[{input, d.name}] = pa_cvolume_avg(&v);
        }
        pa_threaded_mainloop_lock(m_loop);
        bool ok = false;
        if (connected()) {
            pa_operation *op =
                input ? pa_context_set_source_volume_by_name(m_context, d.name.c_str(), &v, &PulseBackend::success, this)
                      : pa_context_set_sink_volume_by_name(m_context, d.name.c_str(), &v, &PulseBackend::success, this);
            ok = waitFor(op);
        }
        pa_threaded_mainloop_unlock(m_loop);
        return ok;
    }

    void setVolumeListener(VolumeListener listener) override
    {
        {
            std::lock_guard<std::mutex> lock(m_volumeMutex);
            m_listener = std::move(listener);
        }
        pa_threaded_mainloop_lock(m_loop);
        if (connected() && !m_subscribed) {
            m_subscribed = true;
            pa_context_set_subscribe_callback(m_context, &PulseBackend::changed, this);
            pa_operation *op = pa_context_subscribe(
                m_context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr, nullptr);
            if (op)
                pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(m_loop);
    }

private:
    // With the loop locked: the context, connected on first use (again after
    // the server went away).
    bool connected()
    {
        if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
            return true;
        if (m_context) {
            pa_context_unref(m_context);
            m_context = nullptr;
            m_subscribed = false;
        }
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Korvalin");
        pa_context_set_state_callback(m_context, [](pa_context *, void *l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(l), 0); }, m_loop);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(m_context);
            if (st == PA_CONTEXT_READY)
                return true;
            if (!PA_CONTEXT_IS_GOOD(st))
                return false;
            pa_threaded_mainloop_wait(m_loop);
        }
    }

    // With the loop locked: waits for an operation to finish.
    bool waitFor(pa_operation *op)
    {
        if (!op)
            return false;
        m_opOk = false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        pa_operation_unref(op);
        return m_opOk;
    }
    static void success(pa_context *, int ok, void *self)
    {
        auto *b = static_cast<PulseBackend *>(self);
        b->m_opOk = ok != 0;
        pa_threaded_mainloop_signal(b->m_loop, 0);
    }

    struct ListState {
        PulseBackend *self;
        std::vector<DeviceInfo> *out;
    };
    static void sourceEntry(pa_context *, const pa_source_info *i, int eol, void *u)
    {
        auto *st = static_cast<ListState *>(u);
        if (eol) {
            st->self->m_opOk = true;
            pa_threaded_mainloop_signal(st->self->m_loop, 0);
            return;
        }
        if (i && i->monitor_of_sink == PA_INVALID_INDEX)
            st->out->push_back({i->name, i->description ? i->description : i->name,
                                double(pa_cvolume_avg(&i->volume)) / PA_VOLUME_NORM, i->volume.channels});
    }
    static void sinkEntry(pa_context *, const pa_sink_info *i, int eol, void *u)
    {
        auto *st = static_cast<ListState *>(u);
        if (eol) {
            st->self->m_opOk = true;
            pa_threaded_mainloop_signal(st->self->m_loop, 0);
            return;
        }
        if (i)
            st->out->push_back({i->name, i->description ? i->description : i->name,
                                double(pa_cvolume_avg(&i->volume)) / PA_VOLUME_NORM, i->volume.channels});
    }

    // With the loop locked.
    std::vector<DeviceInfo> listLocked(bool input)
    {
        std::vector<DeviceInfo> out;
        if (!connected())
            return out;
        ListState st{this, &out};
        pa_operation *op = input ? pa_context_get_source_info_list(m_context, &PulseBackend::sourceEntry, &st)
                                 : pa_context_get_sink_info_list(m_context, &PulseBackend::sinkEntry, &st);
        if (!op)
            return out;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        pa_operation_unref(op);
        return out;
    }

    std::vector<std::string> descriptions(bool input)
    {
        pa_threaded_mainloop_lock(m_loop);
        std::vector<DeviceInfo> list = listLocked(input);
        pa_threaded_mainloop_unlock(m_loop);
        std::vector<std::string> out;
        for (const DeviceInfo &d : list)
            out.push_back(d.description);
        return out;
    }

    bool find(bool input, const std::string &description, DeviceInfo &d)
    {
        pa_threaded_mainloop_lock(m_loop);
        std::vector<DeviceInfo> list = listLocked(input);
        pa_threaded_mainloop_unlock(m_loop);
        for (const DeviceInfo &e : list)
            if (e.description == description) {
                d = e;
                return true;
            }
        return false;
    }

    PulseStream *open(bool input, const std::string &description)
    {
        DeviceInfo d;
        if (!find(input, description, d))
            return nullptr;
        pa_threaded_mainloop_lock(m_loop);
        if (!connected()) {
            pa_threaded_mainloop_unlock(m_loop);
            return nullptr;
        }
        pa_stream *s = pa_stream_new(m_context, input ? "Korvalin microphone" : "Korvalin playback", &kSpec, nullptr);
        if (!s) {
            pa_threaded_mainloop_unlock(m_loop);
            return nullptr;
        }
        PulseStream *stream = input ? static_cast<PulseStream *>(new PulseCapture(m_loop, s))
                                    : static_cast<PulseStream *>(new PulsePlayback(m_loop, s));
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        // A device that goes away ends our stream instead of moving it.
        const pa_stream_flags_t flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        int rc;
        if (input) {
            // Nobody asks the microphone's latency: timing updates of its
            // stream would only cost the server's and our loop's turns.
            attr.fragsize = AudioBackend::kCaptureFragment * 2;
            attr.tlength = attr.minreq = uint32_t(-1);
            rc = pa_stream_connect_record(s, d.name.c_str(), &attr, flags);
        } else {
            // The play-out latency is asked after every write (for the echo
            // canceller): timing updates come by themselves, interpolated
            // between.
            attr.tlength = AudioBackend::kPlaybackBuffer * 2;
            attr.minreq = AudioBackend::kPlaybackChunk * 2;
            attr.fragsize = uint32_t(-1);
            const pa_stream_flags_t timed =
                pa_stream_flags_t(flags | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
            rc = pa_stream_connect_playback(s, d.name.c_str(), &attr, timed, nullptr, nullptr);
        }
        const bool ok = rc == 0 && stream->waitReady();
        pa_threaded_mainloop_unlock(m_loop);
        if (!ok) {
            std::fprintf(stdout, "PulseBackend::open: %s \"%s\" did not open\n", input ? "capture" : "playback",
                         description.c_str());
            if (input)
                delete static_cast<PulseCapture *>(stream);
            else
                delete static_cast<PulsePlayback *>(stream);
            return nullptr;
        }
        return stream;
    }

    // A sink or source changed: ask its volume and report it when it moved
    // and is not the value we set ourselves.
    static void changed(pa_context *c, pa_subscription_event_type_t t, uint32_t index, void *self)
    {
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
        const bool input = (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE;
        pa_operation *op =
            input ? pa_context_get_source_info_by_index(c, index, [](pa_context *, const pa_source_info *i, int eol, void *u) {
                if (!eol && i && i->monitor_of_sink == PA_INVALID_INDEX)
                    static_cast<PulseBackend *>(u)->report(true, i->name, i->description, pa_cvolume_avg(&i->volume));
            }, self)
                  : pa_context_get_sink_info_by_index(c, index, [](pa_context *, const pa_sink_info *i, int eol, void *u) {
                if (!eol && i)
                    static_cast<PulseBackend *>(u)->report(false, i->name, i->description, pa_cvolume_avg(&i->volume));
            }, self);
        if (op)
            pa_operation_unref(op);
    }

    // On the main loop's thread.
    void report(bool input, const char *name, const char *description, pa_volume_t v)
    {
        VolumeListener l;
        {
            std::lock_guard<std::mutex> lock(m_volumeMutex);
            const auto key = std::make_pair(input, std::string(name));
            auto known = m_known.find(key);
            if (known != m_known.end() && known->second == v)
                return; // some other property changed
            m_known[key] = v;
            auto own = m_lastSet.find(key);
            if (own != m_lastSet.end() && own->second == v)
                return;
            l = m_listener;
        }
        if (l)
            l(input, description ? description : name, double(v) / PA_VOLUME_NORM);
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_subscribed = false;
    bool m_opOk = false;
    std::mutex m_volumeMutex;
    std::map<std::pair<bool, std::string>, pa_volume_t> m_lastSet, m_known;
    VolumeListener m_listener;
};

} // namespace

AudioBackend &audioBackend()
{
    static AudioBackend *backend = [] () -> AudioBackend * {
        const char *kind = std::getenv("KORVALIN_AUDIO");
        if (kind && std::strcmp(kind, "fake") == 0)
            return new FakeBackend();
        return new PulseBackend();
    }();
    return *backend;
}

// PulseAudio behind the sound-server layer: one threaded main loop and one
// context for the process's device lists, volumes and sink/source change
// notices (turned into volume reports), and record and playback streams,
// each on a connection run by the thread that reads or writes it, that die
// with their device (no silent move to another one).
#include "audiobackend.h"
#include "audiobackend_fake.h"
#include "mediaclock.h"

#include <pulse/pulseaudio.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const pa_sample_spec kSpec = {PA_SAMPLE_S16LE, AudioBackend::kRate, 1};

class PulseBackend;

// The main loop a stream's connection runs on: libpulse's event interface
// over poll(), turned only by the one thread that owns the stream. libpulse's
// own pa_mainloop is made for loops other threads wake: it writes a byte into
// its wake-up pipe whenever an event is switched on or off (its socket
// reader and writer switch theirs at every packet) and reads them back on the
// next turn, and polls the pipe too. Nobody else ever wakes this loop, so
// each 40 ms packet paid four to six system calls for nothing.
class PollLoop {
public:
    PollLoop()
    {
        m_api.userdata = this;
        m_api.io_new = &PollLoop::ioNew;
        m_api.io_enable = [](pa_io_event *e, pa_io_event_flags_t events) { io(e)->events = events; };
        m_api.io_free = [](pa_io_event *e) { io(e)->dead = true; };
        m_api.io_set_destroy = [](pa_io_event *e, pa_io_event_destroy_cb_t cb) { io(e)->destroy = cb; };
        m_api.time_new = &PollLoop::timeNew;
        m_api.time_restart = [](pa_time_event *e, const struct timeval *tv) { timer(e)->loop->restart(timer(e), tv); };
        m_api.time_free = [](pa_time_event *e) { timer(e)->dead = true; };
        m_api.time_set_destroy = [](pa_time_event *e, pa_time_event_destroy_cb_t cb) { timer(e)->destroy = cb; };
        m_api.defer_new = &PollLoop::deferNew;
        m_api.defer_enable = [](pa_defer_event *e, int on) { deferred(e)->enabled = on != 0; };
        m_api.defer_free = [](pa_defer_event *e) { deferred(e)->dead = true; };
        m_api.defer_set_destroy = [](pa_defer_event *e, pa_defer_event_destroy_cb_t cb) { deferred(e)->destroy = cb; };
        m_api.quit = [](pa_mainloop_api *a, int) { static_cast<PollLoop *>(a->userdata)->m_quit = true; };
    }
    // Everything libpulse made on it is gone or freed by now; what is left
    // gets its destroy callback, as pa_mainloop_free gives it.
    ~PollLoop()
    {
        for (IoEvent *e : m_io)
            e->dead = true;
        for (TimeEvent *e : m_timers)
            e->dead = true;
        for (DeferEvent *e : m_defers)
            e->dead = true;
        sweep();
    }
    pa_mainloop_api *api() { return &m_api; }

    // One turn, as pa_mainloop_iterate takes it: deferred work when any is
    // on (and nothing else), else a poll (blocking when wait, up to the
    // next timer) and the timers and descriptors it found due. False after
    // quit or when poll fails.
    bool iterate(bool wait)
    {
        bool ok = true;
        if (!runDeferred())
            ok = pollAndDispatch(wait);
        sweep();
        return ok && !m_quit;
    }

private:
    struct IoEvent {
        int fd;
        pa_io_event_flags_t events;
        pa_io_event_cb_t callback;
        void *userdata;
        pa_io_event_destroy_cb_t destroy = nullptr;
        bool dead = false;
    };
    struct TimeEvent {
        PollLoop *loop;
        pa_time_event_cb_t callback;
        void *userdata;
        pa_time_event_destroy_cb_t destroy = nullptr;
        bool enabled = false;
        bool dead = false;
        struct timeval asked = {}; // as libpulse gave it, handed back when it fires
        uint64_t dueUs = 0; // on the monotonic clock
    };
    struct DeferEvent {
        pa_defer_event_cb_t callback;
        void *userdata;
        pa_defer_event_destroy_cb_t destroy = nullptr;
        bool enabled = true;
        bool dead = false;
    };
    static IoEvent *io(pa_io_event *e) { return reinterpret_cast<IoEvent *>(e); }
    static TimeEvent *timer(pa_time_event *e) { return reinterpret_cast<TimeEvent *>(e); }
    static DeferEvent *deferred(pa_defer_event *e) { return reinterpret_cast<DeferEvent *>(e); }
    static PollLoop *of(pa_mainloop_api *a) { return static_cast<PollLoop *>(a->userdata); }

    static pa_io_event *ioNew(pa_mainloop_api *a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb, void *u)
    {
        PollLoop *l = of(a);
        l->m_io.push_back(new IoEvent{fd, events, cb, u});
        return reinterpret_cast<pa_io_event *>(l->m_io.back());
    }
    static pa_time_event *timeNew(pa_mainloop_api *a, const struct timeval *tv, pa_time_event_cb_t cb, void *u)
    {
        PollLoop *l = of(a);
        l->m_timers.push_back(new TimeEvent{l, cb, u});
        l->restart(l->m_timers.back(), tv);
        return reinterpret_cast<pa_time_event *>(l->m_timers.back());
    }
    static pa_defer_event *deferNew(pa_mainloop_api *a, pa_defer_event_cb_t cb, void *u)
    {
        PollLoop *l = of(a);
        l->m_defers.push_back(new DeferEvent{cb, u});
        return reinterpret_cast<pa_defer_event *>(l->m_defers.back());
    }

    static uint64_t monotonicUs()
    {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
    }
    // libpulse hands a foreign loop wall-clock times (it keeps the
    // monotonic clock for its own loop); a time marked as monotonic, the
    // way its own loop's callers mark it, is taken as it is.
    void restart(TimeEvent *e, const struct timeval *tv)
    {
        e->enabled = tv != nullptr;
        if (!tv)
            return;
        e->asked = *tv;
        constexpr suseconds_t kMonotonicMark = suseconds_t(1) << 30;
        if (tv->tv_usec & kMonotonicMark) {
            e->dueUs = uint64_t(tv->tv_sec) * 1000000u + uint64_t(tv->tv_usec & ~kMonotonicMark);
            return;
        }
        struct timeval wall;
        gettimeofday(&wall, nullptr);
        const int64_t ahead = (int64_t(tv->tv_sec) - wall.tv_sec) * 1000000 + (tv->tv_usec - wall.tv_usec);
        const uint64_t now = monotonicUs();
        e->dueUs = ahead > 0 ? now + uint64_t(ahead) : now;
    }

    // True when some deferred work was on and ran.
    bool runDeferred()
    {
        bool ran = false;
        for (size_t i = 0, n = m_defers.size(); i < n; ++i) {
            DeferEvent *e = m_defers[i];
            if (e->dead || !e->enabled)
                continue;
            ran = true;
            e->callback(&m_api, reinterpret_cast<pa_defer_event *>(e), e->userdata);
        }
        return ran;
    }

    bool pollAndDispatch(bool wait)
    {
        int timeoutMs = wait ? -1 : 0;
        bool timers = false;
        uint64_t next = 0;
        for (const TimeEvent *e : m_timers)
            if (!e->dead && e->enabled) {
                next = timers ? std::min(next, e->dueUs) : e->dueUs;
                timers = true;
            }
        if (timers && timeoutMs != 0) {
            const uint64_t now = monotonicUs();
            // Rounded up: a poll that returns before the timer is due would
            // only turn again.
            const uint64_t ms = next > now ? (next - now + 999) / 1000 : 0;
            timeoutMs = int(std::min<uint64_t>(ms, uint64_t(timeoutMs < 0 ? INT32_MAX : timeoutMs)));
        }
        m_polled.clear();
        m_fds.clear();
        for (IoEvent *e : m_io)
            if (!e->dead) {
                m_polled.push_back(e);
                m_fds.push_back({e->fd, short(toPoll(e->events)), 0});
            }
        const int r = ::poll(m_fds.data(), nfds_t(m_fds.size()), timeoutMs);
        if (r < 0 && errno != EINTR)
            return false;
        if (timers) {
            const uint64_t now = monotonicUs();
            for (size_t i = 0, n = m_timers.size(); i < n; ++i) {
                TimeEvent *e = m_timers[i];
                if (e->dead || !e->enabled || e->dueUs > now)
                    continue;
                e->enabled = false; // a timer fires once; its callback may set it again
                const struct timeval asked = e->asked;
                e->callback(&m_api, reinterpret_cast<pa_time_event *>(e), &asked, e->userdata);
            }
        }
        for (size_t i = 0; r > 0 && i < m_polled.size(); ++i) {
            IoEvent *e = m_polled[i];
            if (m_fds[i].revents == 0 || e->dead)
                continue;
            e->callback(&m_api, reinterpret_cast<pa_io_event *>(e), e->fd, fromPoll(m_fds[i].revents), e->userdata);
        }
        return true;
    }

    static int toPoll(pa_io_event_flags_t f)
    {
        return (f & PA_IO_EVENT_INPUT ? POLLIN : 0) | (f & PA_IO_EVENT_OUTPUT ? POLLOUT : 0) |
               (f & PA_IO_EVENT_HANGUP ? POLLHUP : 0) | (f & PA_IO_EVENT_ERROR ? POLLERR : 0);
    }
    static pa_io_event_flags_t fromPoll(int r)
    {
        return pa_io_event_flags_t((r & POLLIN ? PA_IO_EVENT_INPUT : 0) | (r & POLLOUT ? PA_IO_EVENT_OUTPUT : 0) |
                                   (r & POLLHUP ? PA_IO_EVENT_HANGUP : 0) | (r & POLLERR ? PA_IO_EVENT_ERROR : 0));
    }

    // Freed events leave after the turn that freed them, each with its
    // destroy callback; a callback may free events, so sweeping repeats
    // until nothing dead is left.
    template<typename Event, typename Handle> void sweepOne(std::vector<Event *> &events, bool &again)
    {
        for (size_t i = 0; i < events.size();) {
            Event *e = events[i];
            if (!e->dead) {
                ++i;
                continue;
            }
            events.erase(events.begin() + long(i));
            if (e->destroy)
                e->destroy(&m_api, reinterpret_cast<Handle *>(e), e->userdata);
            delete e;
            again = true;
        }
    }
    void sweep()
    {
        for (bool again = true; again;) {
            again = false;
            sweepOne<IoEvent, pa_io_event>(m_io, again);
            sweepOne<TimeEvent, pa_time_event>(m_timers, again);
            sweepOne<DeferEvent, pa_defer_event>(m_defers, again);
        }
    }

    pa_mainloop_api m_api = {};
    std::vector<IoEvent *> m_io;
    std::vector<TimeEvent *> m_timers;
    std::vector<DeferEvent *> m_defers;
    std::vector<IoEvent *> m_polled;
    std::vector<struct pollfd> m_fds;
    bool m_quit = false;
};

// Each stream has a connection to the server of its own, with a loop of
// its own that only the thread reading or writing the stream runs (the
// owner runs it while it opens and after that thread has ended). The
// server's data and requests wake that thread itself, and what it writes
// leaves in the same turn. Through the backend's shared loop every capture
// fragment would wake the loop's thread and then the reader, and every
// play-out chunk would wake the loop's thread for the request, the writer,
// and the loop's thread again to send: wake-ups that mostly land on other
// processors, which costs more than the work they carry.
class OwnConnection {
public:
    ~OwnConnection()
    {
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_closeEvent)
            m_loop.api()->io_free(m_closeEvent);
        if (m_closeFd >= 0)
            ::close(m_closeFd);
    }
    // Connects and opens the stream on the device (its server name); false
    // when either fails.
    bool open(bool input, const char *device, const pa_buffer_attr &attr, pa_stream_flags_t flags)
    {
        m_closeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_closeFd < 0)
            return false;
        pa_mainloop_api *api = m_loop.api();
        // Once close() wrote it the descriptor stays readable: no turn
        // after that sleeps, whenever it started.
        m_closeEvent = api->io_new(
            api, m_closeFd, PA_IO_EVENT_INPUT,
            [](pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *) {}, nullptr);
        m_context = pa_context_new(api, "Korvalin");
        if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(m_context);
            if (st == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(st) || !m_loop.iterate(true))
                return false;
        }
        m_stream = pa_stream_new(m_context, input ? "Korvalin microphone" : "Korvalin playback", &kSpec, nullptr);
        if (!m_stream)
            return false;
        // Set before connecting: the server's first request comes with the
        // stream's creation.
        if (input)
            pa_stream_set_read_callback(
                m_stream, [](pa_stream *, size_t n, void *self) { static_cast<OwnConnection *>(self)->m_arrived = n; },
                this);
        else {
            pa_stream_set_write_callback(
                m_stream, [](pa_stream *, size_t n, void *self) { static_cast<OwnConnection *>(self)->m_room = n; },
                this);
            pa_stream_set_underflow_callback(
                m_stream, [](pa_stream *, void *self) { ++static_cast<OwnConnection *>(self)->m_underruns; }, this);
        }
        const int rc = input ? pa_stream_connect_record(m_stream, device, &attr, flags)
                             : pa_stream_connect_playback(m_stream, device, &attr, flags, nullptr, nullptr);
        if (rc != 0)
            return false;
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(m_stream);
            if (st == PA_STREAM_READY)
                return true;
            if (!PA_STREAM_IS_GOOD(st) || !m_loop.iterate(true))
                return false;
        }
    }
    // Whether the stream still runs: not closed, not dead (server gone,
    // device removed).
    bool usable() const { return !m_closed.load() && pa_stream_get_state(m_stream) == PA_STREAM_READY; }
    // One turn of the loop, waiting for the server when wait; false once the
    // stream is no longer usable.
    bool turn(bool wait)
    {
        if (!usable() || !m_loop.iterate(wait))
            return false;
        return usable();
    }
    // From any thread: the turn under way returns, and every later one fails.
    void close()
    {
        m_closed = true;
        const uint64_t one = 1;
        while (::write(m_closeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    pa_stream *stream() const { return m_stream; }

    // libpulse's own counts as its callbacks last told them: the bytes
    // waiting to be read (capture) and the room the server asked to be
    // filled (play-out). Reading them here instead of asking libpulse
    // spares a getpid() per question (every libpulse call on a stream
    // checks for a fork) and the question on turns that brought nothing.
    size_t arrived() const { return m_arrived; }
    void tookArrived() { m_arrived = 0; }
    size_t room() const { return m_room; }
    void wrote(size_t bytes) { m_room = bytes < m_room ? m_room - bytes : 0; }
    // The server's underflow notices so far (play-out).
    uint32_t underruns() const { return m_underruns; }

private:
    PollLoop m_loop;
    size_t m_arrived = 0;
    size_t m_room = 0;
    uint32_t m_underruns = 0;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    int m_closeFd = -1;
    pa_io_event *m_closeEvent = nullptr;
    std::atomic<bool> m_closed{false};
};

class PulseCapture : public AudioCaptureStream {
public:
    explicit PulseCapture(std::unique_ptr<OwnConnection> c) : m_c(std::move(c)) { }
    bool read(int16_t *out, int count) override
    {
        const size_t need = size_t(count) * 2;
        while (m_pending.size() < need) {
            if (!m_c->turn(true))
                return false;
            take();
        }
        std::memcpy(out, m_pending.data(), need);
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(need));
        return true;
    }
    void close() override { m_c->close(); }

private:
    // Everything the server sent moves to m_pending.
    void take()
    {
        pa_stream *s = m_c->stream();
        for (size_t left = m_c->arrived(); left > 0;) {
            const void *data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
                break;
            if (data)
                m_pending.insert(m_pending.end(), static_cast<const uint8_t *>(data),
                                 static_cast<const uint8_t *>(data) + n);
            else
                m_pending.insert(m_pending.end(), n, 0); // a hole in the stream is silence
            pa_stream_drop(s);
            left -= std::min(left, n);
        }
        m_c->tookArrived();
        // A reader that fell behind must not let this grow without bound: a
        // second of the newest is kept.
        if (m_pending.size() > kKeptBytes)
            m_pending.erase(m_pending.begin(), m_pending.begin() + long(m_pending.size() - kKeptBytes));
    }
    static constexpr size_t kKeptBytes = AudioBackend::kRate * 2;
    std::unique_ptr<OwnConnection> m_c;
    std::vector<uint8_t> m_pending;
};

class PulsePlayback : public AudioPlaybackStream {
public:
    explicit PulsePlayback(std::unique_ptr<OwnConnection> c) : m_c(std::move(c)) { }
    bool waitRoom(int count) override
    {
        const size_t need = size_t(count) * 2;
        for (;;) {
            if (!m_c->usable())
                return false;
            if (m_c->room() >= need)
                return true;
            if (!m_c->turn(true))
                return false;
        }
    }
    bool write(const int16_t *samples, int count) override
    {
        if (!waitRoom(count))
            return false;
        pa_stream *s = m_c->stream();
        if (pa_stream_write(s, samples, size_t(count) * 2, nullptr, 0, PA_SEEK_RELATIVE) != 0)
            return false;
        m_c->wrote(size_t(count) * 2);
        // The chunk leaves now, not when the next wait starts.
        m_c->turn(false);
        // What the stream holds right after the write, before the device
        // takes it: the server's latency of the stream less the device's
        // own, read last, so that the caller's clock reading that follows
        // goes with it. The device's part is left out on purpose: a sink's
        // monitor, and any other tap on the way to the loudspeaker, has the
        // sound when the sink takes it, and a far end placed later than an
        // echo cannot be cancelled; the device's latency and the way
        // through the air come after that, inside the canceller's tail.
        // The latency is interpolated to the moment it is asked, so the
        // clock is read on both sides of the question: a thread held up
        // between the two (a busy machine) cannot tell which moment the
        // count holds for, and says it does not know rather than place the
        // sound late by as long as it waited. The count holds for the
        // middle of the two readings, taken to the sample.
        pa_usec_t usec = 0;
        int negative = 0;
        m_queued = -1;
        const uint32_t before = mediaClockSamplePosition();
        if (pa_stream_get_latency(s, &usec, &negative) == 0) {
            const pa_timing_info *t = pa_stream_get_timing_info(s);
            const uint32_t after = mediaClockSamplePosition();
            m_countedAt = before + (after - before) / 2;
            const pa_usec_t device = t ? t->sink_usec : 0;
            usec = negative || usec < device ? 0 : usec - device;
            if (int32_t(after - before) <= kCountSpread)
                m_queued = int(usec * AudioBackend::kRate / 1000000);
        }
        return true;
    }
    int queuedSamples(uint32_t &countedAt) override
    {
        countedAt = m_countedAt;
        return m_c->usable() ? m_queued : -1;
    }
    uint32_t underruns() override { return m_c->underruns(); }
    void close() override { m_c->close(); }

private:
    std::unique_ptr<OwnConnection> m_c;
    // The widest gap between the clock readings around a count that is
    // still taken, in samples: a millisecond.
    static constexpr int32_t kCountSpread = 16;
    int m_queued = -1; // samples the stream held after the last write
    uint32_t m_countedAt = 0; // sample position
};

struct DeviceInfo {
    std::string name, description;
    double volume = 0;
    uint8_t channels = 1;
    pa_volume_t raw = PA_VOLUME_MUTED; // volume as the server counts it
};

class PulseBackend : public AudioBackend {
public:
    PulseBackend()
    {
        // Device lists, volumes and their notices only: the streams' data
        // does not pass this loop, which therefore runs at normal priority.
        m_loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        connectContext();
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~PulseBackend() override
    {
        pa_threaded_mainloop_stop(m_loop);
        if (m_retry)
            pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
        dropContext();
        pa_threaded_mainloop_free(m_loop);
    }

    std::vector<std::string> captureDevices() override { return descriptions(true); }
    std::vector<std::string> playbackDevices() override { return descriptions(false); }

    std::unique_ptr<AudioCaptureStream> openCapture(const std::string &device) override
    {
        std::unique_ptr<OwnConnection> c = open(true, device);
        return c ? std::make_unique<PulseCapture>(std::move(c)) : nullptr;
    }
    std::unique_ptr<AudioPlaybackStream> openPlayback(const std::string &device) override
    {
        std::unique_ptr<OwnConnection> c = open(false, device);
        return c ? std::make_unique<PulsePlayback>(std::move(c)) : nullptr;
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
        pa_threaded_mainloop_lock(m_loop);
        // Change notices asked about before this goes out may be answered
        // with the volume from before it. The setting is taken as known in
        // the same step, under the loop's lock: an answer handled between
        // the two would be compared with the new volume while it still
        // counts as current, and the volume from before would be reported
        // as a change made elsewhere.
        ++m_ownSettings;
        {
            std::lock_guard<std::mutex> lock(m_volumeMutex);
            m_lastSet[{input, d.name}] = pa_cvolume_avg(&v);
            m_known[{input, d.name}] = pa_cvolume_avg(&v);
        }
        bool ok = false;
        if (connected()) {
            pa_operation *op =
                input
                    ? pa_context_set_source_volume_by_name(m_context, d.name.c_str(), &v, &PulseBackend::success, this)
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
        if (connected())
            resubscribe();
        pa_threaded_mainloop_unlock(m_loop);
    }

    void setServerReturnListener(ServerListener listener) override
    {
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        m_serverListener = std::move(listener);
    }

private:
    static constexpr int kFirstRetryMs = 500;
    static constexpr int kLastRetryMs = 5000;

    // With the loop locked: whether the context is connected. A connection
    // under way is waited for (a local socket answers at once or refuses);
    // a server that is gone is not waited for: the loop's thread tries
    // again by itself, and nobody's call blocks meanwhile.
    bool connected()
    {
        for (;;) {
            const pa_context_state_t st = m_context ? pa_context_get_state(m_context) : PA_CONTEXT_FAILED;
            if (st == PA_CONTEXT_READY)
                return true;
            if (!PA_CONTEXT_IS_GOOD(st))
                return false;
            pa_threaded_mainloop_wait(m_loop);
        }
    }

    // With the loop locked (or before the loop's thread runs it).
    void dropContext()
    {
        if (!m_context)
            return;
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
        m_subscribed = false;
    }

    // With the loop locked: a new context, connecting; its state callback
    // takes it from there.
    void connectContext()
    {
        dropContext();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Korvalin");
        if (!m_context) {
            scheduleRetry();
            return;
        }
        pa_context_set_state_callback(m_context, &PulseBackend::contextState, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            scheduleRetry();
    }

    // On the loop's thread.
    static void contextState(pa_context *c, void *selfPointer)
    {
        auto *self = static_cast<PulseBackend *>(selfPointer);
        pa_threaded_mainloop_signal(self->m_loop, 0);
        if (c != self->m_context)
            return;
        const pa_context_state_t st = pa_context_get_state(c);
        if (st == PA_CONTEXT_READY) {
            self->m_retryMs = kFirstRetryMs;
            self->resubscribe();
            if (self->m_lost) {
                self->m_lost = false;
                std::fprintf(stdout, "PulseBackend: the sound server is back\n");
                std::fflush(stdout);
                ServerListener l;
                {
                    std::lock_guard<std::mutex> lock(self->m_volumeMutex);
                    l = self->m_serverListener;
                }
                if (l)
                    l();
            }
        } else if (!PA_CONTEXT_IS_GOOD(st)) {
            if (!self->m_lost) {
                // Also a server that was never there: its coming counts as
                // a return.
                self->m_lost = true;
                std::fprintf(stdout, "PulseBackend: the sound server went away; trying again\n");
                std::fflush(stdout);
            }
            self->scheduleRetry();
        }
    }

    // With the loop locked: the next connection attempt after a pause that
    // doubles from 0.5 s up to 5 s while the server stays away.
    void scheduleRetry()
    {
        if (m_retry)
            return;
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
        struct timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, pa_usec_t(m_retryMs) * PA_USEC_PER_MSEC);
        m_retryMs = std::min(m_retryMs * 2, kLastRetryMs);
        m_retry = api->time_new(
            api, &tv,
            [](pa_mainloop_api *a, pa_time_event *e, const struct timeval *, void *u) {
                auto *self = static_cast<PulseBackend *>(u);
                a->time_free(e);
                self->m_retry = nullptr;
                self->connectContext();
            },
            this);
    }

    // With the loop locked, on a context that just became ready: change
    // notices again, when someone listens.
    void resubscribe()
    {
        bool listening;
        {
            std::lock_guard<std::mutex> lock(m_volumeMutex);
            listening = bool(m_listener);
        }
        if (!listening || m_subscribed)
            return;
        m_subscribed = true;
        pa_context_set_subscribe_callback(m_context, &PulseBackend::changed, this);
        pa_operation *op = pa_context_subscribe(
            m_context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr);
        if (op)
            pa_operation_unref(op);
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
                                double(pa_cvolume_avg(&i->volume)) / PA_VOLUME_NORM, i->volume.channels,
                                pa_cvolume_avg(&i->volume)});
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
                                double(pa_cvolume_avg(&i->volume)) / PA_VOLUME_NORM, i->volume.channels,
                                pa_cvolume_avg(&i->volume)});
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
        // What was listed is what a change notice is compared with: a
        // device's other changes (a stream starting on it, from whichever
        // connection, reported at whatever moment) are no volume change.
        std::lock_guard<std::mutex> lock(m_volumeMutex);
        for (const DeviceInfo &d : out)
            m_known[{input, d.name}] = d.raw;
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

    // The stream on a connection of its own (see OwnConnection); null when
    // the device is not there or the stream does not open.
    std::unique_ptr<OwnConnection> open(bool input, const std::string &description)
    {
        DeviceInfo d;
        if (!find(input, description, d))
            return nullptr;
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        // A device that goes away ends our stream instead of moving it.
        pa_stream_flags_t flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (input) {
            // Nobody asks the microphone's latency: timing updates of its
            // stream would only cost the server's and the reader's turns.
            attr.fragsize = AudioBackend::kCaptureFragment * 2;
            attr.tlength = attr.minreq = uint32_t(-1);
        } else {
            // The play-out latency is asked after every write (for the echo
            // canceller): timing updates come by themselves, interpolated
            // between.
            attr.tlength = AudioBackend::kPlaybackBuffer * 2;
            attr.minreq = AudioBackend::kPlaybackRequest * 2;
            attr.prebuf = AudioBackend::kPlaybackPrebuffer * 2;
            attr.fragsize = uint32_t(-1);
            flags = pa_stream_flags_t(flags | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        }
        auto c = std::make_unique<OwnConnection>();
        if (!c->open(input, d.name.c_str(), attr, flags)) {
            std::fprintf(stdout, "PulseBackend::open: %s \"%s\" did not open\n", input ? "capture" : "playback",
                         description.c_str());
            return nullptr;
        }
        return c;
    }

    // A sink or source changed: ask its volume and report it when it moved
    // and is not the value we set ourselves. A setting of ours made while
    // the question was on its way makes the answer stale: the server
    // answers in order, so it may show the volume from before the setting,
    // and the setting is the volume the device ends at anyway.
    struct VolumeQuery {
        PulseBackend *self;
        uint64_t ownSettings; // m_ownSettings when it was asked
        std::list<VolumeQuery>::iterator at;
    };
    static void changed(pa_context *c, pa_subscription_event_type_t t, uint32_t index, void *selfPointer)
    {
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
        auto *self = static_cast<PulseBackend *>(selfPointer);
        const bool input = (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE;
        self->m_queries.push_back({self, self->m_ownSettings, {}});
        const auto at = std::prev(self->m_queries.end());
        at->at = at;
        pa_operation *op =
            input ? pa_context_get_source_info_by_index(
                        c, index,
                        [](pa_context *, const pa_source_info *i, int eol, void *u) {
                            auto *q = static_cast<VolumeQuery *>(u);
                            if (!eol && i) {
                                if (i->monitor_of_sink == PA_INVALID_INDEX && q->self->current(*q))
                                    q->self->report(true, i->name, i->description, pa_cvolume_avg(&i->volume));
                            } else {
                                q->self->m_queries.erase(q->at); // answered, or failed
                            }
                        },
                        &*at)
                  : pa_context_get_sink_info_by_index(
                        c, index,
                        [](pa_context *, const pa_sink_info *i, int eol, void *u) {
                            auto *q = static_cast<VolumeQuery *>(u);
                            if (!eol && i) {
                                if (q->self->current(*q))
                                    q->self->report(false, i->name, i->description, pa_cvolume_avg(&i->volume));
                            } else {
                                q->self->m_queries.erase(q->at);
                            }
                        },
                        &*at);
        if (op)
            pa_operation_unref(op);
        else
            self->m_queries.erase(at);
    }
    bool current(const VolumeQuery &q) const { return q.ownSettings == m_ownSettings; }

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
    // Under the main loop's lock: the pending reconnection and its pause,
    // and whether the server went away (or was never reached).
    pa_time_event *m_retry = nullptr;
    int m_retryMs = kFirstRetryMs;
    bool m_lost = false;
    ServerListener m_serverListener; // under m_volumeMutex
    bool m_subscribed = false;
    bool m_opOk = false;
    std::mutex m_volumeMutex;
    std::map<std::pair<bool, std::string>, pa_volume_t> m_lastSet, m_known;
    // Under the main loop's lock: our volume settings so far, and the change
    // notices' questions still unanswered (a context that fails drops its
    // questions unanswered; the list frees them with the backend).
    uint64_t m_ownSettings = 0;
    std::list<VolumeQuery> m_queries;
    VolumeListener m_listener;
};

} // namespace

AudioBackend &audioBackend()
{
    static AudioBackend *backend = []() -> AudioBackend * {
        const char *kind = std::getenv("KORVALIN_AUDIO");
        if (kind && std::strcmp(kind, "fake") == 0)
            return new FakeBackend();
        return new PulseBackend();
    }();
    return *backend;
}

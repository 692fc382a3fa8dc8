// Makes Qt's own locks visible to ThreadSanitizer. Qt 5 locks QMutex,
// QSemaphore and the slow path of QBasicMutex with futexes inside
// libQt5Core, which is not instrumented: without help every datum guarded by
// a QMutex looks unguarded. This file, linked into every program of the
// ThreadSanitizer build (KORVALIN_TSAN), defines the out-of-line lock
// functions our code calls, announces each lock and unlock to
// ThreadSanitizer and forwards to the real function in libQt5Core (found
// with dlvsym, past this definition). Calls Qt makes inside its own library
// bind there directly and stay invisible; only what our code locks counts.
//
// The inline fast path of QBasicMutex (a compare-and-swap on its first
// word) is compiled into our code and instrumented; its slow path is
// modelled as a release and an acquire on the same address.
//
// QReadWriteLock is out of line in libQt5Core as a whole, its fast path too:
// each of its calls is announced as a read or a write lock of the lock's
// address.
//
// A functor handed to another thread (QMetaObject::invokeMethod, queued)
// travels in Qt's posted-event queue under Qt's own lock: the functor is
// wrapped so that its call acquires what the poster released, and the
// event Qt wraps around it is made unrecorded.
//
// QThread runs its threads detached and tells their end through its own
// futex lock, so the end of a thread is modelled too: every thread is known
// by its start argument (for a QThread, the QThread itself) until its start
// routine returns, and whoever sees a QThread finished waits for that.
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutex>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

#include <pthread.h>

#include <sanitizer/tsan_interface.h>

// In libtsan, not declared by its header: the calling thread's memory
// accesses go unrecorded between the two.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

#include <dlfcn.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

template<typename Fn> Fn realFunction(const char *mangled)
{
    void *f = dlvsym(RTLD_NEXT, mangled, "Qt_5");
    if (!f)
        f = dlsym(RTLD_NEXT, mangled);
    if (!f) {
        std::fprintf(stderr, "qt_locks_tsan: %s not found in libQt5Core\n", mangled);
        std::abort();
    }
    return reinterpret_cast<Fn>(f);
}

#define REAL(type, mangled) static const auto real = realFunction<type>(mangled)

// Through libQt5Core too, so that programs without Qt link this file as well.
unsigned mutexFlags(const QMutex *m)
{
    REAL(bool (*)(const QBasicMutex *), "_ZNK11QBasicMutex11isRecursiveEv");
    return real(m) ? __tsan_mutex_write_reentrant : 0;
}

void announceLocked(QMutex *m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(void (*)(QMutex *), "_ZN6QMutex4lockEv");
    const unsigned flags = mutexFlags(this);
    __tsan_mutex_pre_lock(this, flags);
    real(this);
    announceLocked(this, flags);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(bool (*)(QMutex *, int), "_ZN6QMutex7tryLockEi");
    const unsigned flags = mutexFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = real(this, timeout);
    announceLocked(this, locked ? flags : flags | __tsan_mutex_try_lock_failed);
    return locked;
}

void QMutex::unlock() noexcept
{
    REAL(void (*)(QMutex *), "_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(void (*)(QBasicMutex *), "_ZN11QBasicMutex12lockInternalEv");
    real(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    REAL(bool (*)(QBasicMutex *, int), "_ZN11QBasicMutex12lockInternalEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    REAL(void (*)(QBasicMutex *), "_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real(this);
}

// A wait unlocks the mutex, sleeps and locks it again, all inside Qt.
bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline)
{
    REAL(bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer), "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const bool woken = real(this, mutex, deadline);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex *mutex, unsigned long time)
{
    REAL(bool (*)(QWaitCondition *, QMutex *, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
    const bool woken = real(this, mutex, time);
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
    if (woken)
        __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    REAL(void (*)(QWaitCondition *), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    real(this);
}

void QWaitCondition::wakeAll()
{
    REAL(void (*)(QWaitCondition *), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    real(this);
}

// Its unlock does not tell a read lock from a write lock: each thread keeps
// the locks it holds, in the order it took them.
namespace {

struct HeldLock {
    const QReadWriteLock *lock;
    unsigned flags;
};

thread_local std::vector<HeldLock> heldReadWriteLocks;

void announceReadWriteLocked(QReadWriteLock *lock, unsigned flags, bool locked)
{
    if (locked)
        heldReadWriteLocks.push_back({lock, flags & __tsan_mutex_read_lock});
    __tsan_mutex_post_lock(lock, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
}

} // namespace

void QReadWriteLock::lockForRead()
{
    REAL(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock11lockForReadEv");
    __tsan_mutex_pre_lock(this, __tsan_mutex_read_lock);
    real(this);
    announceReadWriteLocked(this, __tsan_mutex_read_lock, true);
}

bool QReadWriteLock::tryLockForRead()
{
    REAL(bool (*)(QReadWriteLock *), "_ZN14QReadWriteLock14tryLockForReadEv");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_read_lock);
    const bool locked = real(this);
    announceReadWriteLocked(this, __tsan_mutex_try_read_lock, locked);
    return locked;
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    REAL(bool (*)(QReadWriteLock *, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_read_lock);
    const bool locked = real(this, timeout);
    announceReadWriteLocked(this, __tsan_mutex_try_read_lock, locked);
    return locked;
}

void QReadWriteLock::lockForWrite()
{
    REAL(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock12lockForWriteEv");
    __tsan_mutex_pre_lock(this, 0);
    real(this);
    announceReadWriteLocked(this, 0, true);
}

bool QReadWriteLock::tryLockForWrite()
{
    REAL(bool (*)(QReadWriteLock *), "_ZN14QReadWriteLock15tryLockForWriteEv");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = real(this);
    announceReadWriteLocked(this, __tsan_mutex_try_lock, locked);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    REAL(bool (*)(QReadWriteLock *, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = real(this, timeout);
    announceReadWriteLocked(this, __tsan_mutex_try_lock, locked);
    return locked;
}

void QReadWriteLock::unlock()
{
    REAL(void (*)(QReadWriteLock *), "_ZN14QReadWriteLock6unlockEv");
    unsigned flags = 0;
    for (auto it = heldReadWriteLocks.rbegin(); it != heldReadWriteLocks.rend(); ++it) {
        if (it->lock == this) {
            flags = it->flags;
            heldReadWriteLocks.erase(std::next(it).base());
            break;
        }
    }
    __tsan_mutex_pre_unlock(this, flags);
    real(this);
    __tsan_mutex_post_unlock(this, flags);
}

// A semaphore hands over what its releaser wrote to whoever acquires.
void QSemaphore::acquire(int n)
{
    REAL(void (*)(QSemaphore *, int), "_ZN10QSemaphore7acquireEi");
    real(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    REAL(bool (*)(QSemaphore *, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool got = real(this, n);
    if (got)
        __tsan_acquire(this);
    return got;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    REAL(bool (*)(QSemaphore *, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool got = real(this, n, timeout);
    if (got)
        __tsan_acquire(this);
    return got;
}

void QSemaphore::release(int n)
{
    REAL(void (*)(QSemaphore *, int), "_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    real(this, n);
}

// The end of a thread.
namespace {

struct ThreadStart {
    void *(*routine)(void *);
    void *arg;
};

// The start arguments of the threads still in their start routine. Qt tells
// a QThread's end from inside the routine, a moment before it returns: whoever
// sees the end waits for the return, under this lock, which hands the
// thread's last writes over.
pthread_mutex_t startsLock = PTHREAD_MUTEX_INITIALIZER;

std::vector<const void *> &runningStarts()
{
    // Never destroyed: detached threads may end after the static objects.
    static auto *starts = new std::vector<const void *>;
    return *starts;
}

void forgetStart(const void *arg)
{
    pthread_mutex_lock(&startsLock);
    auto &starts = runningStarts();
    starts.erase(std::find(starts.begin(), starts.end(), arg));
    pthread_mutex_unlock(&startsLock);
}

void awaitReturn(const void *arg)
{
    for (;;) {
        pthread_mutex_lock(&startsLock);
        const auto &starts = runningStarts();
        const bool running = std::find(starts.begin(), starts.end(), arg) != starts.end();
        pthread_mutex_unlock(&startsLock);
        if (!running)
            return;
        sched_yield();
    }
}

void *startThread(void *p)
{
    const ThreadStart start = *static_cast<ThreadStart *>(p);
    delete static_cast<ThreadStart *>(p);
    void *result = start.routine(start.arg);
    forgetStart(start.arg);
    return result;
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    // The next definition is ThreadSanitizer's own interceptor.
    static const auto real = reinterpret_cast<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
        dlsym(RTLD_NEXT, "pthread_create"));
    pthread_mutex_lock(&startsLock);
    runningStarts().push_back(arg);
    pthread_mutex_unlock(&startsLock);
    auto *start = new ThreadStart{routine, arg};
    const int rc = real(thread, attr, startThread, start);
    if (rc != 0) {
        delete start;
        forgetStart(arg);
    }
    return rc;
}

bool QThread::wait(QDeadlineTimer deadline)
{
    REAL(bool (*)(QThread *, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        awaitReturn(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    REAL(bool (*)(QThread *, unsigned long), "_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        awaitReturn(this);
    return ended;
}

bool QThread::isFinished() const
{
    REAL(bool (*)(const QThread *), "_ZNK7QThread10isFinishedEv");
    const bool finished = real(this);
    if (finished)
        awaitReturn(this);
    return finished;
}

bool QThread::isRunning() const
{
    REAL(bool (*)(const QThread *), "_ZNK7QThread9isRunningEv");
    const bool running = real(this);
    if (!running)
        awaitReturn(this);
    return running;
}

// A functor posted to another thread.
namespace {

class AcquiringSlot : public QtPrivate::QSlotObjectBase {
public:
    explicit AcquiringSlot(QtPrivate::QSlotObjectBase *inner) : QSlotObjectBase(&impl), m_inner(inner) { }

private:
    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret)
    {
        auto *slot = static_cast<AcquiringSlot *>(self);
        switch (which) {
        case Destroy:
            // The last reference goes with the posted event, which the
            // poster made: whoever deletes it acquires what the poster
            // released.
            __tsan_acquire(slot);
            slot->m_inner->destroyIfLastRef();
            delete slot;
            break;
        case Call:
            __tsan_acquire(slot);
            slot->m_inner->call(receiver, args);
            // A blocking caller goes on once the call is done.
            __tsan_release(receiver);
            break;
        case Compare:
            if (ret)
                *ret = false;
            break;
        default: break;
        }
    }

    QtPrivate::QSlotObjectBase *m_inner;
};

} // namespace

namespace {

// Through libQt5Core, as everything here.
QThread *objectThread(const QObject *object)
{
    REAL(QThread * (*)(const QObject *), "_ZNK7QObject6threadEv");
    return real(object);
}

QThread *currentThread()
{
    REAL(QThread * (*)(), "_ZN7QThread13currentThreadEv");
    return real();
}

} // namespace

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret)
{
    REAL(bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *),
         "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    if (!slot || type == Qt::DirectConnection)
        return real(object, slot, type, ret);
    auto *wrapped = new AcquiringSlot(slot);
    __tsan_release(wrapped);
    // The event Qt makes around it is allocated after this release and freed
    // by the receiver, handed over under Qt's own lock: what the poster
    // writes inside Qt is not recorded. A functor called at once (an
    // automatic connection within its receiver's thread) is recorded.
    const bool queued = type != Qt::AutoConnection || (object && objectThread(object) != currentThread());
    if (queued)
        __tsan_ignore_thread_begin();
    const bool done = real(object, wrapped, type, ret);
    if (queued)
        __tsan_ignore_thread_end();
    if (done && object && type == Qt::BlockingQueuedConnection)
        __tsan_acquire(object);
    return done;
}

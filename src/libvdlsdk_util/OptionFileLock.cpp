// The lock that keeps the savers of one option file apart, and the queue that
// serves those who wait for it in the order they came.
//
// Its share of the trust model, the lock rule whole:
// - The lock is flock on the directory that holds the option file (the one
//   the save renames in), opened for reading at the walk's descriptor of it
//   ("." there: no name anyone chose is resolved). No name change takes it
//   away: the directory itself cannot be swapped under an open descriptor, and
//   only whoever may write its parent can rename it. No file is made or opened
//   for the lock, so nothing planted beside the option file (at "<name>.lock",
//   which earlier versions used, or anywhere else) is followed, waited on or
//   locked. The PCIe and USB files of one directory share the lock; a save
//   holds it for a few milliseconds.
// - Only where the directory cannot be opened for reading for want of
//   permission, or its file system takes no flock, the save goes on without
//   the lock; the first such save of the process logs a warning. Any other
//   failure to open it fails the save (-14).
// - The wait has two absolute deadlines on the monotonic clock, which no
//   signal moves: 5 s while the option file does not change (one holder; each
//   save another process completes starts it again) and 30 s in all, which
//   nothing extends. Past either the save fails with -14, naming the bound.
// - Waiting savers are served in the order they came: each holds a place, an
//   OFD read lock on one byte of the directory at 1 + the time it came, which
//   the kernel drops when its process ends. The holder marks its hold with a
//   read lock on byte 0. Anyone who can read the directory can take such locks,
//   so a place stands for nothing by itself: a saver defers to earlier places
//   only while the lock is held, or for a fifth of the per-holder bound in all
//   while it is free (a stopped saver, a place planted by hand, however many
//   and however they move), then tries for it as if it were first. There is
//   no queue where flock is made of byte-range locks.
// - The lock and the mark are released before the descriptor closes: a child
//   forked meanwhile shares the descriptor, and its life must not keep them.
#include "OptionFileIO.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "OptionFileCommon.hpp"
#include "vdlsdk/vdl_logger.hpp"

namespace Vandrel::optionfile {

namespace {

constexpr auto kPerHolder = std::chrono::seconds(5);
constexpr auto kOverall = std::chrono::seconds(30);
constexpr auto kLockPollFirst = std::chrono::microseconds(200);
constexpr auto kLockPollLongest = std::chrono::microseconds(10000);
constexpr auto kFirstPollLongest = std::chrono::microseconds(500);
constexpr auto kQueuedPollLongest = std::chrono::microseconds(2000);
// The savers next in line after the first look as often as the first, so
// that the next one is ready whenever one gets the lock.
constexpr int kNextInLine = 4;
// Longer than most saves hold the lock.
constexpr auto kShortHold = std::chrono::milliseconds(50);

// What a stat of the option file shows of it: another process's save changes it.
struct FileState {
    bool exists = false;
    struct stat st {};

    static FileState of(const Location& at)
    {
        FileState state;
        state.exists =
            ::fstatat(at.fileDir(), at.fileName.c_str(), &state.st, AT_SYMLINK_NOFOLLOW) == 0;
        return state;
    }
    bool operator==(const FileState& other) const
    {
        auto same = [](const struct timespec& a, const struct timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        if (exists != other.exists)
            return false;
        return !exists ||
               (st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino &&
                st.st_size == other.st.st_size && same(st.st_mtim, other.st.st_mtim) &&
                same(st.st_ctim, other.st.st_ctim));
    }
    bool operator!=(const FileState& other) const { return !(*this == other); }
};

class SteadyClock final : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override
    {
        return std::chrono::steady_clock::now();
    }
    // At an absolute time of the monotonic clock (the steady clock's): a pause
    // that a signal interrupts goes on to the same end.
    void pauseUntil(std::chrono::steady_clock::time_point deadline) override
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline.time_since_epoch())
                            .count();
        if (ns <= 0)
            return;
        struct timespec at;
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
};

std::string seconds(std::chrono::milliseconds length)
{
    return fmt::format("{:g}", std::chrono::duration<double>(length).count());
}

// The directory locked, as the messages name it: the file's path as the walk
// reached it, without its last name.
std::string lockedDirectory(const Location& at)
{
    const std::string& shown = at.shown;
    const std::size_t slash = shown.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    const std::size_t end = shown.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : shown.substr(0, end + 1);
}

// Saves that go on without the lock say so, once per process.
void warnUnguarded(const Location& at, int error)
{
    static std::atomic<bool> warned{false};
    if (warned.exchange(true))
        return;
    const std::string& path = at.path;
    const std::string directory = lockedDirectory(at);
    const std::string why = errorText(error);
    VDL_WARN(LOGGER_GENERAL,
             "Could not lock config file {}: {}: {}; saves go on without the lock, and two "
             "processes saving at the same moment can lose one's changes",
             path, directory, why);
}

// File systems whose flock is made of byte-range locks over the whole file
// (network and cluster file systems, FUSE): there, the queue's byte-range
// locks would conflict with the lock itself.
bool flockIsOwn(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x65735546UL: // FUSE
    case 0x01021997UL: // 9P
    case 0x00C36400UL: // Ceph
    case 0x01161970UL: // GFS2
    case 0x7461636FUL: // OCFS2
    case 0x5346414FUL: // AFS
    case 0x6B414653UL: // kAFS
    case 0x19920119UL: // OrangeFS
        return false;
    default:
        return true;
    }
}

struct flock byteRange(short type, off_t start, off_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

enum class Attempt {
    Taken,
    Held,        // by another open of the directory
    Unsupported, // the file system takes no flock there; errno says why
};

Attempt tryLock(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return Attempt::Taken;
        if (errno == EWOULDBLOCK)
            return Attempt::Held;
        if (errno != EINTR)
            return Attempt::Unsupported;
    }
}

// The holder's mark: a read lock on byte 0 of the directory, below every
// place, taken after the lock and dropped before it. Waiting savers read it to
// tell a held lock from a free one without taking the lock themselves, which
// would get in the way of the one whose turn it is.
constexpr off_t kMark = 0;

bool markHold(int fd)
{
    struct flock mark = byteRange(F_RDLCK, kMark, 1);
    return ::fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

void unmarkHold(int fd)
{
    struct flock mark = byteRange(F_UNLCK, kMark, 1);
    (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

bool holdMarked(int fd)
{
    struct flock probe = byteRange(F_WRLCK, kMark, 1);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A saver's place in the queue of those waiting for one lock, so that they
// are served in the order they came rather than by who happens to poll first
// after a release. The place is a read lock, of the open file description
// (OFD: the kernel drops it when the process ends, so a killed saver never
// stalls the queue), on one byte of the directory: the byte at kQueueStart +
// the time the saver came, in nanoseconds of the monotonic clock, which all
// processes of the host share. A saver defers while any byte below its own is
// held (see SaveLock for how long). Directories have no bytes to write; flock
// and these locks do not meet where flock is the kernel's own.
class QueuePlace {
public:
    QueuePlace() = default;
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    ~QueuePlace() { leave(); }

    // Whether anyone waits in the queue of the lock open at `fd` (false where
    // that cannot be told).
    static bool othersWait(int fd)
    {
        struct flock probe = byteRange(F_WRLCK, kQueueStart, 0);
        return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }

    // Takes the place at the time of arrival in the queue of the lock open at
    // `fd`; false where none can be had.
    bool join(int fd)
    {
        struct timespec now;
        if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return false;
        m_came = static_cast<off_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1;
        struct flock place = byteRange(F_RDLCK, kQueueStart + m_came, 1);
        if (::fcntl(fd, F_OFD_SETLK, &place) != 0)
            return false;
        m_fd = fd;
        return true;
    }

    bool held() const { return m_fd >= 0; }

    // How many places below this one are held, counted up to `most`.
    int earlierWaiting(int most) const
    {
        const off_t mine = kQueueStart + m_came;
        off_t from = kQueueStart;
        int count = 0;
        // The place found is most often the earliest (places are kept in the
        // order they were taken), so the count goes on above it.
        while (count < most && from < mine) {
            struct flock probe = byteRange(F_WRLCK, from, mine - from);
            if (::fcntl(m_fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
                break;
            // A lock planted over a range counts once.
            from = probe.l_len > 0 && probe.l_len < mine - probe.l_start
                       ? probe.l_start + probe.l_len
                       : mine;
            ++count;
        }
        return count;
    }

    void leave()
    {
        if (m_fd < 0)
            return;
        struct flock place = byteRange(F_UNLCK, kQueueStart + m_came, 1);
        (void)::fcntl(m_fd, F_OFD_SETLK, &place);
        m_fd = -1;
    }

private:
    static constexpr off_t kQueueStart = kMark + 1;

    int m_fd = -1; // the directory's descriptor the place is held on; not owned
    off_t m_came = 0;
};

} // namespace

// ---- Lock ----------------------------------------------------------------------

LockWait defaultLockWait() { return {kPerHolder, kOverall, nullptr}; }

SaveLock::SaveLock(const Location& at, const LockWait& wait)
{
    // "." at the walk's descriptor: the directory the walk reached, by no name.
    m_fd.reset(::openat(at.fileDir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fd = m_fd.get();
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            warnUnguarded(at, errno);
            return;
        }
        saveFailed(at.path, fmt::format("the directory {} cannot be opened to lock it: {}",
                                        lockedDirectory(at), errorText(errno)));
    }
    SteadyClock steady;
    WaitClock& clock = wait.clock != nullptr ? *wait.clock : steady;
    // Each save another process completes changes the file and starts the
    // per-holder bound again, so a queue of savers does not count as one long
    // hold; nothing extends the overall bound. Both are absolute deadlines.
    const auto start = clock.now();
    const auto overall = start + wait.overall;
    auto since = start;
    FileState seen = FileState::of(at);
    // How long this save defers in all to earlier places while nobody holds
    // the lock: long enough for the handovers of a long queue, well within the
    // per-holder bound. It is the save's, whoever holds the places and however
    // they move.
    const auto deferLimit = wait.perHolder / 5;
    std::chrono::steady_clock::duration deferredWhileFree{0};
    const bool queue = flockIsOwn(fd);
    QueuePlace place;
    bool joined = false; // one attempt at a place, the first time one is needed
    auto join = [&] {
        joined = true;
        (void)place.join(fd);
    };
    auto last = start;   // the previous look
    auto turn = start;   // when this saver last found an earlier one waiting
    bool wasDeferring = false;
    auto pause = kLockPollFirst;
    for (bool waited = false;; waited = true) {
        const auto now = clock.now();
        if (queue && !joined && (waited || QueuePlace::othersWait(fd)))
            join();
        const bool deferLeft = deferredWhileFree < deferLimit;
        const int earlier = place.held() && deferLeft ? place.earlierWaiting(kNextInLine) : 0;
        const bool deferring = earlier > 0;
        if (!deferring) {
            const Attempt attempt = tryLock(fd);
            if (attempt == Attempt::Taken) {
                m_marked = queue && markHold(fd);
                return;
            }
            if (attempt == Attempt::Unsupported) {
                // A file system without flock: unguarded, like a directory that
                // cannot be read. The place goes before its descriptor.
                warnUnguarded(at, errno);
                place.leave();
                m_fd.reset();
                return;
            }
        } else {
            // Free unless marked, and truly held where marked: a mark alone
            // holds nobody up.
            bool free = !holdMarked(fd);
            if (!free && tryLock(fd) == Attempt::Taken) {
                (void)::flock(fd, LOCK_UN);
                free = true;
            }
            if (free)
                deferredWhileFree += now - last;
        }
        last = now;
        // In line before the first pause: the place is the time it came.
        if (queue && !joined)
            join();
        if (deferring) {
            turn = now;
        } else if (wasDeferring) {
            pause = kLockPollFirst; // just became the first
        }
        wasDeferring = deferring;
        const FileState state = FileState::of(at);
        if (state != seen) {
            seen = state;
            since = now;
        }
        if (now >= overall)
            saveFailed(at.path,
                       fmt::format("other processes held the lock on {} for more than {} s",
                                   lockedDirectory(at), seconds(wait.overall)));
        if (now >= since + wait.perHolder)
            saveFailed(at.path,
                       fmt::format("another process held the lock on {} for more than {} s",
                                   lockedDirectory(at), seconds(wait.perHolder)));
        // The first savers in the queue look often while a save takes: their
        // turn comes with the next releases. Those further behind look less often,
        // and so does a first saver once the lock has been held longer than a
        // save takes, and everyone where there is no queue.
        const auto longest = earlier >= kNextInLine ? kQueuedPollLongest
                             : deferring || (place.held() && now - turn < kShortHold)
                                 ? kFirstPollLongest
                                 : kLockPollLongest;
        clock.pauseUntil(std::min({now + pause, overall, since + wait.perHolder}));
        pause = std::min(pause * 2, longest);
    }
}

SaveLock::~SaveLock()
{
    const int fd = m_fd.get();
    if (fd < 0)
        return;
    if (m_marked)
        unmarkHold(fd);
    (void)::flock(fd, LOCK_UN);
}

} // namespace Vandrel::optionfile

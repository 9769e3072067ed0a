// The option file's input and output unit itself, with seams the tests
// control. The lock wait, on a clock the test controls: no case sleeps, and
// the bounds are the ones the library uses (5 s per holder, 30 s in all). The
// lock is flock on the option directory; the holder is this process itself,
// through a second open of the directory (flock locks belong to the open file,
// so the two exclude each other). What tells a file from one that got its
// inode number, with a probe that hands every file the same number. Where the
// sweep of leftovers starts, with draws the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "OptionFileIO.hpp"
#include "util_test_support.hpp"

using namespace utiltest;
namespace io = Vandrel::optionfile;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr const char* kPciFile = "vdlpci_config.json";

// An option file holding "{}", in an option directory of the test's own.
struct LockedFile {
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    // The name earlier versions locked: now nobody's business.
    const std::string oldLockPath = path + ".lock";
    io::Location at;

    LockedFile()
    {
        writeFile(path, "{}");
        at = io::walk(path, false);
        EXPECT_EQ(at.status, io::Location::Status::File);
    }

    // An open of the directory, as another process has one; -1 on failure.
    int openDirectory() const
    {
        return open(config.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // The lock held through such an open; -1 on failure.
    int hold() const
    {
        const int fd = openDirectory();
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The message of a save that gave up waiting: "" for none, otherwise
    // `why` with "{lock}" standing for the lock as messages name it.
    std::string failure(std::string why) const
    {
        if (why.empty())
            return why;
        return "Could not save config file: " + path + ": " +
               why.replace(why.find("{lock}"), 6, "the lock on " + config.dir());
    }
};

// A read lock of the open file description on `length` bytes from `start` of
// what `fd` has open, as a place in the queue is; false on failure.
bool readLock(int fd, off_t start, off_t length, short type = F_RDLCK)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Virtual time: a pause moves it on and lets others act meanwhile.
class TestClock final : public io::WaitClock {
public:
    std::function<void(milliseconds now)> meanwhile;

    std::chrono::steady_clock::time_point now() override { return m_start + m_elapsed; }
    void pauseUntil(std::chrono::steady_clock::time_point deadline) override
    {
        m_elapsed = std::max(m_elapsed, std::chrono::duration_cast<std::chrono::microseconds>(
                                            deadline - m_start));
        if (meanwhile)
            meanwhile(elapsed());
    }
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(m_elapsed); }

private:
    const std::chrono::steady_clock::time_point m_start{};
    std::chrono::microseconds m_elapsed{0};
};

// What other processes do while a save waits.
enum class Others {
    Idle,           // one holds the lock and does nothing
    SaveAllAlong,   // the file changes all the time (saves of others, or one holder renaming it)
    SaveFor20s,     // the file changes for 20 s, then one holder keeps the lock
    ReleaseAt29s,   // the file changes, and the lock is free at 29 s
};

TEST(utilOptionLock, TheWaitIsBoundedPerHolderAndInAll)
{
    struct Case {
        const char* name;
        Others others;
        // The message's end ("" for a lock that was had) and when the wait ends.
        std::string failure;
        milliseconds endsAfter;
    };
    const std::string perHolder = "another process held {lock} for more than 5 s";
    const std::string overall = "other processes held {lock} for more than 30 s";
    const std::vector<Case> cases = {
        {"one holder, idle", Others::Idle, perHolder, seconds(5)},
        {"changes all along", Others::SaveAllAlong, overall, seconds(30)},
        {"changes for 20 s, then one holder", Others::SaveFor20s, perHolder, seconds(25)},
        {"released at 29 s", Others::ReleaseAt29s, "", seconds(29)},
    };
    // A pause is at most this long, so a bound is noticed within it.
    constexpr milliseconds kLongestPause(10);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockedFile file;
        const std::string& path = file.path;
        const io::Location& at = file.at;

        const int holder = file.hold();
        ASSERT_GE(holder, 0);
        int saves = 0;
        TestClock clock;
        clock.meanwhile = [&](milliseconds now) {
            const bool changing = c.others == Others::SaveAllAlong ||
                                  c.others == Others::ReleaseAt29s ||
                                  (c.others == Others::SaveFor20s && now < seconds(20));
            if (changing) {
                // A new file each time, as another process's save makes it.
                // (one byte longer each time, so that it shows whatever the
                // clock's grain and the inode numbers).
                const std::string next = path + ".next";
                writeFile(next, std::string(++saves, ' ') + "{}");
                rename(next.c_str(), path.c_str());
            }
            if (c.others == Others::ReleaseAt29s && now >= seconds(29))
                flock(holder, LOCK_UN);
        };
        const io::LockWait wait = io::defaultLockWait();
        ASSERT_EQ(wait.perHolder, seconds(5));
        ASSERT_EQ(wait.overall, seconds(30));
        const io::LockWait onTestClock{wait.perHolder, wait.overall, &clock};
        const auto r = raised([&] { io::SaveLock lock(at, onTestClock); });
        EXPECT_EQ(r.code, c.failure.empty() ? 0 : -14);
        EXPECT_EQ(r.message, file.failure(c.failure));
        EXPECT_GE(clock.elapsed(), c.endsAfter - kLongestPause);
        EXPECT_LE(clock.elapsed(), c.endsAfter + kLongestPause);
        close(holder);
    }
}

// The real clock, telling through a pipe when the wait first pauses: by then
// the saver has its place in the queue.
class ReportingClock final : public io::WaitClock {
public:
    explicit ReportingClock(int report) : m_report(report) {}
    std::chrono::steady_clock::time_point now() override
    {
        return std::chrono::steady_clock::now();
    }
    void pauseUntil(std::chrono::steady_clock::time_point deadline) override
    {
        if (m_report >= 0) {
            (void)!write(m_report, "q", 1);
            m_report = -1;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline.time_since_epoch())
                            .count();
        const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }

private:
    int m_report;
};

// Savers that have to wait get the lock in the order they came, not in the
// order their polls happen to fall after a release: each saver here starts
// waiting only once the one before it waits, and then all of them are
// released at once. Fault: with polls that back off, the longest waiters
// lost each release to newcomers, and a queue of short saves failed the
// oldest with the overall bound.
TEST(utilOptionLock, WaitingSaversAreServedInTheOrderTheyCame)
{
    constexpr int kSavers = 12;
    LockedFile file;
    const io::Location& at = file.at;
    const int holder = file.hold();
    ASSERT_GE(holder, 0);

    int queued[2];
    int served[2];
    ASSERT_EQ(pipe(queued), 0);
    ASSERT_EQ(pipe(served), 0);
    std::vector<pid_t> savers;
    for (int i = 0; i < kSavers; ++i) {
        savers.push_back(startChild([&, i] {
            close(holder);
            ReportingClock clock(queued[1]);
            // Bounds far beyond the test: nothing but the order decides.
            const io::LockWait wait{std::chrono::hours(1), std::chrono::hours(1), &clock};
            io::SaveLock lock(at, wait);
            const char index = static_cast<char>('a' + i);
            return write(served[1], &index, 1) == 1 ? 0 : 2;
        }));
        char byte;
        ASSERT_EQ(read(queued[0], &byte, 1), 1);
    }
    close(holder);
    std::string order;
    for (int i = 0; i < kSavers; ++i) {
        char index;
        ASSERT_EQ(read(served[0], &index, 1), 1);
        order += index;
    }
    for (const pid_t pid : savers)
        EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(order, "abcdefghijkl");
    for (const int fd : {queued[0], queued[1], served[0], served[1]})
        close(fd);
}

// A saver that came earlier but does not take its turn (a stopped process,
// or a place a member planted: here a read lock over everything the queue
// could hold before now, the holder's mark included) holds the others up for a
// fifth of the per-holder bound, not until it fails them.
TEST(utilOptionLock, AnEarlierSaverThatDoesNotTakeItsTurnIsPassed)
{
    LockedFile file;
    const int planted = file.openDirectory();
    ASSERT_GE(planted, 0);
    timespec now{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
    ASSERT_TRUE(readLock(planted, 0, static_cast<off_t>(now.tv_sec) * 1000000000 + now.tv_nsec));
    // Someone holds the lock at first, so that the save has to queue.
    const int holder = file.hold();
    ASSERT_GE(holder, 0);
    TestClock clock;
    clock.meanwhile = [&](milliseconds) { flock(holder, LOCK_UN); };
    const io::LockWait wait{seconds(5), seconds(30), &clock};
    const auto r = raised([&] { io::SaveLock lock(file.at, wait); });
    EXPECT_FALSE(r.raised) << r.message;
    EXPECT_GE(clock.elapsed(), seconds(1));
    EXPECT_LT(clock.elapsed(), seconds(2));
    close(holder);
    close(planted);
}

// A wait ends at its deadline however many signals interrupt its pauses: here
// one every 40 microseconds, from a handler without SA_RESTART. Fault: each
// interrupted pause started again with more than it had left, and a save
// waited without end for a lock long free.
TEST(utilOptionLock, SignalsDoNotMoveTheDeadline)
{
    LockedFile file;
    const io::Location& at = file.at;
    const std::string expected =
        file.failure("another process held {lock} for more than 0.2 s");
    const int rc = runInChild([&] {
        const int holder = file.hold();
        if (holder < 0)
            return 2;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART
        const itimerval every{{0, 40}, {0, 40}};
        if (sigaction(SIGALRM, &action, nullptr) != 0 || setitimer(ITIMER_REAL, &every, nullptr) != 0)
            return 3;
        const io::LockWait wait{milliseconds(200), seconds(2), nullptr};
        const auto r = raised([&] { io::SaveLock lock(at, wait); });
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (r.code != -14 || r.message != expected) {
            std::fprintf(stderr, "%d %s\n", r.code, r.message.c_str());
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Queue places alone, with nobody holding the lock, never fail a save: a saver
// defers to earlier places for a fifth of the per-holder bound in all, however
// many there are, however they move, and whatever marks a hold that is not
// there. Faults: ten places, each passed after 1 s, failed every save at 5 s;
// one place moved by a byte every 0.5 s was never passed. A member who holds
// the lock itself still fails the save at the bound.
TEST(utilOptionLock, QueuePlacesAloneNeverFailASave)
{
    enum class Planted {
        TenPlaces,          // at bytes 1, 3, ..., 19, kept
        TenPlacesOneByOne,  // the same, dropped one after another every 0.9 s
        AMovingPlace,       // one byte, moved up by one every 0.5 s
        TenPlacesAndAMark,  // and a read lock on byte 0, where a holder marks its hold
        TenPlacesAndTheLock // and the lock itself, held all along
    };
    struct Case {
        const char* name;
        Planted planted;
        std::string failure; // "" when the lock is had
        milliseconds endsAfter;
    };
    const std::string perHolder = "another process held {lock} for more than 5 s";
    const std::vector<Case> cases = {
        {"ten places", Planted::TenPlaces, "", seconds(1)},
        {"ten places dropped one by one", Planted::TenPlacesOneByOne, "", seconds(1)},
        {"a moving place", Planted::AMovingPlace, "", seconds(1)},
        {"ten places and a mark", Planted::TenPlacesAndAMark, "", seconds(1)},
        {"ten places and a held lock", Planted::TenPlacesAndTheLock, perHolder, seconds(5)},
    };
    constexpr milliseconds kLongestPause(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockedFile file;
        const int planted = file.openDirectory();
        ASSERT_GE(planted, 0);
        off_t moving = 1;
        if (c.planted == Planted::AMovingPlace) {
            ASSERT_TRUE(readLock(planted, moving, 1));
        } else {
            for (off_t place = 1; place < 20; place += 2)
                ASSERT_TRUE(readLock(planted, place, 1));
        }
        if (c.planted == Planted::TenPlacesAndAMark) {
            ASSERT_TRUE(readLock(planted, 0, 1));
        }
        const int holder = c.planted == Planted::TenPlacesAndTheLock ? file.hold() : -1;
        TestClock clock;
        milliseconds lastMove(0);
        off_t dropped = 1;
        clock.meanwhile = [&](milliseconds now) {
            if (c.planted == Planted::AMovingPlace && now - lastMove >= milliseconds(500)) {
                lastMove = now;
                readLock(planted, moving + 1, 1);
                readLock(planted, moving, 1, F_UNLCK);
                ++moving;
            }
            if (c.planted == Planted::TenPlacesOneByOne && dropped < 20 &&
                now >= milliseconds(900) * ((dropped + 1) / 2)) {
                readLock(planted, dropped, 1, F_UNLCK);
                dropped += 2;
            }
        };
        const io::LockWait wait{seconds(5), seconds(30), &clock};
        const auto r = raised([&] { io::SaveLock lock(file.at, wait); });
        EXPECT_EQ(r.code, c.failure.empty() ? 0 : -14);
        EXPECT_EQ(r.message, file.failure(c.failure));
        // The save deferred to the places, and no longer than its share.
        EXPECT_GE(clock.elapsed(), c.endsAfter - kLongestPause);
        EXPECT_LE(clock.elapsed(), c.endsAfter + kLongestPause);
        if (holder >= 0)
            close(holder);
        close(planted);
    }
}

// A save's lock is free once the save is done, also while a child that
// another thread forked during the save lives on: the child shares the
// directory's open descriptor, and only an explicit release before the close
// frees the lock for the others. Fault: without it, every other saver waited
// for the child's end and failed after 5 s.
TEST(utilOptionLock, AChildForkedDuringASaveDoesNotKeepTheLock)
{
    LockedFile file;
    int stay[2];
    ASSERT_EQ(pipe(stay), 0);
    pid_t child = -1;
    std::thread saver([&] {
        io::SaveLock lock(file.at);
        std::thread forker([&] {
            child = startChild([&] {
                close(stay[1]);
                char byte;
                return read(stay[0], &byte, 1) == 0 ? 0 : 2;
            });
        });
        forker.join();
    });
    saver.join();
    ASSERT_GT(child, 0);
    // The next saver, with its own open of the directory as another process
    // has, gets the lock at once.
    TestClock clock;
    const io::LockWait wait{seconds(5), seconds(30), &clock};
    const auto r = raised([&] { io::SaveLock next(file.at, wait); });
    EXPECT_FALSE(r.raised) << r.message;
    EXPECT_EQ(clock.elapsed(), milliseconds(0));
    close(stay[1]);
    close(stay[0]);
    EXPECT_EQ(waitChild(child), 0);
}

// No name in the directory takes the lock away: while one save holds it,
// "<name>.lock" (the name earlier versions locked) is swapped for a fresh file,
// removed and made again, and other names come and go; a second saver still
// waits, and fails at the per-holder bound. Once the first is done, it gets
// the lock at once. Fault: with the lock a file at that name, a swapped or
// removed name let the second saver in while the first still wrote.
TEST(utilOptionLock, NoNameChangeTakesTheLockAway)
{
    LockedFile file;
    const std::string& oldLock = file.oldLockPath;
    std::optional<io::SaveLock> first;
    first.emplace(file.at);
    TestClock clock;
    int round = 0;
    clock.meanwhile = [&](milliseconds) {
        const std::string fresh = oldLock + ".fresh";
        switch (++round % 3) {
        case 0:
            writeFile(fresh, "");
            rename(fresh.c_str(), oldLock.c_str());
            break;
        case 1:
            unlink(oldLock.c_str());
            break;
        default:
            writeFile(oldLock, "");
            break;
        }
        const std::string other = file.config.file("other." + std::to_string(round % 4));
        if (round % 2 == 0)
            writeFile(other, "");
        else
            unlink(other.c_str());
    };
    const io::LockWait wait{seconds(5), seconds(30), &clock};
    const auto waited = raised([&] { io::SaveLock second(file.at, wait); });
    EXPECT_EQ(waited.code, -14);
    EXPECT_EQ(waited.message, file.failure("another process held {lock} for more than 5 s"));
    EXPECT_GT(round, 100);

    first.reset();
    TestClock after;
    const io::LockWait onAfter{seconds(5), seconds(30), &after};
    const auto r = raised([&] { io::SaveLock second(file.at, onAfter); });
    EXPECT_FALSE(r.raised) << r.message;
    EXPECT_EQ(after.elapsed(), milliseconds(0));
}

// A lease at "<name>.lock" (a member's own file at the name earlier versions
// locked) holds no save up: the save neither opens that file nor waits for it,
// and the lease stays unbroken. Fault, with the lock that file: a lease
// either took the save out of the lock or made it wait.
TEST(utilOptionLock, ALeaseAtTheOldLockNameHoldsNoSaveUp)
{
    LockedFile file;
    const std::string& oldLock = file.oldLockPath;
    writeFile(oldLock, "");
    const int rc = runInChild([&] {
        // The lease's owner would be told of each open that breaks it.
        std::signal(SIGIO, SIG_IGN);
        const int holder = open(oldLock.c_str(), O_RDWR | O_CLOEXEC);
        if (holder < 0)
            return refused("opening the old lock name");
        if (fcntl(holder, F_SETLEASE, F_WRLCK) != 0)
            return refused("fcntl(F_SETLEASE)");
        TestClock clock;
        const io::LockWait wait{seconds(5), seconds(30), &clock};
        const auto r = raised([&] { io::SaveLock lock(file.at, wait); });
        if (r.raised || clock.elapsed() != milliseconds(0)) {
            std::fprintf(stderr, "%d %s\n", r.code, r.message.c_str());
            return 3;
        }
        return fcntl(holder, F_GETLEASE) == F_WRLCK ? 0 : 4;
    });
    if (rc == kChildSkipped)
        GTEST_SKIP() << "a lease at the old lock name: " << childSkipReason();
    EXPECT_EQ(rc, 0);
}

// ---- Identity: a reused inode number is another file --------------------------

// One file's identity with the parts the table switches on and off.
io::FileIdentity identity(ino_t ino, const std::string& handle, long birth)
{
    io::FileIdentity id;
    id.dev = 8;
    id.ino = ino;
    id.handleType = handle.empty() ? 0 : 1;
    id.handleBytes = static_cast<unsigned>(handle.size());
    std::copy(handle.begin(), handle.end(), id.handle.begin());
    id.haveBirth = birth >= 0;
    id.birthSeconds = birth < 0 ? 0 : birth;
    return id;
}

TEST(utilOptionIdentity, OnlyAHandleOrBirthTimeBothHaveTellsTheSameFile)
{
    struct Case {
        const char* name;
        io::FileIdentity a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"handle and birth equal", identity(5, "h5g1", 100), identity(5, "h5g1", 100), true},
        {"only handles, equal", identity(5, "h5g1", -1), identity(5, "h5g1", -1), true},
        {"only birth times, equal", identity(5, "", 100), identity(5, "", 100), true},
        {"a handle on one side only, births equal", identity(5, "h5g1", 100),
         identity(5, "", 100), true},
        {"another generation", identity(5, "h5g1", 100), identity(5, "h5g2", 100), false},
        {"born later", identity(5, "h5g1", 100), identity(5, "h5g1", 101), false},
        {"nothing but device and inode", identity(5, "", -1), identity(5, "", -1), false},
        {"a handle on one side, a birth on the other", identity(5, "h5g1", -1),
         identity(5, "", 100), false},
        {"another inode", identity(5, "h5g1", 100), identity(6, "h5g1", 100), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.sameFile(c.b), c.same);
        EXPECT_EQ(c.b.sameFile(c.a), c.same);
    }
}

// The real probe, with every file's inode number made the same: the freed
// number of the loaded file handed to the next one made, for certain.
io::FileIdentity (*g_realProbe)(int, const struct stat&) = nullptr;
io::FileIdentity everyFileAtInodeSeven(int fd, const struct stat& st)
{
    io::FileIdentity id = g_realProbe(fd, st);
    id.ino = 7;
    return id;
}
io::FileIdentity nothingButTheInode(int, const struct stat& st)
{
    io::FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// Fault: a private option file (0600) was removed after the load, and the
// next file made in the directory got its inode number (a lock file, 0664).
// Renamed onto the option file's name, it passed for the loaded file, and the
// save wrote the whole private document with its mode. Here the probe hands
// every file the same inode number; the file put in place is another all the
// same, and what is written keeps the private file's readers. The very file
// loaded, chmod-ed meanwhile, is still the loaded file; where the file system
// gives neither a handle nor a birth time, it counts as another.
TEST(utilOptionIdentity, AFileAtTheLoadedFilesInodeNumberIsAnotherFile)
{
    struct Case {
        const char* name;
        io::FileIdentity (*probe)(int, const struct stat&);
        bool replaced; // another file put at the name, else the loaded one chmod-ed to 0644
        mode_t saved;
    };
    const std::vector<Case> cases = {
        {"another file at the same inode number", everyFileAtInodeSeven, true, 0600},
        {"the loaded file itself, its mode changed", everyFileAtInodeSeven, false, 0644},
        {"no handle and no birth time: another file", nothingButTheInode, false, 0600},
    };
    g_realProbe = io::identifyFile;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDir config;
        const std::string path = config.file(kPciFile);
        writeFile(path, "{\"private\": \"1\"}");
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        io::identifyFile = c.probe;
        const io::Location at = io::walk(path, false);
        ASSERT_EQ(at.status, io::Location::Status::File);
        std::string text;
        io::OpenedFile loaded;
        ASSERT_EQ(io::readFile(at, text, loaded), io::ReadResult::Read);
        const io::Origin origin = io::Origin::of(loaded.fd.get(), loaded.st);
        loaded.fd.reset();

        if (c.replaced) {
            const std::string lock = path + ".new";
            writeFile(lock, "");
            ASSERT_EQ(chmod(lock.c_str(), 0664), 0);
            ASSERT_EQ(rename(lock.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
        io::OpenedFile previous;
        std::string bytes;
        io::readFile(at, bytes, previous);
        const auto r = raised([&] {
            io::Replacement replacement(at);
            replacement.commit("{\"private\":\"1\"}", &previous, false, &origin);
        });
        io::identifyFile = g_realProbe;
        ASSERT_FALSE(r.raised) << r.message;
        EXPECT_EQ(readFile(path), "{\"private\":\"1\"}");
        // Where the group "vandrel" exists, the file goes to it, and its
        // group bits are those of others.
        EXPECT_EQ(statOf(path).st_mode & 0707, c.saved & 0707);
        EXPECT_EQ(statOf(path).st_mode & 0070 & ~(c.saved & 0070), 0u);
    }
}

// ---- The sweep reaches every leftover, one save per process ---------------------

// The fraction each process's first sweep starts at, set before it is forked.
std::uint64_t g_drawn = 0;
std::uint64_t drawnByTheTest() { return g_drawn; }

// Fault: a sweep resumed only where the same process had stopped, so that in a
// large directory the leftovers past the first 4,096 entries stayed where
// every save was a process of its own (a program per card, started and ended).
// Each process's first sweep now starts at a point drawn over the whole
// directory; here the draws are spread evenly, and twelve processes with one
// save each reach all leftovers among 20,000 other entries, while each looks
// at no more than its bound.
TEST(utilOptionSweep, SavesOfSeparateProcessesReachEveryLeftover)
{
    constexpr int kProcesses = 12;
    ConfigDir config;
    const std::string path = config.file(kPciFile);
    writeFile(path, "{}");
    const Leftovers leftovers(config, kPciFile, 20000, 20);
    io::sweepStartDraw = drawnByTheTest;
    for (int p = 0; p < kProcesses; ++p) {
        g_drawn = static_cast<std::uint64_t>(p) * (~std::uint64_t{0} / kProcesses);
        const pid_t saver = startChild([&] {
            const io::Location at = io::walk(path, false);
            io::Replacement replacement(at);
            replacement.commit("{\"p\":\"" + std::to_string(p) + "\"}", nullptr, false, nullptr);
            return 0;
        });
        ASSERT_EQ(waitChild(saver), 0);
        // One save looks at a part of the directory only.
        if (p == 0) {
            EXPECT_GT(leftovers.remaining(), 0);
        }
    }
    EXPECT_EQ(leftovers.remaining(), 0);
    EXPECT_EQ(readFile(path), "{\"p\":\"" + std::to_string(kProcesses - 1) + "\"}");
}

} // namespace

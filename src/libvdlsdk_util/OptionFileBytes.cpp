// The bytes of an option file: the read, the kept "<file>.invalid", the
// replacement through a temporary (or the overwrite in place), the sweep of
// what ended saves left, the owners, group and mode of a written file, and the
// Origin of a document's bytes.
//
// Its share of the trust model: nothing at a name that others choose is
// followed or copied, and no byte becomes readable, even for a moment, by
// someone who could not read the file it came from.
// - Every name is opened at the walk's descriptor of its directory, without
//   following a link, waiting on a FIFO or taking a terminal; a read takes no
//   more than kMaxFileSize, however large the file is or grows.
// - A file made here (a temporary, a kept copy) is created with O_EXCL under a
//   name no one can guess, mode 0600, and takes its owners and mode only once
//   its bytes are in it.
// - Readers follow the bytes: nobody may read (or write) a written file who
//   could not read (or write) every file whose bytes it holds, the file at the
//   name whose bytes were merged and the file the document's bytes came from
//   (the origin), each judged with its own owner and group. The written file
//   is owned only by a user who may read them all. Where the file at the name
//   is the origin itself, its owners and mode as they are now stay (an
//   administrator's chown or chmod included); where it is gone, the origin's;
//   where it is another, the origin's owners where they may read it. A copy at
//   another path keeps the owners of the file there where they may read the
//   origin, and is otherwise the process's. No mode is wider than the
//   origin's, and none has set-id, sticky or execute bits.
// - "The file at the name is the origin" holds only for that very file:
//   device and inode, and its file handle (with the inode's generation) or
//   birth time, which a reused inode number does not repeat. Where the file
//   system gives neither, it is another file, which the readers' rule covers.
// - The kept copy is a second name made from the descriptor, or a copy with no
//   more than the original's permission bits; whatever is at the kept name is
//   replaced by rename, never followed.
// - An overwrite in place (where the directory takes no temporary) refuses a
//   file with a second name, and one that is not the origin whose owner or
//   mode would let anyone read it who could not read the origin; a full disk
//   fails it before any byte changes.
// - The sweep removes only regular files that a save of an ended process
//   names, and looks at a bounded number of entries per save: a process's
//   first from a point drawn over the directory, its later ones on from where
//   it stopped, so that leftovers anywhere are reached also where every save
//   is a process of its own.
#include "OptionFileIO.hpp"

#include <array>
#include <atomic>
#include <limits>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "OptionFileCommon.hpp"
#include "groupLookup.hpp"
#include "vdlsdk/VdlLibraryOptions.hpp"

namespace Vandrel::optionfile {

namespace {

constexpr mode_t kNewFileMode = 0666; // reduced by the umask, as for any new file
constexpr mode_t kFileBits = 0666;    // what a new file may take from the one it replaces
constexpr mode_t kPrivateMode = 0600; // a file this code writes, until its text is complete
constexpr int kUniqueNameAttempts = 16;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDirectoryChunk = 8192;
// The sweep looks at no more entries than this per save, so that names others
// plant in the directory cost each save a bounded time. The directory holds a
// handful of names where nobody plants any.
constexpr long kSweepEntries = 4096;
constexpr const char* kInvalidSuffix = ".invalid";
constexpr const char* kTemporaryInfix = ".tmp.";

bool writeAll(int fd, const char* data, std::size_t left, off_t offset = -1)
{
    while (left > 0) {
        const ssize_t written =
            offset < 0 ? ::write(fd, data, left) : ::pwrite(fd, data, left, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        if (offset >= 0)
            offset += written;
    }
    return true;
}

bool writeAll(int fd, const std::string& text) { return writeAll(fd, text.data(), text.size()); }

// ---- Names that cannot be planted ----------------------------------------------

// 16 hex digits that others cannot guess: a temporary's name must not be one
// that a group member could have put there first.
std::string unpredictable()
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        // No entropy yet (early boot): distinct at least, from the clock and a counter.
        static std::atomic<std::uint64_t> counter{0};
        value = static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) *
                    0x9E3779B97F4A7C15ull +
                counter.fetch_add(1);
    }
    return fmt::format("{:016x}", value);
}

// "<name><infix><pid>." for this process: the stem of the names a save makes,
// which the sweep of ended processes' leftovers recognises.
std::string ownStem(const std::string& name, const char* infix)
{
    return name + infix + std::to_string(::getpid()) + '.';
}

// Creates a new file "<stem><unpredictable>" in `dir` with O_EXCL; -1 when none
// can be made (errno says why).
int createUnique(int dir, const std::string& stem, std::string& name, mode_t mode)
{
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        name = stem + unpredictable();
        const int fd = ::openat(dir, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Whether the entry `name` is "<prefix><pid>" or "<prefix><pid>.<anything>" of a
// process that has ended.
bool leftByEndedProcess(const char* name, const std::string& prefix)
{
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (errno != 0 || end == digits || (*end != '.' && *end != '\0') || pid <= 0 ||
        pid == ::getpid())
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Where the last sweep of a directory for one file's temporaries stopped, so
// that the process's next goes on from there and every entry is reached in
// turn. A few directories per process; -1 for one not remembered.
class SweepPositions {
public:
    // A directory as the sweep knows it: device, inode and birth time, so that
    // a new directory at a removed one's inode number is not taken for it.
    struct Directory {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::int64_t birth = 0;
        std::uint32_t birthNanoseconds = 0;
        bool operator==(const Directory& other) const
        {
            return dev == other.dev && ino == other.ino && birth == other.birth &&
                   birthNanoseconds == other.birthNanoseconds;
        }
    };

    off_t find(const Directory& dir, std::size_t prefix)
    {
        // Never waits: a fork while another thread held the mutex leaves it
        // held in the child for good.
        std::unique_lock<std::mutex> guard(m_mutex, std::try_to_lock);
        if (!guard.owns_lock())
            return -1;
        for (const Entry& entry : m_entries)
            if (entry.used && entry.dir == dir && entry.prefix == prefix)
                return entry.offset;
        return -1;
    }

    void store(const Directory& dir, std::size_t prefix, off_t offset)
    {
        std::unique_lock<std::mutex> guard(m_mutex, std::try_to_lock);
        if (!guard.owns_lock())
            return;
        for (Entry& entry : m_entries)
            if (entry.used && entry.dir == dir && entry.prefix == prefix) {
                entry.offset = offset;
                return;
            }
        m_entries[m_next] = {true, dir, prefix, offset};
        m_next = (m_next + 1) % m_entries.size();
    }

private:
    struct Entry {
        bool used = false;
        Directory dir;
        std::size_t prefix = 0; // hash of the temporaries' prefix
        off_t offset = 0;
    };
    std::mutex m_mutex;
    std::array<Entry, 8> m_entries{};
    std::size_t m_next = 0;
};

SweepPositions& sweepPositions()
{
    static SweepPositions positions;
    return positions;
}

// Whether reading the directory open at `dir` from the offset `cookie` gives
// an entry: 1 yes (`next` is the offset after it), 0 no, -1 where it cannot
// tell (no seek to such an offset, as with the opaque cookies of a network
// file system).
int entriesFrom(int dir, off_t cookie, off_t& next)
{
    if (::lseek(dir, cookie, SEEK_SET) < 0)
        return -1;
    alignas(struct dirent64) char buffer[sizeof(struct dirent64) + 256];
    ssize_t got;
    while ((got = ::getdents64(dir, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (got <= 0)
        return got < 0 ? -1 : 0;
    next = static_cast<off_t>(reinterpret_cast<const struct dirent64*>(buffer)->d_off);
    return 1;
}

// Where a sweep with no position of this process's own starts: at the drawn
// fraction of the range of the directory's offsets, which differ by file
// system. Hash values spread up to 2^63, in ascending order (ext4); byte
// offsets or counters in ascending order (xfs, btrfs); counters listed from
// the highest down, where reading from an offset gives the entries below it
// (tmpfs). A probe near the top tells them apart: an entry whose next offset
// lies below the probe is one listed downwards, and its offset is the top of
// the range; otherwise the end of an ascending range is the largest power of
// two with an entry at or after it, halved to within 1/64 of that. 0 where
// the directory cannot seek to an offset of its own choosing.
off_t sweepStart(int dir)
{
    constexpr off_t kTop = off_t{1} << 62;
    constexpr int kPrecisionBits = 6;
    off_t low = 0;  // reading from here gives an entry
    off_t high = 0; // reading from here gives none (0: not found yet)
    off_t next = 0;
    const int top = entriesFrom(dir, kTop, next);
    if (top < 0)
        return 0;
    if (top > 0 && next < kTop) {
        high = next + 1; // listed downwards: every offset lies below
        low = high;
    } else if (top > 0) {
        low = kTop;
        high = std::numeric_limits<off_t>::max();
    } else {
        for (off_t probe = 1; probe < kTop && high == 0; probe *= 2) {
            const int found = entriesFrom(dir, probe, next);
            if (found < 0)
                return 0;
            (found > 0 ? low : high) = probe;
        }
        if (high == 0)
            high = kTop;
    }
    for (int step = 0; step < kPrecisionBits && high - low > 1; ++step) {
        const off_t middle = low + (high - low) / 2;
        const int found = entriesFrom(dir, middle, next);
        if (found < 0)
            return 0;
        (found > 0 ? low : high) = middle;
    }
    const auto fraction = static_cast<unsigned __int128>(sweepStartDraw());
    return static_cast<off_t>((fraction * static_cast<unsigned __int128>(high)) >> 64);
}

// A start that differs from process to process and from save to save.
std::uint64_t drawFromTheClock()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::uint64_t x = static_cast<std::uint64_t>(now) ^
                      (static_cast<std::uint64_t>(::getpid()) << 40);
    // splitmix64's finaliser: nearby times give unrelated fractions.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Removes from the directory `dir` (open for reading) what saves of processes
// that have ended left there (a kill between creating and renaming): regular
// files named by one of the two prefixes and a process id. Anything else at
// such a name was not made by a save and stays. Read with getdents64 on `dir`
// itself: a directory stream would cost a dup, a stat and two fcntl calls on
// every save. Each sweep looks at kSweepEntries entries at most, from the
// start again after the directory's end. A process's later sweeps go on where
// its last one stopped; its first starts at a point drawn over the whole
// directory (sweepStart), so that leftovers anywhere are reached also where
// every save is a process of its own. Only the directory sync uses `dir`
// afterwards, which its read position does not affect.
void removeStaleTemporaries(int dir, const std::string& prefix, const std::string& alsoPrefix)
{
    struct statx sx {};
    const bool known =
        ::statx(dir, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &sx) == 0;
    const bool born = (sx.stx_mask & STATX_BTIME) != 0;
    const SweepPositions::Directory directory{
        (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino,
        born ? sx.stx_btime.tv_sec : 0, born ? sx.stx_btime.tv_nsec : 0};
    const std::size_t key = std::hash<std::string>{}(prefix);
    off_t position = known ? sweepPositions().find(directory, key) : -1;
    if (position < 0)
        position = sweepStart(dir);
    if (::lseek(dir, position, SEEK_SET) < 0) {
        position = 0;
        (void)::lseek(dir, 0, SEEK_SET);
    }
    bool wrapped = position == 0;
    alignas(struct dirent64) char buffer[kDirectoryChunk];
    long seen = 0;
    while (seen < kSweepEntries) {
        const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return; // the position stays for the next sweep
        if (got == 0) {
            // The end: on from the start, within this sweep's bound.
            position = 0;
            if (wrapped || ::lseek(dir, 0, SEEK_SET) < 0)
                break;
            wrapped = true;
            continue;
        }
        for (ssize_t at = 0; at < got && seen < kSweepEntries;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            ++seen;
            position = static_cast<off_t>(entry->d_off);
            const char* entryName = entry->d_name;
            if (!leftByEndedProcess(entryName, prefix) &&
                !leftByEndedProcess(entryName, alsoPrefix))
                continue;
            bool regular = entry->d_type == DT_REG;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                regular = ::fstatat(dir, entryName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode);
            }
            if (regular)
                (void)::unlinkat(dir, entryName, 0);
        }
    }
    if (known)
        sweepPositions().store(directory, key, position);
}
// Makes "<name>" in `dir` a second name of the file open at `fd`, from the
// descriptor itself, so that no name is looked up again: with AT_EMPTY_PATH
// where the process may, otherwise through /proc. False with errno set.
bool linkDescriptor(int fd, int dir, const std::string& name)
{
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno != ENOENT && errno != EPERM)
        return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The process's umask, read without changing it (umask() would, for all its
// threads at once); the narrowest where /proc cannot tell.
mode_t currentUmask()
{
    constexpr const char* kField = "\nUmask:";
    Descriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char buffer[kReadChunk];
    ssize_t got = -1;
    if (fd.get() >= 0) {
        while ((got = ::read(fd.get(), buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
        }
    }
    if (got <= 0)
        return 077;
    buffer[got] = '\0';
    const char* field = std::strstr(buffer, kField);
    if (field == nullptr)
        return 077;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(field + std::strlen(kField), &end, 8);
    return end == field + std::strlen(kField) ? 077 : static_cast<mode_t>(mask & 0777);
}

// ---- Readers follow the bytes ------------------------------------------------------
//
// Nobody may read (or write) a file a save writes who could not read (or write)
// every file whose bytes it holds: the file at the name whose bytes were merged,
// and the file the document's own bytes came from (the origin). The new file's
// group and others are judged against each such file with that file's own
// owner and group: a class that is another group there gets no more than both
// its group and its other bits (a member may be in that group or not), and the
// file's owner, who may be in either class, bounds both. An owner may change
// the mode, so the new file's owner class is bounded by nothing but who owns
// it: only a user who may read every such file (its owner with the user read
// bit, root, the process's user, who has read it, or one whom both its group
// and other bits let read).

// The owners and permission bits of a file whose bytes a written file holds.
struct Source {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Source sourceOf(const struct stat& st) { return {st.st_uid, st.st_gid, st.st_mode & kFileBits}; }
Source sourceOf(const Origin& origin) { return {origin.uid, origin.gid, origin.mode}; }

// Up to two files: the one at the name and the origin.
struct Sources {
    std::array<Source, 2> list{};
    int count = 0;
    void add(const Source& source) { list[static_cast<std::size_t>(count++)] = source; }
};

// The permission bits a file owned by `owner` and `group` may have at most, so
// that it lets no one but its owner read or write it who could not `from`.
mode_t boundBy(const Source& from, uid_t owner, gid_t group)
{
    const mode_t u = (from.mode >> 6) & 7;
    const mode_t g = (from.mode >> 3) & 7;
    const mode_t o = from.mode & 7;
    const mode_t itsOwner = from.uid == owner ? 7 : u; // where its owner may be
    const bool sameGroup = group == from.gid;
    const mode_t forGroup = (sameGroup ? g : g & o) & itsOwner;
    const mode_t forOthers = o & (sameGroup ? 7 : g) & itsOwner;
    return (S_IRWXU | (forGroup << 3) | forOthers) & kFileBits;
}

mode_t boundBy(const Sources& sources, uid_t owner, gid_t group)
{
    mode_t bits = kFileBits;
    for (int i = 0; i < sources.count; ++i)
        bits &= boundBy(sources.list[static_cast<std::size_t>(i)], owner, group);
    return bits;
}

// Whether `user` may read every one of `sources`.
bool readsAll(uid_t user, const Sources& sources)
{
    if (user == 0 || user == ::geteuid())
        return true;
    for (int i = 0; i < sources.count; ++i) {
        const Source& from = sources.list[static_cast<std::size_t>(i)];
        const bool reads = user == from.uid ? (from.mode & S_IRUSR) != 0
                                            : (from.mode & S_IRGRP & (from.mode << 3)) != 0;
        if (!reads)
            return false;
    }
    return true;
}

// The owner, group and mode a file that a save writes is given, and the files
// whose readers bound them.
struct Attributes {
    bool ownerKnown; // false: the process's own, as a new file
    uid_t uid;
    gid_t gid;
    mode_t mode; // before the readers' bound
    Sources sources;
};

// `previous` is the file at the name (null: none), `merged` whether its bytes
// are in the text, `isOrigin` whether it is the origin itself. The new file
// starts from the previous file's permission bits (without set-id, sticky or
// execute bits), or a new file's, and never wider than the origin's.
// - A save: where the file at the name is the origin, or there is no origin,
//   its current owners stay (an administrator's change included); where it is
//   gone, the origin's. Where it is another file, the origin's owners, if
//   they may read what was merged; otherwise the process's.
// - A copy: an existing file keeps its owners where they may read the
//   origin; a new one, or one whose owners may not, is the process's.
Attributes attributesFor(const struct stat* previous, bool merged, bool isOrigin,
                         const Origin* origin, Replacement::Purpose purpose)
{
    const bool hadFile = previous != nullptr && S_ISREG(previous->st_mode);
    Attributes to{false, 0, 0,
                  hadFile ? previous->st_mode & kFileBits : kNewFileMode & ~currentUmask(), {}};
    if (hadFile && (merged || isOrigin))
        to.sources.add(sourceOf(*previous));
    if (origin != nullptr && !(hadFile && isOrigin)) {
        to.sources.add(sourceOf(*origin));
        to.mode &= origin->mode;
    }
    auto ownedBy = [&to](uid_t uid, gid_t gid) {
        to.ownerKnown = true;
        to.uid = uid;
        to.gid = gid;
    };
    if (purpose == Replacement::Purpose::Copy) {
        if (hadFile && readsAll(previous->st_uid, to.sources))
            ownedBy(previous->st_uid, previous->st_gid);
    } else if (hadFile && (isOrigin || origin == nullptr)) {
        ownedBy(previous->st_uid, previous->st_gid);
        if (to.sources.count == 0)
            to.sources.add(sourceOf(*previous)); // its readers, as its mode is taken
    } else if (origin != nullptr && readsAll(origin->uid, to.sources)) {
        ownedBy(origin->uid, origin->gid);
    }
    return to;
}

// Gives the file at `fd` (made by this save, readable by its writer only) its
// attributes: the owner where the process may, the group "vandrel" (otherwise
// the one given), then the mode, bounded by the readers of its sources for the
// owner and group it got, since a change of owner or group clears set-id bits.
// Where the process may give both the owner and the group, one call does.
void giveAttributes(int fd, const Attributes& to)
{
    gid_t group = 0;
    const bool haveGroup = vandrelGroupId(group);
    if (to.ownerKnown) {
        if (!haveGroup || ::fchown(fd, to.uid, group) != 0) {
            if (::fchown(fd, to.uid, to.gid) != 0)
                (void)::fchown(fd, static_cast<uid_t>(-1), to.gid);
            if (haveGroup)
                (void)::fchown(fd, static_cast<uid_t>(-1), group);
        }
    } else if (haveGroup) {
        (void)::fchown(fd, static_cast<uid_t>(-1), group);
    }
    struct stat now;
    // Where the owners cannot be told, readable by the writer alone.
    const mode_t mode = ::fstat(fd, &now) == 0
                            ? to.mode & boundBy(to.sources, now.st_uid, now.st_gid)
                            : to.mode & S_IRWXU;
    (void)::fchmod(fd, mode);
}

// Gives the file `st` open at `fd`, overwritten in place, the group "vandrel"
// where it exists, its bits narrowed first to what the readers of `sources`
// allow in that group, so that at no moment its new group reads more than the
// files its bytes came from let it.
void giveGroupInPlace(int fd, const struct stat& st, const Sources& sources)
{
    gid_t gid;
    if (!vandrelGroupId(gid) || st.st_gid == gid)
        return;
    const mode_t bits = st.st_mode & 0777;
    const mode_t narrowed = bits & (boundBy(sources, st.st_uid, gid) | ~kFileBits);
    if (narrowed != bits && ::fchmod(fd, narrowed) != 0)
        return; // keeps its group rather than widen it
    if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0 && narrowed != bits)
        (void)::fchmod(fd, st.st_mode & 07777);
}

// Overwrites the file at a location where no temporary can be made beside it,
// so that a full disk fails before any byte changes. A file that does not grow
// needs no new space. One that grows has its new length reserved first; where
// the file system cannot reserve (no fallocate: ext2, NFSv3, many FUSE file
// systems), its new tail is written past the old end and synced first, and cut
// back when that fails, and only then is the head overwritten. A file with a
// second name is not overwritten: the bytes under that name would change too.
// `noTemporary` is why no temporary could be made: the reason when there is
// no file to overwrite either.
Origin overwriteInPlace(const Location& at, const std::string& text, int noTemporary,
                        const Origin* origin)
{
    Descriptor fd(::openat(at.fileDir(), at.fileName.c_str(), O_WRONLY | kOpenOthers));
    struct stat st;
    if (fd.get() < 0)
        saveFailedWith(at.path, errno == ENOENT ? noTemporary : errno);
    if (::fstat(fd.get(), &st) != 0)
        saveFailedWith(at.path, errno);
    if (!S_ISREG(st.st_mode))
        saveFailed(at.path, fmt::format("{} is not a regular file", at.shown));
    if (st.st_nlink != 1)
        saveFailed(at.path, fmt::format("{} has more than one name", at.shown));
    // Its owner and mode stay: where it is not the file the text came from,
    // they must let no one read it who could not read that file.
    Sources sources;
    sources.add(sourceOf(st));
    if (origin != nullptr && !origin->isFile(fd.get(), st)) {
        sources.add(sourceOf(*origin));
        if (!readsAll(st.st_uid, sources) ||
            (st.st_mode & kFileBits & ~boundBy(sources, st.st_uid, st.st_gid)) != 0)
            saveFailed(at.path,
                       fmt::format("{} was replaced by a file that others may read", at.shown));
    }
    const off_t length = static_cast<off_t>(text.size());
    const off_t old = st.st_size;
    std::size_t head = text.size();
    if (length > old) {
        int rc;
        while ((rc = ::fallocate(fd.get(), 0, old, length - old)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            if (errno != EOPNOTSUPP && errno != ENOSYS)
                saveFailedWith(at.path, errno);
            head = static_cast<std::size_t>(old);
            if (!writeAll(fd.get(), text.data() + head, text.size() - head, old) ||
                ::fdatasync(fd.get()) != 0) {
                const int failure = errno;
                (void)::ftruncate(fd.get(), old);
                saveFailedWith(at.path, failure);
            }
        }
    }
    if (!writeAll(fd.get(), text.data(), head, 0) || ::ftruncate(fd.get(), length) != 0)
        saveFailedWith(at.path, errno);
    giveGroupInPlace(fd.get(), st, sources);
    if (::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0)
        saveFailedWith(at.path, errno);
    Origin written = Origin::of(fd.get(), st);
    if (!fd.close())
        saveFailedWith(at.path, errno);
    return written;
}

} // namespace

// ---- Identity and Origin -----------------------------------------------------------

namespace {

FileIdentity identifyOpenFile(int fd, const struct stat& st)
{
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    union {
        struct file_handle header;
        char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } handle;
    static_assert(MAX_HANDLE_SZ <= std::tuple_size<decltype(id.handle)>::value);
    handle.header.handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (::name_to_handle_at(fd, "", &handle.header, &mount, AT_EMPTY_PATH) == 0 &&
        handle.header.handle_bytes <= MAX_HANDLE_SZ) {
        id.handleType = handle.header.handle_type;
        id.handleBytes = handle.header.handle_bytes;
        std::memcpy(id.handle.data(), handle.header.f_handle, id.handleBytes);
    }
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        id.haveBirth = true;
        id.birthSeconds = sx.stx_btime.tv_sec;
        id.birthNanoseconds = sx.stx_btime.tv_nsec;
    }
    return id;
}

} // namespace

FileIdentity (*identifyFile)(int fd, const struct stat& st) = identifyOpenFile;
std::uint64_t (*sweepStartDraw)() = drawFromTheClock;

bool FileIdentity::sameFile(const FileIdentity& other) const
{
    if (dev != other.dev || ino != other.ino)
        return false;
    const bool handles = handleBytes != 0 && other.handleBytes != 0;
    const bool births = haveBirth && other.haveBirth;
    if (handles && (handleType != other.handleType || handleBytes != other.handleBytes ||
                    std::memcmp(handle.data(), other.handle.data(), handleBytes) != 0))
        return false;
    if (births &&
        (birthSeconds != other.birthSeconds || birthNanoseconds != other.birthNanoseconds))
        return false;
    return handles || births;
}

Origin Origin::of(int fd, const struct stat& st)
{
    return {identifyFile(fd, st), st.st_uid, st.st_gid, st.st_mode & kFileBits};
}

bool Origin::isFile(int fd, const struct stat& st) const
{
    return id.sameFile(identifyFile(fd, st));
}

// ---- Read ----------------------------------------------------------------------

namespace {

// Reads the regular file open at `fd`, whole, never beyond kMaxFileSize.
ReadResult readOpened(int fd, const struct stat& st, std::string& text)
{
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize)
        return ReadResult::TooLarge;
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Unreadable;
        }
        if (got == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(got));
        if (content.size() > kMaxFileSize)
            return ReadResult::TooLarge; // grew while read
    }
    text = std::move(content);
    return ReadResult::Read;
}

} // namespace

ReadResult readFile(const Location& at, std::string& text, OpenedFile& file)
{
    file.fd.reset(::openat(at.fileDir(), at.fileName.c_str(), O_RDONLY | kOpenOthers));
    if (file.fd.get() < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        if (errno == EWOULDBLOCK)
            return ReadResult::Busy; // another process's lease
        if (errno != EACCES)
            return ReadResult::NotRegular; // a link put there since the walk, or worse
        // Not readable: open it all the same, to keep its bytes by descriptor.
        file.fd.reset(::openat(at.fileDir(), at.fileName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (file.fd.get() < 0 || ::fstat(file.fd.get(), &file.st) != 0)
            return errno == ENOENT ? ReadResult::Missing : ReadResult::NotRegular;
        return S_ISREG(file.st.st_mode) ? ReadResult::Unreadable : ReadResult::NotRegular;
    }
    if (::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode))
        return ReadResult::NotRegular;
    return readOpened(file.fd.get(), file.st, text);
}

ReadResult readPath(const std::string& path, std::string& text)
{
    // Links are followed as the caller named them; a FIFO or a device is not
    // waited on.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? ReadResult::Missing
               : errno == EWOULDBLOCK ? ReadResult::Busy
                                      : ReadResult::Unreadable;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ReadResult::NotRegular;
    return readOpened(fd.get(), st, text);
}

// ---- Kept copy -----------------------------------------------------------------

KeepResult keepAside(const Location& at, const OpenedFile& file, const std::string* bytes,
                     bool mayLink)
{
    const int dir = at.fileDir();
    const std::string keep = at.fileName + kInvalidSuffix;
    struct stat there;
    if (::fstatat(dir, keep.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (there.st_dev == file.st.st_dev && there.st_ino == file.st.st_ino)
            return KeepResult::Kept; // already its second name
        if (S_ISDIR(there.st_mode))
            return KeepResult::NotReplaceable;
    }

    const std::string stem = ownStem(keep, kTemporaryInfix);
    std::string staged;
    bool made = false;
    for (int attempt = 0; mayLink && !made && attempt < kUniqueNameAttempts; ++attempt) {
        staged = stem + unpredictable();
        made = linkDescriptor(file.fd.get(), dir, staged);
        if (!made && errno != EEXIST)
            break;
    }
    if (!made) {
        if (bytes == nullptr)
            saveFailed(at.path, fmt::format("{} cannot be kept as {}{}: {}", at.shown, at.shown,
                                            kInvalidSuffix, errorText(errno)));
        // Readable by this process only until the bytes are in it.
        Descriptor fd(createUnique(dir, stem, staged, kPrivateMode));
        if (fd.get() < 0)
            saveFailedWith(at.path, errno);
        bool done = writeAll(fd.get(), *bytes);
        if (done) {
            if (::fchown(fd.get(), file.st.st_uid, file.st.st_gid) != 0)
                (void)::fchown(fd.get(), static_cast<uid_t>(-1), file.st.st_gid);
            done = ::fchmod(fd.get(), file.st.st_mode & kFileBits) == 0;
        }
        if (!done || ::fsync(fd.get()) != 0 || !fd.close()) {
            const int failure = errno;
            (void)::unlinkat(dir, staged.c_str(), 0);
            saveFailedWith(at.path, failure);
        }
    }
    if (::renameat(dir, staged.c_str(), dir, keep.c_str()) != 0) {
        const int failure = errno;
        (void)::unlinkat(dir, staged.c_str(), 0);
        if (failure == EISDIR || failure == ENOTEMPTY || failure == EEXIST)
            return KeepResult::NotReplaceable;
        saveFailedWith(at.path, failure);
    }
    // Where the kept name had become the same file meanwhile, rename left both.
    (void)::unlinkat(dir, staged.c_str(), 0);
    return KeepResult::Kept;
}

// ---- Replacement ---------------------------------------------------------------

Replacement::Replacement(const Location& at) : m_at(at)
{
    const int dir = at.fileDir();
    // Also the directory whose sync makes the rename durable.
    m_dir.reset(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (m_dir.get() >= 0)
        removeStaleTemporaries(m_dir.get(), at.fileName + kTemporaryInfix,
                               at.fileName + kInvalidSuffix + kTemporaryInfix);
    m_fd.reset(createUnique(dir, ownStem(at.fileName, kTemporaryInfix), m_temporary, kPrivateMode));
    if (m_fd.get() >= 0)
        return;
    m_temporary.clear();
    // Only a directory the process may not write to; other failures (a full
    // disk among them) would fail the overwrite as well.
    m_noTemporary = errno;
    m_inPlace = errno == EACCES || errno == EPERM;
    if (!m_inPlace)
        saveFailedWith(at.path, errno);
}

Replacement::~Replacement()
{
    if (!m_temporary.empty())
        (void)::unlinkat(m_at.fileDir(), m_temporary.c_str(), 0);
}

Origin Replacement::commit(const std::string& text, const OpenedFile* previous, bool merged,
                          const Origin* origin, Purpose purpose)
{
    if (m_inPlace)
        return overwriteInPlace(m_at, text, m_noTemporary, origin);
    const int fd = m_fd.get();
    const int dir = m_at.fileDir();
    OpenedFile found;
    if (previous == nullptr) {
        found.fd.reset(::openat(dir, m_at.fileName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (found.fd.get() >= 0 && ::fstat(found.fd.get(), &found.st) == 0)
            previous = &found;
        merged = false;
    }
    const bool isOrigin = previous != nullptr && origin != nullptr &&
                          origin->isFile(previous->fd.get(), previous->st);
    // The temporary was made by this save, readable by this process only; its
    // owners and mode are given once the text is in it.
    if (!writeAll(fd, text))
        saveFailedWith(m_at.path, errno);
    giveAttributes(fd, attributesFor(previous != nullptr ? &previous->st : nullptr, merged,
                                     isOrigin, origin, purpose));
    struct stat written;
    if (::fsync(fd) != 0 || ::fstat(fd, &written) != 0)
        saveFailedWith(m_at.path, errno);
    Origin writtenOrigin = Origin::of(fd, written);
    if (!m_fd.close() || ::renameat(dir, m_temporary.c_str(), dir, m_at.fileName.c_str()) != 0)
        saveFailedWith(m_at.path, errno);
    m_temporary.clear();
    // Some file systems cannot sync a directory; the rename has happened by
    // then, so that is not a failure.
    if (m_dir.get() >= 0)
        (void)::fsync(m_dir.get());
    return writtenOrigin;
}

// ---- Group ---------------------------------------------------------------------

bool vandrelGroupId(gid_t& gid)
{
    static std::atomic<bool> found{false};
    static std::atomic<gid_t> id{0};
    if (found.load(std::memory_order_acquire)) {
        gid = id.load(std::memory_order_relaxed);
        return true;
    }
    // While the group is missing every save pays this lookup.
    if (!detail::lookUpVandrelGroup(gid))
        return false;
    id.store(gid, std::memory_order_relaxed);
    found.store(true, std::memory_order_release);
    return true;
}

} // namespace Vandrel::optionfile

// The walk of an option path to descriptors, and what the unit's files share:
// the descriptor and the failure of a save (see OptionFileIO.hpp).
//
// Its share of the trust model. The option directory may be written by others
// (the group "vandrel" shares it) while the program that saves runs as root. A
// path is therefore resolved once, here, one component at a time, each opened
// with O_PATH|O_NOFOLLOW at the descriptor of the one before; the lock
// (OptionFileLock.cpp) and the bytes (OptionFileBytes.cpp) then work at the
// descriptors this returns, and no name is resolved again from the top, so a
// rename on the way cannot redirect a later step. Trust follows ownership: no
// step (into a directory, up through "..", to a link, from a link to what it
// names) goes from a component that someone other than root or the process's
// own user owns to one that another owns: what a member owns leads only to
// what she could reach herself. A symbolic link is followed only where it has a
// single name (a hard link to another user's link would pass as that user's),
// only to a directory or, at the end, to a regular file or to nothing yet, and
// no more often than the kernel would. What the walk does not take it reports
// as Refused, naming the step; anything but a regular file at the end is
// NotRegular. Directories it makes are 0775 as reduced by the umask.
#include "OptionFileIO.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "OptionFileCommon.hpp"
#include "vdlsdk/vdl_exception.hpp"

namespace Vandrel::optionfile {

namespace {

constexpr mode_t kDirectoryMode = 0775; // reduced by the umask, as for any new directory
// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;

// ---- The walk ----------------------------------------------------------------

// Why a symbolic link may not be followed for its names, or "" when it may: a
// hard link to another user's link anywhere on the file system would pass as
// that user's.
std::string secondName(const struct stat& link, const std::string& shown)
{
    if (link.st_nlink != 1)
        return fmt::format("the symbolic link {} has more than one name", shown);
    return {};
}

// Whether the walk may go on from a component owned by `from` to one owned by
// `to`. Only root and this process's user are trusted to lead anywhere;
// anyone else leads only to what is hers, which she could reach on her own.
bool mayStep(uid_t from, uid_t to) { return from == 0 || from == ::geteuid() || from == to; }

// The text of the symbolic link open (O_PATH) at `fd`; "" when it cannot be read.
// Links under /proc report no size: those are read with room for any path.
std::string linkText(int fd, const struct stat& st)
{
    if (st.st_size >= PATH_MAX)
        return {};
    const std::size_t room = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : PATH_MAX;
    std::string text(room, '\0');
    const ssize_t length = ::readlinkat(fd, "", text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size())
        return {};
    text.resize(static_cast<std::size_t>(length));
    return text;
}

class Walk {
public:
    Walk(const std::string& path, bool create) : m_create(create), m_rest(path)
    {
        m_at.path = path;
    }

    Location run()
    {
        const bool fromRoot = !m_rest.empty() && m_rest[0] == '/';
        m_dir.reset(::open(fromRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (m_dir.get() < 0 || ::fstat(m_dir.get(), &st) != 0)
            return failed(Location::Status::Failed, errno);
        m_owner = st.st_uid;
        m_ownerIs = fromRoot ? "the directory /" : "the working directory";
        for (;;) {
            const std::size_t start = m_rest.find_first_not_of('/', m_pos);
            if (start == std::string::npos) {
                // Ends in a slash: a directory.
                m_fromLink = m_pos < m_linkEnd;
                return notRegular(m_shownBase + m_rest.substr(m_pos));
            }
            std::size_t end = m_rest.find('/', start);
            if (end == std::string::npos)
                end = m_rest.size();
            const std::string name = m_rest.substr(start, end - start);
            m_shownDir = m_shownBase + m_rest.substr(m_pos, start - m_pos);
            m_shown = m_shownDir + name;
            m_fromLink = start < m_linkEnd;
            m_pos = end;
            const bool last = end == m_rest.size();
            if (last && !m_atName) {
                m_atName = true;
                m_at.name = name;
            }
            if (name == "." || name == "..") {
                if (last)
                    return notRegular(m_shown);
                if (name == ".." && enterDirectory(::openat(m_dir.get(), "..",
                                                             O_PATH | O_DIRECTORY | O_CLOEXEC)))
                    return std::move(m_at);
                m_shownBase = m_shown;
                continue;
            }
            const bool done = last ? atEnd(name) : atDirectory(name);
            if (done)
                return std::move(m_at);
        }
    }

private:
    bool enter(int fd)
    {
        if (fd < 0)
            return false;
        m_dir.reset(fd);
        return true;
    }

    // Enters the directory open at `fd` where its owner may be reached from
    // the component before; true when the walk stops there.
    bool enterDirectory(int fd)
    {
        struct stat st;
        if (!enter(fd) || ::fstat(m_dir.get(), &st) != 0)
            return stop(Location::Status::Failed, errno);
        return !step(st, "the directory " + m_shown);
    }

    // Goes on to the component `st`, described as `what`, where the owner of
    // the component before may lead there; false (the walk refused) where not.
    bool step(const struct stat& st, std::string what)
    {
        if (!mayStep(m_owner, st.st_uid)) {
            refuse(fmt::format("{} of user {} leads to {} of user {}", m_ownerIs, m_owner, what,
                               st.st_uid));
            return false;
        }
        m_owner = st.st_uid;
        m_ownerIs = std::move(what);
        return true;
    }

    Location failed(Location::Status status, int error)
    {
        m_at.status = status;
        m_at.error = error;
        m_at.why = errorText(error);
        return std::move(m_at);
    }

    // Something other than a regular file at the end (at the name, or where a
    // link there leads): not an option file.
    bool markNotRegular(const std::string& shown)
    {
        m_at.status = Location::Status::NotRegular;
        m_at.why = fmt::format("{} is not a regular file", shown);
        return true;
    }

    Location notRegular(const std::string& shown)
    {
        markNotRegular(shown);
        return std::move(m_at);
    }

    bool refuse(std::string why)
    {
        m_at.status = Location::Status::Refused;
        m_at.why = std::move(why);
        return true;
    }

    bool stop(Location::Status status, int error)
    {
        m_at.status = status;
        m_at.error = error;
        m_at.why = errorText(error);
        return true;
    }

    // The last component: the file itself, nothing yet, or a link to follow.
    bool atEnd(const std::string& name)
    {
        Descriptor fd(::openat(m_dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0) {
            if (errno != ENOENT)
                return stop(Location::Status::Failed, errno);
            return found(Location::Status::Missing, name);
        }
        if (::fstat(fd.get(), &st) != 0)
            return stop(Location::Status::Failed, errno);
        if (S_ISREG(st.st_mode))
            return found(Location::Status::File, name);
        if (S_ISLNK(st.st_mode)) {
            if (!step(st, "the symbolic link " + m_shown))
                return true;
            // The directory of the path's own name, the link, is kept too.
            if (m_at.nameDir.get() < 0) {
                m_at.nameDir.reset(::fcntl(m_dir.get(), F_DUPFD_CLOEXEC, 0));
                if (m_at.nameDir.get() < 0)
                    return stop(Location::Status::Failed, errno);
            }
            return follow(fd.get(), st);
        }
        return markNotRegular(m_shown);
    }

    bool found(Location::Status status, const std::string& name)
    {
        m_at.status = status;
        m_at.fileName = name;
        m_at.shown = m_shown;
        if (m_at.nameDir.get() < 0)
            m_at.nameDir = std::move(m_dir);
        else
            m_at.otherFileDir = std::move(m_dir);
        return true;
    }

    // A component before the last: a directory to enter (made where missing) or
    // a link to follow.
    bool atDirectory(const std::string& name)
    {
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            // A directory opens at once; anything else is looked at more closely.
            const int dir =
                ::openat(m_dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dir >= 0) {
                if (enterDirectory(dir))
                    return true;
                m_shownBase = m_shown;
                return false;
            }
            // As mkdir below a directory the process may not search would report it.
            if (errno == EACCES && m_create)
                return stop(Location::Status::CannotCreate, EACCES);
            if (errno == ENOENT) {
                if (!m_create)
                    return stop(Location::Status::NoDirectory, ENOENT);
                if (::mkdirat(m_dir.get(), name.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
                    return stop(Location::Status::CannotCreate, errno);
                continue; // made here or meanwhile: open it
            }
            if (errno != ENOTDIR)
                return stop(Location::Status::Failed, errno);
            Descriptor fd(::openat(m_dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st;
            if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
                if (errno == ENOENT)
                    continue; // removed meanwhile
                return stop(Location::Status::Failed, errno);
            }
            if (S_ISLNK(st.st_mode))
                return !step(st, "the symbolic link " + m_shown) || follow(fd.get(), st);
            if (S_ISDIR(st.st_mode))
                continue; // put there meanwhile
            if (m_fromLink)
                return refuse(fmt::format("{} is not a directory", m_shown));
            // As mkdir would report it: below the directory that holds the file
            // a directory cannot be made.
            const bool holdsTheFile =
                m_rest.find('/', m_rest.find_first_not_of('/', m_pos)) == std::string::npos;
            return stop(holdsTheFile ? Location::Status::Failed : Location::Status::CannotCreate,
                        ENOTDIR);
        }
        return stop(Location::Status::Failed, EAGAIN);
    }

    // Follows the link open at `fd` when it may be followed: its text takes its
    // place in what is left to walk.
    bool follow(int fd, const struct stat& st)
    {
        if (++m_hops > kMaxLinkHops)
            return refuse(fmt::format("too many symbolic links at {}", m_at.path));
        std::string why = secondName(st, m_shown);
        if (!why.empty())
            return refuse(std::move(why));
        const std::string text = linkText(fd, st);
        if (text.empty())
            return refuse(fmt::format("the symbolic link {} cannot be read", m_shown));
        // What is left of an outer link's text stays part of the link region.
        m_linkEnd = text.size() + (m_linkEnd > m_pos ? m_linkEnd - m_pos : 0);
        m_rest = text + m_rest.substr(m_pos);
        m_pos = 0;
        if (text[0] == '/') {
            m_shown = "/";
            if (enterDirectory(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))
                return true;
            m_shownBase.clear();
        } else {
            m_shownBase = m_shownDir;
        }
        return false;
    }

    const bool m_create;
    Location m_at;
    Descriptor m_dir;       // the directory reached so far
    std::string m_rest;     // what is left to walk, from m_pos
    std::size_t m_pos = 0;
    std::string m_shownBase; // the path text that reached m_dir
    std::string m_shownDir;  // ... and the slashes before the current component
    std::string m_shown;     // ... and the current component
    std::size_t m_linkEnd = 0; // m_rest up to here came from links' text
    bool m_fromLink = false;   // the current component did
    bool m_atName = false;     // the path's own last name was reached
    int m_hops = 0;
    // The owner of the component reached last, and what that component is: the
    // next one must be reachable from it.
    uid_t m_owner = 0;
    std::string m_ownerIs;
};

} // namespace

// ---- Descriptor, walk, messages ---------------------------------------------------

Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset(other.m_fd);
        other.m_fd = -1;
    }
    return *this;
}

void Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool Descriptor::close()
{
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
}

bool Location::nothingThere() const
{
    return status == Status::Missing || status == Status::NoDirectory ||
           ((status == Status::CannotCreate || status == Status::Failed) &&
            (error == ENOTDIR || error == ENAMETOOLONG));
}

Location walk(const std::string& path, bool createDirectories)
{
    return Walk(path, createDirectories).run();
}

void saveFailed(const std::string& path, const std::string& why)
{
    throw VDLException<-14>("Could not save config file: {}: {}", path, why);
}

void saveFailedWith(const std::string& path, int error) { saveFailed(path, errorText(error)); }

} // namespace Vandrel::optionfile

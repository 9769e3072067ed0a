#pragma once
// Running part of a test in a forked child process.
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace vdltest {

// How a child ends once its body has returned.
enum class ChildExit {
    Immediate, // _exit: no exit handlers, no destructors of static objects
    Normal,    // exit: the exit handlers run and the libraries' objects are
               // destroyed (and save what they save) as in any program
};

// The status a child ends with when its body raised.
inline constexpr int kChildRaised = 99;

// The status of a child that could not set its case up because the host
// refused a step (a namespace, a mount, a change of user): the test is skipped,
// with the reason the child noted through skipChild.
inline constexpr int kChildSkipped = 77;

namespace detail {

inline constexpr std::size_t kSkipNoteSize = 1024;

// The reason of the last skip, in memory the process shares with every child
// it forks after the first use: a child's note reaches its parent.
inline char* skipNote()
{
    static char* const note = [] {
        void* shared = mmap(nullptr, kSkipNoteSize, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return shared == MAP_FAILED ? nullptr : static_cast<char*>(shared);
    }();
    return note;
}

} // namespace detail

// Notes `why` the case cannot be set up and gives kChildSkipped, in a child or
// in the test itself before its child starts.
inline int skipChild(const std::string& why)
{
    if (char* note = detail::skipNote()) {
        const std::size_t length = std::min(why.size(), detail::kSkipNoteSize - 1);
        std::memcpy(note, why.data(), length);
        note[length] = '\0';
    }
    return kChildSkipped;
}

// Notes that the host refused `step` with the error in errno: "<step> refused:
// <error>" (read before anything else can change errno).
inline int refused(const char* step)
{
    const int error = errno;
    return skipChild(std::string(step) + " refused: " + std::strerror(error));
}

// The reason noted for the last kChildSkipped.
inline std::string childSkipReason()
{
    const char* note = detail::skipNote();
    if (note == nullptr || note[0] == '\0')
        return "the child noted no reason";
    return std::string(note, strnlen(note, detail::kSkipNoteSize));
}

// Starts `body` in a forked child that ends with the status the body returns;
// the child's process number, or -1 when there is no child.
inline pid_t startChild(const std::function<int()>& body, ChildExit end = ChildExit::Immediate)
{
    // A note left by an earlier child is no reason for this one.
    if (char* note = detail::skipNote())
        note[0] = '\0';
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int status = kChildRaised;
        try {
            status = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        if (end == ChildExit::Normal)
            std::exit(status);
        _exit(status);
    }
    return pid;
}

// Waits for a child: its exit status, 128 + the signal that ended it, or -1
// when there is no such child.
inline int waitChild(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The status waitChild gives for a child that did not end within its limit.
inline constexpr int kChildHung = -2;

// Waits for a child that could hang: as waitChild, but a child that has not
// ended within `limit` is killed and kChildHung returned. The child's end is
// the event waited for; the limit only catches a hang.
inline int waitChild(pid_t pid, std::chrono::seconds limit)
{
    if (pid <= 0)
        return -1;
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (ended < 0)
        return waitChild(pid);
    pollfd watch{ended, POLLIN, 0};
    int ready = 0;
    do
        ready = poll(&watch, 1, static_cast<int>(limit.count() * 1000));
    while (ready < 0 && errno == EINTR);
    close(ended);
    if (ready == 0) {
        kill(pid, SIGKILL);
        waitChild(pid);
        return kChildHung;
    }
    return waitChild(pid);
}

inline int runInChild(const std::function<int()>& body, ChildExit end = ChildExit::Immediate)
{
    return waitChild(startChild(body, end));
}

} // namespace vdltest

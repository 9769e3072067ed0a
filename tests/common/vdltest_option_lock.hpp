#pragma once
// Another process holding an option file's lock, for the cases that need a
// save of this process to wait inside the kit.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "vdltest_process.hpp"

namespace vdltest {

// Holds the lock of an option file (flock on the directory that holds it)
// from a child process until release() or the end of the object.
// waitForSaver() returns once a save of this process waits for it: the save
// has taken its place in the lock's queue (a range lock on the directory, above
// its first byte), and it holds its library's options while it waits.
class OptionLockHolder {
public:
    explicit OptionLockHolder(const std::string& optionFile)
    {
        if (pipe2(m_ready, O_CLOEXEC) != 0 || pipe2(m_release, O_CLOEXEC) != 0)
            return;
        const std::string dir = optionFile.substr(0, optionFile.rfind('/'));
        const pid_t parent = getpid();
        m_pid = startChild([&] {
            const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                return 2;
            (void)!write(m_ready[1], "h", 1);
            for (;;) {
                struct flock probe {};
                probe.l_type = F_WRLCK;
                probe.l_whence = SEEK_SET;
                probe.l_start = 1; // the queue's places, above the holder's mark
                if (fcntl(fd, F_OFD_GETLK, &probe) != 0)
                    return 3;
                if (probe.l_type != F_UNLCK)
                    break;
                if (getppid() != parent)
                    return 4; // the test has ended without it
                sched_yield();
            }
            (void)!write(m_ready[1], "q", 1);
            char byte;
            (void)!read(m_release[0], &byte, 1);
            return 0;
        });
        char byte;
        m_held = m_pid > 0 && read(m_ready[0], &byte, 1) == 1;
    }
    ~OptionLockHolder()
    {
        (void)release();
        for (int fd : {m_ready[0], m_ready[1], m_release[0], m_release[1]})
            if (fd >= 0)
                close(fd);
    }
    OptionLockHolder(const OptionLockHolder&) = delete;
    OptionLockHolder& operator=(const OptionLockHolder&) = delete;

    // The lock is held.
    bool held() const { return m_held; }

    // Waits until a save of this process waits for the lock; false when the
    // holder ended instead.
    bool waitForSaver()
    {
        char byte;
        return m_held && read(m_ready[0], &byte, 1) == 1;
    }

    // Lets the lock go; the holder's exit status (0 when all went well).
    int release()
    {
        if (m_pid <= 0)
            return -1;
        (void)!write(m_release[1], "g", 1);
        const int status = waitChild(m_pid);
        m_pid = -1;
        return status;
    }

private:
    int m_ready[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_held = false;
};

} // namespace vdltest

#pragma once
// Internal: the lock of one library's options document.
//
// Held across each operation on the document and its save, by one thread at
// a time; the thread that holds it may take it again (a set saves, a save
// reads the path). A forked child has only the thread that called fork, so a
// lock that another thread held at that moment is never given back there:
// the child can tell (the lock word names the process that took it) and
// does not wait for it, nor trust the document that thread was changing.
// A futex of its own rather than a pthread mutex, so that the holder's
// process is part of the lock word itself and a child never waits on a word
// it cannot read that from.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vandrel::detail {

// This process's number, kept on a page that the kernel empties in a forked
// child (MADV_WIPEONFORK): one load instead of a system call per lock, and a
// child finds 0 there and asks again. Without such a page, every call asks.
class ProcessNumber {
public:
    ProcessNumber()
    {
        void* page = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (page == MAP_FAILED)
            return;
        if (::madvise(page, kPage, MADV_WIPEONFORK) != 0) {
            ::munmap(page, kPage);
            return;
        }
        m_cache.store(static_cast<std::atomic<std::uint32_t>*>(page), std::memory_order_release);
    }
    ~ProcessNumber()
    {
        if (auto* cache = m_cache.exchange(nullptr))
            ::munmap(cache, kPage);
    }
    ProcessNumber(const ProcessNumber&) = delete;
    ProcessNumber& operator=(const ProcessNumber&) = delete;

    std::uint32_t get() const
    {
        auto* cache = m_cache.load(std::memory_order_acquire);
        if (cache == nullptr)
            return static_cast<std::uint32_t>(::getpid());
        std::uint32_t self = cache->load(std::memory_order_relaxed);
        if (self == 0) {
            self = static_cast<std::uint32_t>(::getpid());
            cache->store(self, std::memory_order_relaxed);
        }
        return self;
    }

    static const ProcessNumber& instance()
    {
        static const ProcessNumber number;
        return number;
    }

private:
    static constexpr std::size_t kPage = 4096;
    // An anonymous page reads as zeros: a zero atomic needs no construction.
    std::atomic<std::atomic<std::uint32_t>*> m_cache{nullptr};
};

class DocumentLock {
public:
    DocumentLock() = default;
    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;

    // Takes the lock, waiting while another thread of this process holds it.
    // False, at once, when it was held at a fork by a thread of the parent.
    bool lock()
    {
        const std::uint32_t self = ProcessNumber::instance().get();
        std::uint32_t word = m_word.load(std::memory_order_acquire);
        if ((word & kHolderMask) == self && m_owner.load(std::memory_order_relaxed) == me()) {
            ++m_depth;
            return true;
        }
        bool waited = false;
        for (;;) {
            const std::uint32_t holder = word & kHolderMask;
            if (holder == 0) {
                // After a wait others may be waiting too: keep the flag, so
                // that the unlock wakes the next (Drepper's mutex, type 2).
                const std::uint32_t taken = self | (waited ? kWaiters : 0);
                if (m_word.compare_exchange_weak(word, taken, std::memory_order_acquire,
                                                 std::memory_order_acquire)) {
                    m_owner.store(me(), std::memory_order_relaxed);
                    m_depth = 1;
                    return true;
                }
                continue;
            }
            if (holder != self)
                return false;
            if ((word & kWaiters) == 0 &&
                !m_word.compare_exchange_weak(word, word | kWaiters, std::memory_order_acquire,
                                              std::memory_order_acquire))
                continue;
            (void)::syscall(SYS_futex, &m_word, FUTEX_WAIT_PRIVATE, word | kWaiters, nullptr,
                            nullptr, 0);
            waited = true;
            word = m_word.load(std::memory_order_acquire);
        }
    }

    void unlock()
    {
        if (--m_depth > 0)
            return;
        m_owner.store(nullptr, std::memory_order_relaxed);
        if (m_word.exchange(0, std::memory_order_release) & kWaiters)
            (void)::syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // A thread of another process held the lock when this one was forked
    // from it: the document may be half changed, and nobody here will give
    // the lock back.
    bool heldAtFork() const
    {
        const std::uint32_t holder = m_word.load(std::memory_order_acquire) & kHolderMask;
        return holder != 0 && holder != ProcessNumber::instance().get();
    }

private:
    // Process numbers fit below bit 22 (PID_MAX_LIMIT); the top bit says
    // that a thread may be waiting.
    static constexpr std::uint32_t kWaiters = 0x80000000u;
    static constexpr std::uint32_t kHolderMask = ~kWaiters;

    // One address per live thread.
    static const void* me()
    {
        static thread_local const char marker = 0;
        return &marker;
    }

    std::atomic<std::uint32_t> m_word{0}; // 0, or the holder's process | kWaiters
    std::atomic<const void*> m_owner{nullptr};
    int m_depth = 0; // written by the holder only
};

// Holds a DocumentLock for a scope; raises `Refused` when it was held at a fork.
template <typename Refused>
class DocumentGuard {
public:
    explicit DocumentGuard(DocumentLock& lock) : m_lock(lock)
    {
        if (!m_lock.lock())
            Refused::raise();
    }
    ~DocumentGuard() { m_lock.unlock(); }
    DocumentGuard(const DocumentGuard&) = delete;
    DocumentGuard& operator=(const DocumentGuard&) = delete;

private:
    DocumentLock& m_lock;
};

} // namespace Vandrel::detail

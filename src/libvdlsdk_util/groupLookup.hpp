#pragma once
// Internal: the kit's own lookup of the group "vandrel". Inline, so that the
// option file's unit carries it wherever it is built.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace Vandrel::detail {

// getgrnam_r's buffer: what the C library suggests, doubled on ERANGE up to
// the bound (a group whose entry needs more counts as missing).
inline constexpr std::size_t kGroupBufferFirst = 1024;
inline constexpr std::size_t kGroupBufferMax = std::size_t(1) << 20;

// Looks the group "vandrel" up by name: true, with its id, when it exists. It
// uses no stream or static buffer of the C library that the host may be using
// (a host's own walk with getgrent goes on undisturbed), and leaves no lock
// held that a child forked meanwhile could inherit. A lookup that fails for
// any reason counts as not found.
inline bool lookUpVandrelGroup(gid_t& gid)
{
    const long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::size_t size = suggested > 0
                           ? std::min(static_cast<std::size_t>(suggested), kGroupBufferMax)
                           : kGroupBufferFirst;
    std::vector<char> buffer;
    for (;;) {
        buffer.resize(size);
        struct group entry {};
        struct group* found = nullptr;
        const int result = getgrnam_r("vandrel", &entry, buffer.data(), buffer.size(), &found);
        if (result == 0) {
            if (found == nullptr)
                return false;
            gid = found->gr_gid;
            return true;
        }
        if (result != ERANGE || size >= kGroupBufferMax)
            return false;
        size = std::min(size * 2, kGroupBufferMax);
    }
}

} // namespace Vandrel::detail

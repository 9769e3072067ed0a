#pragma once
// What the three files of the option-file unit share beyond OptionFileIO.hpp:
// the walk (OptionFileWalk.cpp), the lock (OptionFileLock.cpp) and the bytes
// (OptionFileBytes.cpp). Internal to those files.
#include <cstring>
#include <string>

#include <fcntl.h>

#pragma GCC visibility push(hidden)

namespace Vandrel::optionfile {

// How often an open is tried again where the name changed under it.
inline constexpr int kOpenAttempts = 4;
// Names that others choose are opened without following a link, without
// waiting on a FIFO and without taking a terminal.
inline constexpr int kOpenOthers = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

inline std::string errorText(int error) { return std::strerror(error); }

} // namespace Vandrel::optionfile

#pragma GCC visibility pop

// What the parts of the file layer share: the path splitting, the error
// helpers and the open flags every part uses alike.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <android-base/unique_fd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace tolm {
namespace fs {

using android::base::unique_fd;

// The components of a path as a lookup takes them: empty ones (from "//")
// left out, "." kept, and a trailing slash taken as a final "." (which asks
// for a directory as the slash does, following a final symlink).
std::vector<std::string> components(const char* path);

inline bool fail(int err) {
    errno = err;
    return false;
}

inline unique_fd failFd(int err) {
    errno = err;
    return unique_fd();
}

inline bool endsWithSlash(const std::string& rel) { return rel.size() > 1 && rel.back() == '/'; }

// Writes all of `bytes`, through short writes and EINTR.
bool writeAll(int fd, const char* bytes, size_t size);

// The path through which a descriptor can be opened again, to its own inode.
inline std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Every open of a file's data: never waits for another process (a lease
// break gives EWOULDBLOCK, a FIFO does not wait for its other end), never
// makes a terminal ours.
constexpr int kNoWait = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The set-ID bits, which a write by a user without CAP_FSETID clears.
constexpr mode_t kSetId = S_ISUID | S_ISGID;

// A new name for a replace's temporary file beside `name`: ".NAME.tolm-"
// and 16 random hex digits, within NAME_MAX.
std::string temporaryName(const std::string& name);

}  // namespace fs
}  // namespace tolm

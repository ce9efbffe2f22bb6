#include "RootedFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tolm {

namespace {

std::vector<std::string> components(const char* path) {
    std::vector<std::string> parts;
    const char* at = path;
    while (*at != '\0') {
        while (*at == '/') ++at;
        const char* end = at;
        while (*end != '\0' && *end != '/') ++end;
        std::string part(at, end);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        at = end;
    }
    return parts;
}

bool fail(int err) {
    errno = err;
    return false;
}

// Closes a descriptor without disturbing errno.
void closeKeepingErrno(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

constexpr size_t pad4(size_t len) { return (len + 3) & ~size_t{3}; }

bool writeAll(int fd, const char* bytes, size_t size) {
    while (size != 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

std::string temporaryName(const std::string& name) {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
        salt = static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(time(nullptr));
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".tolm-%016llx", static_cast<unsigned long long>(salt));
    // Keep the result within NAME_MAX however long the target's name is.
    const std::string stem = name.size() <= 200 ? name : name.substr(0, 200);
    return "." + stem + suffix;
}

}  // namespace

std::unique_ptr<RootedFs> RootedFs::open(const std::string& root, std::string* error,
                                         Confinement confinement) {
    char* real = realpath(root.c_str(), nullptr);
    if (real == nullptr) {
        *error = root + ": " + strerror(errno);
        return nullptr;
    }
    std::string canonical(real);
    free(real);
    const int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = canonical + ": " + strerror(errno);
        return nullptr;
    }
    if (confinement == Confinement::kAuto) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        const long probe = syscall(SYS_openat2, fd, ".", &how, sizeof how);
        confinement = probe >= 0 ? Confinement::kKernel : Confinement::kWalk;
        if (probe >= 0) close(static_cast<int>(probe));
    }
    return std::unique_ptr<RootedFs>(new RootedFs(std::move(canonical), fd, confinement));
}

RootedFs::RootedFs(std::string root, int rootFd, Confinement confinement)
    : mRoot(std::move(root)),
      mRootFd(rootFd),
      mConfinement(confinement),
      mRootParts(components(mRoot.c_str())) {}

RootedFs::~RootedFs() { close(mRootFd); }

bool RootedFs::relative(const char* path, std::string* rel) const {
    if (path[0] != '/') return fail(EINVAL);
    const std::vector<std::string> parts = components(path);
    if (parts.size() < mRootParts.size()) return fail(EACCES);
    for (size_t i = 0; i < mRootParts.size(); ++i) {
        if (parts[i] != mRootParts[i]) return fail(EACCES);
    }
    rel->clear();
    for (size_t i = mRootParts.size(); i < parts.size(); ++i) {
        if (!rel->empty()) rel->push_back('/');
        rel->append(parts[i]);
    }
    if (rel->empty()) *rel = ".";
    return true;
}

int RootedFs::openBeneath(const std::string& rel, int flags, mode_t mode) const {
    return mConfinement == Confinement::kWalk ? openByWalk(rel, flags, mode)
                                              : openByKernel(rel, flags, mode);
}

int RootedFs::openByKernel(const std::string& rel, int flags, mode_t mode) const {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    // Beneath "/" nothing can leave, and absolute symlinks are ordinary.
    if (!mRootParts.empty()) how.resolve |= RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, mRootFd, rel.c_str(), &how, sizeof how);
    if (fd < 0) {
        if (errno == EXDEV) errno = EACCES;
        return -1;
    }
    return static_cast<int>(fd);
}

int RootedFs::openByWalk(const std::string& rel, int flags, mode_t mode) const {
    // As many symlinks as the kernel follows in one resolution.
    constexpr int kMaxSymlinks = 40;
    // The directories from the root down to the current one; ".." pops one,
    // and popping the root itself is leaving it.
    std::vector<int> stack{dup(mRootFd)};
    auto closeAll = [&stack] {
        const int saved = errno;
        for (int fd : stack) close(fd);
        errno = saved;
    };
    if (stack[0] < 0) return -1;
    std::vector<std::string> pending = components(rel.c_str());
    std::reverse(pending.begin(), pending.end());  // next component at the back
    int symlinks = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part == "..") {
            if (stack.size() == 1) {
                closeAll();
                errno = EACCES;
                return -1;
            }
            close(stack.back());
            stack.pop_back();
            if (last) pending.push_back(".");  // open the directory itself
            continue;
        }
        // Every step refuses to follow a symlink by itself; a symlink is
        // opened as such and expanded below.
        const int stepFlags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
        int fd = openat(stack.back(), part.c_str(), stepFlags | O_CLOEXEC, mode);
        // O_NOFOLLOW on a symlink gives ELOOP, or ENOTDIR with O_DIRECTORY.
        const int openErr = errno;
        bool isLink = fd < 0 && (openErr == ELOOP || openErr == ENOTDIR);
        struct stat st {};
        if (fd >= 0 && (stepFlags & O_PATH) != 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
            close(fd);
            fd = -1;
            isLink = true;
        }
        if (isLink) {
            // ENOTDIR and ELOOP also come from things that are no symlink.
            if (fstatat(stack.back(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(st.st_mode)) {
                errno = openErr;
                closeAll();
                return -1;
            }
            char target[PATH_MAX];
            const ssize_t len = readlinkat(stack.back(), part.c_str(), target, sizeof target - 1);
            if (len < 0 || ++symlinks > kMaxSymlinks) {
                if (len >= 0) errno = ELOOP;
                closeAll();
                return -1;
            }
            target[len] = '\0';
            if (target[0] == '/') {
                if (!mRootParts.empty()) {  // an absolute symlink leaves the root
                    closeAll();
                    errno = EACCES;
                    return -1;
                }
                while (stack.size() > 1) {
                    close(stack.back());
                    stack.pop_back();
                }
            }
            std::vector<std::string> expansion = components(target);
            if (expansion.empty()) expansion.push_back(".");
            pending.insert(pending.end(), expansion.rbegin(), expansion.rend());
            continue;
        }
        if (fd < 0) {
            closeAll();
            return -1;
        }
        if (last) {
            closeAll();
            return fd;
        }
        stack.push_back(fd);
    }
    // An empty path names the root.
    const int fd = openat(stack.back(), ".", flags | O_CLOEXEC, mode);
    closeAll();
    return fd;
}

int RootedFs::openParent(const char* path, int flags, std::string* name) const {
    std::string rel;
    if (!relative(path, &rel)) return -1;
    if (rel == ".") {
        errno = EACCES;  // the root's own entry lies outside the root
        return -1;
    }
    const size_t slash = rel.rfind('/');
    *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    return openBeneath(parent, flags | O_DIRECTORY);
}

bool RootedFs::query(const char* path, bool* answer, mode_t type) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    const int fd = openBeneath(rel, O_PATH);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        *answer = false;
        return true;
    }
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0;
    closeKeepingErrno(fd);
    if (!ok) return false;
    *answer = type == 0 || (st.st_mode & S_IFMT) == type;
    return true;
}

bool RootedFs::exists(const char* path, bool* answer) { return query(path, answer, 0); }
bool RootedFs::isFile(const char* path, bool* answer) { return query(path, answer, S_IFREG); }
bool RootedFs::isDir(const char* path, bool* answer) { return query(path, answer, S_IFDIR); }

bool RootedFs::remove(const char* path) {
    std::string name;
    const int dir = openParent(path, O_PATH, &name);
    if (dir < 0) return false;
    bool ok = unlinkat(dir, name.c_str(), 0) == 0;
    if (!ok && errno == EISDIR) ok = unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    closeKeepingErrno(dir);
    return ok;
}

bool RootedFs::mkdir(const char* path) {
    std::string name;
    const int dir = openParent(path, O_PATH, &name);
    if (dir < 0) return false;
    const bool ok = mkdirat(dir, name.c_str(), 0777) == 0;
    closeKeepingErrno(dir);
    return ok;
}

bool RootedFs::move(const char* oldPath, const char* newPath) {
    std::string oldName, newName;
    const int oldDir = openParent(oldPath, O_PATH, &oldName);
    if (oldDir < 0) return false;
    const int newDir = openParent(newPath, O_PATH, &newName);
    if (newDir < 0) {
        closeKeepingErrno(oldDir);
        return false;
    }
    const bool ok = renameat(oldDir, oldName.c_str(), newDir, newName.c_str()) == 0;
    closeKeepingErrno(newDir);
    closeKeepingErrno(oldDir);
    return ok;
}

bool RootedFs::lsDir(const char* path, std::vector<std::vector<char>>* names, size_t limit) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    const int fd = openBeneath(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        closeKeepingErrno(fd);
        return false;
    }
    // The reply's head (result, errno, count), then a length and the padded
    // bytes of each entry.
    size_t replyBytes = 12;
    std::vector<std::vector<char>> found;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const size_t len = strlen(entry->d_name);
        replyBytes += 4 + pad4(len + 1);
        if (replyBytes > limit) {
            errno = EMSGSIZE;
            break;
        }
        found.emplace_back(entry->d_name, entry->d_name + len + 1);
    }
    const int err = errno;
    closedir(dir);
    if (err != 0) return fail(err);
    *names = std::move(found);
    return true;
}

bool RootedFs::readTinyFile(const char* path, std::vector<unsigned char>* bytes, size_t limit) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    // Non-blocking, so that a FIFO cannot hold the open; refused below.
    const int fd = openBeneath(rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    // Files under /proc and /sys report no size: read to the end, stopping
    // one byte past the limit.
    // The size it reports, and one byte more to see that it has not grown,
    // is usually all the room the contents need.
    std::vector<unsigned char> contents;
    const auto reported = static_cast<uint64_t>(st.st_size);
    if (reported > 0 && reported < limit) contents.resize(static_cast<size_t>(reported) + 1);
    size_t have = 0;
    for (;;) {
        if (contents.size() == have) {
            contents.resize(std::min(limit + 1, std::max<size_t>(4096, have * 2)));
            if (contents.size() == have) break;  // already past the limit
        }
        const ssize_t got = read(fd, contents.data() + have, contents.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            closeKeepingErrno(fd);
            return false;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (have > limit) return fail(EMSGSIZE);
    contents.resize(have);
    *bytes = std::move(contents);
    return true;
}

bool RootedFs::writeTinyFile(const char* path, bool append, const char* bytes, size_t size) {
    if (append) {
        std::string rel;
        if (!relative(path, &rel)) return false;
        const int fd =
            openBeneath(rel, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) return false;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const int err = errno;
            close(fd);
            return fail(S_ISREG(st.st_mode) ? err : EINVAL);
        }
        if (!writeAll(fd, bytes, size) || fsync(fd) != 0) {
            const int err = errno;
            if (ftruncate(fd, st.st_size) == 0) fsync(fd);
            close(fd);
            return fail(err);
        }
        return close(fd) == 0 || fail(errno);
    }

    std::string name;
    const int dir = openParent(path, O_RDONLY, &name);
    if (dir < 0) return false;
    struct stat old {};
    mode_t mode = 0666;
    if (fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) {
            close(dir);
            return fail(EISDIR);
        }
        if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        closeKeepingErrno(dir);
        return false;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }

    const std::string temp = temporaryName(name);
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        closeKeepingErrno(dir);
        return false;
    }
    if (S_ISREG(old.st_mode)) {
        // Keep the owner as it was; only a privileged service can, and a
        // failure here leaves the file to the service's user.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        }
    }
    bool ok = writeAll(fd, bytes, size) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        unlinkat(dir, temp.c_str(), 0);
        close(dir);
        return fail(err);
    }
    fsync(dir);  // makes the rename itself durable
    close(dir);
    return true;
}

}  // namespace tolm

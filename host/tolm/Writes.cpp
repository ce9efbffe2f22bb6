// Writes: appends, and replaces through a temporary file renamed over the
// target; neither leaves a set-ID bit or file capabilities behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FsSupport.h"
#include "RootedFs.h"

namespace tolm {

using namespace fs;

namespace {

// What the kernel does to a file that a user without CAP_FSETID writes, for
// tolmd's writes, which have that right, done before the first byte: no
// set-user-ID or set-group-ID bit (both go, as the issue of privilege is
// the same), and no file capabilities. The kernel itself drops those on
// every write; a tolmd without the right to drop them first (EPERM) leaves
// them to it.
bool dropPrivilege(int fd, const struct stat& st) {
    if ((st.st_mode & kSetId) != 0 && fchmod(fd, st.st_mode & 07777 & ~kSetId) != 0) return false;
    if (fremovexattr(fd, "security.capability") != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EPERM) {
        return false;
    }
    return true;
}

}  // namespace

bool RootedFs::writeTinyFile(const char* path, bool append, const char* bytes, size_t size) {
    return append ? this->append(path, bytes, size) : replace(path, bytes, size);
}

unique_fd RootedFs::openForAppend(const std::string& rel, bool* created) const {
    constexpr int kAppend = O_WRONLY | O_APPEND;
    *created = false;
    struct stat st {};
    // An existing file is typed before it is opened; a missing one is
    // created, which only ever makes a regular file. Another creator between
    // the two gives EEXIST: look again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unique_fd fd = openRegular(rel, kAppend, &st);
        if (fd.ok() || errno != ENOENT) return fd;
        unique_fd made = openBeneath(rel, kAppend | O_CREAT | O_EXCL | kNoWait, 0666);
        *created = made.ok();
        if (made.ok() || errno != EEXIST) return made;
    }
    // Still missing when followed and there for O_EXCL: a dangling symlink,
    // whose target open() creates. Non-blocking, so that a FIFO put there
    // meanwhile cannot hold the open; refused below. Whether it made the
    // target is not told: its directory is not synced.
    unique_fd fd = openBeneath(rel, kAppend | O_CREAT | kNoWait, 0666);
    if (!fd.ok()) return fd;
    if (fstat(fd, &st) != 0) return unique_fd();
    if (!S_ISREG(st.st_mode)) return failFd(EINVAL);
    return fd;
}

namespace {

// Where the bytes of one append went: the last run of them that lies end
// to end in the file (another process may append between two writes).
struct OwnBytes {
    off_t start = 0;
    off_t end = -1;
};

// Writes all of `bytes` at the file's end, noting where they went.
bool appendAll(int fd, const char* bytes, size_t size, OwnBytes* own) {
    while (size != 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const off_t end = lseek(fd, 0, SEEK_CUR);
        if (end < 0) return false;
        if (end - done != own->end) own->start = end - done;
        own->end = end;
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Takes a failed append's bytes back while the file still ends with them;
// otherwise they stay, as another writer's bytes after them must.
void cutBack(int fd, const OwnBytes& own) {
    struct stat now {};
    if (own.end > own.start && fstat(fd, &now) == 0 && now.st_size == own.end &&
        ftruncate(fd, own.start) == 0) {
        fsync(fd);
    }
}

}  // namespace

bool RootedFs::append(const char* path, const char* bytes, size_t size) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    if (endsWithSlash(rel)) return fail(whyNoFileWithSlash(rel));
    bool created = false;
    const unique_fd fd = openForAppend(rel, &created);
    if (!fd.ok()) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    bool ok;
    {
        const std::shared_ptr<std::mutex> file = appendLock(st);
        std::lock_guard<std::mutex> hold(*file);
        OwnBytes own;
        ok = fstat(fd, &st) == 0 && dropPrivilege(fd, st);
        if (ok && !(appendAll(fd, bytes, size, &own) && fsync(fd) == 0)) {
            const int err = errno;
            cutBack(fd, own);
            errno = err;
            ok = false;
        }
    }
    const int err = errno;
    appendUnlock(st);
    if (!ok) return fail(err);
    if (!created) return true;
    // The new file's entry, durable as a replace's is.
    std::string name;
    const unique_fd dir = openParent(path, O_RDONLY, &name);
    return dir.ok() && fsync(dir) == 0;
}

std::shared_ptr<std::mutex> RootedFs::appendLock(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mAppendLock);
    auto& entry = mAppending[{st.st_dev, st.st_ino}];
    if (entry.first == nullptr) entry.first = std::make_shared<std::mutex>();
    ++entry.second;
    return entry.first;
}

void RootedFs::appendUnlock(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mAppendLock);
    auto it = mAppending.find({st.st_dev, st.st_ino});
    if (it != mAppending.end() && --it->second.second == 0) mAppending.erase(it);
}

namespace {

// The permission bits and owner a replacement takes: those of the regular
// file it replaces less the set-ID bits, or 0666 less the umask for a new
// file (one that replaces a symlink or a special file included). EISDIR for
// a directory.
bool replacementMode(int dir, const std::string& name, mode_t mask, struct stat* old,
                     mode_t* mode) {
    *mode = 0666;
    if (fstatat(dir, name.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old->st_mode)) return fail(EISDIR);
        // A symlink, FIFO or socket is replaced by a new file.
        *mode = S_ISREG(old->st_mode) ? old->st_mode & 07777 & ~kSetId : *mode & ~mask;
        return true;
    }
    if (errno != ENOENT) return false;
    *old = {};
    *mode &= ~mask;
    return true;
}

// Gives the replacement the owner and group of the file it replaces. That
// takes privilege, which a root tolmd has. Without it (a tolmd running as
// the app's own user) the replacement stays this user's, as the app's own
// write would leave it: no reason to fail the replace, and with no set-ID
// bit on it nothing is given away.
void keepOwner(int fd, const struct stat& old) {
    const int saved = errno;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) errno = saved;
}

// Writes the replacement's contents, owner and mode, and syncs it. The new
// file has no extended attributes, file capabilities included.
bool fillReplacement(int fd, const struct stat& old, mode_t mode, const char* bytes, size_t size) {
    if (S_ISREG(old.st_mode)) keepOwner(fd, old);
    // The mode comes after the owner: a change of owner would clear set-ID
    // bits, and none are set here.
    return writeAll(fd, bytes, size) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
}

}  // namespace

bool RootedFs::replace(const char* path, const char* bytes, size_t size) {
    std::string name, parentRel;
    const unique_fd dir = openParent(path, O_RDONLY, &name, &parentRel);
    if (!dir.ok()) return false;
    // A name with a slash after it is no file the kernel would write.
    if (name.back() == '/') {
        std::string rel;
        relative(path, &rel);
        return fail(whyNoFileWithSlash(rel));
    }
    struct stat old {};
    mode_t mode = 0;
    if (!replacementMode(dir, name, mUmask, &old, &mode)) return false;
    const std::string temp = temporaryName(name);
    const std::string tempPath =
        mRoot + (mRoot == "/" ? "" : "/") + (parentRel == "." ? "" : parentRel + "/") + temp;
    // Unnamed until it is whole, so a crash while writing leaves nothing.
    unique_fd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    const bool unnamed = fd.ok();
    bool named = false, recorded = false;
    if (!unnamed) {
        recorded = record(temp, tempPath);
        fd.reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        named = fd.ok();
    }
    bool ok = fd.ok() && fillReplacement(fd, old, mode, bytes, size);
    if (ok && unnamed) {
        recorded = record(temp, tempPath);
        ok = linkat(AT_FDCWD, procPath(fd).c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        named = ok;
    }
    if (fd.ok()) ok = close(fd.release()) == 0 && ok;
    ok = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    const int err = errno;
    if (!ok && named) unlinkat(dir, temp.c_str(), 0);
    if (recorded) unrecord(temp);
    if (ok) fsync(dir);  // makes the rename itself durable
    return ok || fail(err);
}
}  // namespace tolm

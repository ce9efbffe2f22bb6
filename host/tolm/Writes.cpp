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

unique_fd RootedFs::openForAppend(const char* path, const std::string& rel, bool* created,
                                  unique_fd* madeIn, std::string* name) const {
    constexpr int kAppend = O_WRONLY | O_APPEND;
    *created = false;
    struct stat st {};
    // An existing file is typed before it is opened; a missing one is
    // created, which only ever makes a regular file. Another creator between
    // the two gives EEXIST: look again. The directory it is made in is
    // kept, for the sync of its new entry (or the removal of a file that
    // the append then fails to write) wherever that directory has gone by
    // then.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unique_fd fd = openRegular(rel, kAppend, &st);
        if (fd.ok() || errno != ENOENT) return fd;
        unique_fd dir = openParent(path, O_RDONLY, name);
        if (!dir.ok()) return dir;
        unique_fd made(openat(dir, name->c_str(), kAppend | O_CREAT | O_EXCL | kNoWait, 0666));
        *created = made.ok();
        if (made.ok()) *madeIn = std::move(dir);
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
    // A file that another append made and took away again, having failed,
    // while this one waited for it is opened (made) anew.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool created = false;
        unique_fd madeIn;
        std::string name;
        const unique_fd fd = openForAppend(path, rel, &created, &madeIn, &name);
        if (!fd.ok()) return false;
        struct stat st {};
        if (fstat(fd, &st) != 0) return false;
        bool gone = false;
        bool ok;
        {
            const std::shared_ptr<std::mutex> file = appendLock(st);
            std::lock_guard<std::mutex> hold(*file);
            ok = appendLocked(fd, created ? madeIn.get() : -1, name, bytes, size, &gone);
        }
        const int err = errno;
        appendUnlock(st);
        if (!gone) return ok || fail(err);
    }
    return fail(ENOENT);
}

bool RootedFs::appendLocked(int fd, int madeIn, const std::string& name, const char* bytes,
                            size_t size, bool* gone) const {
    const bool created = madeIn >= 0;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (st.st_nlink == 0 && !created) {
        *gone = true;
        return false;
    }
    OwnBytes own;
    bool ok = dropPrivilege(fd, st) && appendAll(fd, bytes, size, &own) && fsync(fd) == 0;
    // The new file's entry, durable as a replace's is.
    if (ok && created) ok = fsync(madeIn) == 0;
    if (ok) return true;
    const int err = errno;
    cutBack(fd, own);
    if (created) removeMadeFile(madeIn, name, fd);
    return fail(err);
}

void RootedFs::removeMadeFile(int dir, const std::string& name, int fd) const {
    const int saved = errno;
    struct stat made {}, named{};
    if (fstat(fd, &made) == 0 && made.st_size == 0 &&
        fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == made.st_dev && named.st_ino == made.st_ino &&
        unlinkat(dir, name.c_str(), 0) == 0) {
        fsync(dir);
    }
    errno = saved;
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

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr char kUserPrefix[] = "user.";

// Gives the replacement the owner and group of the file it replaces. That
// takes privilege, which a root tolmd has. Without it (a tolmd running as
// the app's own user) the replacement stays this user's, as the app's own
// write would leave it: no reason to fail the replace, and with no set-ID
// bit on it nothing is given away.
void keepOwner(int fd, const struct stat& old) {
    const int saved = errno;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) errno = saved;
}

// An extended attribute's value, read whole (two tries when it grows
// between asking its size and reading it); false with errno.
bool readAttribute(const std::string& file, const char* name, std::string* value) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t size = getxattr(file.c_str(), name, nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<size_t>(size));
        const ssize_t got = getxattr(file.c_str(), name, value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

// The names of a file's extended attributes, each followed by a NUL.
bool attributeNames(const std::string& file, std::string* names) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t size = listxattr(file.c_str(), nullptr, 0);
        if (size < 0) return errno == ENOTSUP && (names->clear(), true);
        names->resize(static_cast<size_t>(size));
        const ssize_t got = listxattr(file.c_str(), names->data(), names->size());
        if (got >= 0) {
            names->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

// Gives `to` the "user." attributes of the old file `from`, one at a time
// through one buffer: a file may carry thousands of them of up to 64 KiB
// each (on tmpfs or XFS, say), which held all at once would cost tolmd
// hundreds of megabytes for one call.
bool keepUserAttributes(int from, int to) {
    const std::string file = procPath(from);
    std::string names, value;
    if (!attributeNames(file, &names)) return false;
    for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
        const char* attr = names.c_str() + at;
        if (strncmp(attr, kUserPrefix, sizeof kUserPrefix - 1) != 0) continue;
        if (!readAttribute(file, attr, &value)) {
            // Removed meanwhile, or not readable to a tolmd that is not root
            // (a file it may replace but not read): not kept.
            if (errno == ENODATA || errno == EACCES || errno == EPERM) continue;
            return false;
        }
        if (fsetxattr(to, attr, value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

}  // namespace

bool RootedFs::oldFile(int dir, const std::string& name, OldFile* old) const {
    *old = {};
    unique_fd fd(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return errno == ENOENT;
    if (fstat(fd, &old->st) != 0) return false;
    if (S_ISDIR(old->st.st_mode)) return fail(EISDIR);
    // A symlink, FIFO or socket is replaced by a new file.
    old->regular = S_ISREG(old->st.st_mode);
    if (!old->regular) return true;
    const std::string file = procPath(fd);
    if (readAttribute(file, kAccessAcl, &old->acl)) {
        old->hasAcl = true;
    } else if (errno != ENODATA && errno != ENOTSUP) {
        return false;
    }
    old->fd = std::move(fd);
    return true;
}

bool RootedFs::fillReplacement(int dir, int fd, const OldFile& old, const char* bytes,
                               size_t size) const {
    if (!writeAll(fd, bytes, size)) return false;
    if (!old.regular) {
        // As open(O_CREAT) makes a file: the folder's default ACL, which the
        // kernel gave it, or else 0666 less the umask.
        if (fgetxattr(dir, kDefaultAcl, nullptr, 0) < 0) {
            if (errno != ENODATA && errno != ENOTSUP) return false;
            if (fchmod(fd, 0666 & ~mUmask) != 0) return false;
        }
        return fsync(fd) == 0;
    }
    keepOwner(fd, old.st);
    // The ACL before the mode, so that the file never grants more than the
    // old one did, even for a moment (a temporary named from the start can
    // be opened meanwhile, and an open stays open): the old file's own ACL,
    // which sets the permission bits with it (a mask that keeps the group
    // out keeps it out from then on), or none where the folder's default
    // ACL gave the new one its own (whose mask a mode set first would
    // widen). The mode comes after the owner too (a change of owner would
    // clear set-ID bits, and none are set here).
    if (old.hasAcl) {
        if (fsetxattr(fd, kAccessAcl, old.acl.data(), old.acl.size(), 0) != 0) return false;
    } else if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return false;
    }
    if (fchmod(fd, old.st.st_mode & 07777 & ~kSetId) != 0) return false;
    return keepUserAttributes(old.fd, fd) && fsync(fd) == 0;
}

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
    OldFile old;
    if (!oldFile(dir, name, &old)) return false;
    const std::string temp = temporaryName(name);
    const std::string tempPath =
        mRoot + (mRoot == "/" ? "" : "/") + (parentRel == "." ? "" : parentRel + "/") + temp;
    // Made as open(O_CREAT) would make the new file (the folder's default
    // ACL, or the umask), or closed to all but its owner until it has the
    // old file's access. Unnamed until it is whole, so a crash while
    // writing leaves nothing.
    const mode_t made = old.regular ? 0600 : 0666;
    unique_fd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, made));
    const bool unnamed = fd.ok();
    bool named = false, recorded = false;
    // The record is durable before the temporary has its name: a power cut
    // leaves no named temporary that the next start does not remove.
    bool ok = true;
    if (!unnamed) {
        ok = record(temp, tempPath, &recorded);
        if (ok) fd.reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, made));
        named = fd.ok();
    }
    ok = ok && fd.ok() && fillReplacement(dir, fd, old, bytes, size);
    if (ok && unnamed) {
        ok = record(temp, tempPath, &recorded) &&
             linkat(AT_FDCWD, procPath(fd).c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        named = ok;
    }
    if (fd.ok()) ok = close(fd.release()) == 0 && ok;
    const bool renamed = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    // The rename itself durable before the answer.
    ok = renamed && fsync(dir) == 0;
    const int err = errno;
    // A temporary that cannot be removed keeps its record, for the next
    // start to try again.
    const bool left = named && !renamed && unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT;
    if (recorded && !left) unrecord(temp);
    return ok || fail(err);
}

}  // namespace tolm

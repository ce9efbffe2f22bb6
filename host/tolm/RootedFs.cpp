#include "RootedFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

int failFd(int err) {
    errno = err;
    return -1;
}

// Closes a descriptor without disturbing errno.
void closeKeepingErrno(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    close(fd);
    errno = saved;
}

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

constexpr const char kTemporaryMark[] = ".tolm-";
constexpr size_t kSaltDigits = 16;

std::string temporaryName(const std::string& name) {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
        salt = static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(time(nullptr));
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, "%s%016llx", kTemporaryMark,
             static_cast<unsigned long long>(salt));
    // Keep the result within NAME_MAX however long the target's name is.
    const std::string stem = name.size() <= 200 ? name : name.substr(0, 200);
    return "." + stem + suffix;
}

// The process's umask. Reading it means setting it for a moment, which
// would let a file or directory made meanwhile on another thread escape it:
// read once, before serving.
mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The path through which a descriptor can be opened again, to its own inode.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The directories from the root down to the one a walk has reached; ".."
// pops one. All are closed when the walk ends.
class DirStack {
public:
    explicit DirStack(int rootFd) : mFds{dup(rootFd)} {}
    ~DirStack() {
        const int saved = errno;
        for (int fd : mFds) {
            if (fd >= 0) close(fd);
        }
        errno = saved;
    }
    DirStack(const DirStack&) = delete;
    DirStack& operator=(const DirStack&) = delete;

    bool ok() const { return mFds[0] >= 0; }
    int top() const { return mFds.back(); }
    bool atRoot() const { return mFds.size() == 1; }
    void push(int fd) { mFds.push_back(fd); }
    void pop() {
        close(mFds.back());
        mFds.pop_back();
    }
    void popToRoot() {
        while (!atRoot()) pop();
    }

private:
    std::vector<int> mFds;
};

// Opens one component of a walk without following a symlink. A symlink
// gives -1 with *isLink set; any other failure -1 with errno.
int openComponent(int dir, const std::string& name, int flags, mode_t mode, bool* isLink) {
    *isLink = false;
    const int fd = openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    const int openErr = errno;
    struct stat st {};
    if (fd >= 0) {
        // O_PATH | O_NOFOLLOW opens a symlink itself.
        if ((flags & O_PATH) == 0 || fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
        close(fd);
    } else if (openErr != ELOOP && openErr != ENOTDIR) {
        // O_NOFOLLOW on a symlink gives ELOOP, or ENOTDIR with O_DIRECTORY;
        // both also come from things that are no symlink, checked here.
        return -1;
    } else if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return failFd(openErr);
    }
    *isLink = true;
    return -1;
}

// Reads the symlink `name` in the walk's current directory and puts the
// components of its target in front of those still to resolve. An absolute
// target starts again at the root, which only a root of "/" allows.
bool expandSymlink(DirStack* dirs, const std::string& name, bool rootIsSlash,
                   std::vector<std::string>* pending) {
    char target[PATH_MAX];
    const ssize_t len = readlinkat(dirs->top(), name.c_str(), target, sizeof target - 1);
    if (len < 0) return false;
    target[len] = '\0';
    if (target[0] == '/') {
        if (!rootIsSlash) return fail(EACCES);  // an absolute symlink leaves the root
        dirs->popToRoot();
    }
    std::vector<std::string> expansion = components(target);
    if (expansion.empty()) expansion.push_back(".");
    pending->insert(pending->end(), expansion.rbegin(), expansion.rend());
    return true;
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
      mRootParts(components(mRoot.c_str())),
      mUmask(currentUmask()) {}

RootedFs::~RootedFs() {
    close(mRootFd);
    if (mRecordsFd >= 0) close(mRecordsFd);
}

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
    // RESOLVE_BENEATH gives EAGAIN for a path through ".." whenever a rename
    // anywhere on the machine races with the lookup.
    constexpr int kAttempts = 4;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    // Beneath "/" nothing can leave, and absolute symlinks are ordinary.
    if (!mRootParts.empty()) how.resolve |= RESOLVE_BENEATH;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const long fd = syscall(SYS_openat2, mRootFd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN) {
            if (errno == EXDEV) errno = EACCES;
            return -1;
        }
    }
    // Renames keep interrupting the lookup: the walk cannot be interrupted.
    return openByWalk(rel, flags, mode);
}

int RootedFs::openByWalk(const std::string& rel, int flags, mode_t mode) const {
    // As many symlinks as the kernel follows in one resolution.
    constexpr int kMaxSymlinks = 40;
    // The kernel refuses as long a path before resolving any of it.
    if (rel.size() >= PATH_MAX) return failFd(ENAMETOOLONG);
    DirStack dirs(mRootFd);
    if (!dirs.ok()) return -1;
    std::vector<std::string> pending = components(rel.c_str());
    std::reverse(pending.begin(), pending.end());  // next component at the back
    int symlinks = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part == "..") {
            if (dirs.atRoot()) return failFd(EACCES);  // popping the root is leaving it
            dirs.pop();
            if (last) pending.push_back(".");  // open the directory itself
            continue;
        }
        // Every step refuses to follow a symlink by itself; a symlink is
        // opened as such and expanded.
        const int stepFlags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
        bool isLink = false;
        const int fd = openComponent(dirs.top(), part, stepFlags, mode, &isLink);
        if (isLink) {
            if (++symlinks > kMaxSymlinks) return failFd(ELOOP);
            if (!expandSymlink(&dirs, part, mRootParts.empty(), &pending)) return -1;
            continue;
        }
        if (fd < 0 || last) return fd;
        dirs.push(fd);
    }
    // An empty path names the root.
    return openat(dirs.top(), ".", flags | O_CLOEXEC, mode);
}

int RootedFs::openRegular(const std::string& rel, int flags) const {
    const int pathFd = openBeneath(rel, O_PATH);
    if (pathFd < 0) return -1;
    struct stat st {};
    if (fstat(pathFd, &st) != 0) {
        closeKeepingErrno(pathFd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(pathFd);
        return failFd(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    const int fd = ::open(procPath(pathFd).c_str(), flags | O_NOCTTY | O_CLOEXEC);
    closeKeepingErrno(pathFd);
    return fd;
}

int RootedFs::openForAppend(const std::string& rel) const {
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOCTTY;
    // An existing file is typed before it is opened; a missing one is
    // created, which only ever makes a regular file. Another creator between
    // the two gives EEXIST: look again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = openRegular(rel, kAppend);
        if (fd >= 0 || errno != ENOENT) return fd;
        const int created = openBeneath(rel, kAppend | O_CREAT | O_EXCL, 0666);
        if (created >= 0 || errno != EEXIST) return created;
    }
    // Still missing when followed and there for O_EXCL: a dangling symlink,
    // whose target open() creates. Non-blocking, so that a FIFO put there
    // meanwhile cannot hold the open; refused below.
    const int fd = openBeneath(rel, kAppend | O_CREAT | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        return failFd(err);
    }
    return fd;
}

bool RootedFs::isRootOrAbove(const std::string& rel) const {
    const int fd = openBeneath(rel, O_PATH | O_DIRECTORY);
    if (fd < 0) return errno == EACCES;
    struct stat here {
    }, root{};
    const bool same = fstat(fd, &here) == 0 && fstat(mRootFd, &root) == 0 &&
                      here.st_dev == root.st_dev && here.st_ino == root.st_ino;
    close(fd);
    return same;
}

int RootedFs::openParent(const char* path, int flags, std::string* name,
                         std::string* parentRel) const {
    std::string rel;
    if (!relative(path, &rel)) return -1;
    const size_t slash = rel.rfind('/');
    *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    // The root's own entry lies outside the root, as does the entry of
    // anything above it. Beneath the root, "x/.." keeps the answers the
    // system calls give it.
    if (rel == "." || (*name == ".." && isRootOrAbove(rel))) return failFd(EACCES);
    if (parentRel != nullptr) *parentRel = parent;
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

bool RootedFs::isTemporaryName(const char* name) {
    const size_t len = strlen(name);
    const size_t markLen = sizeof kTemporaryMark - 1;
    if (name[0] != '.' || len < 2 + markLen + kSaltDigits) return false;
    const char* salt = name + len - kSaltDigits;
    if (memcmp(salt - markLen, kTemporaryMark, markLen) != 0) return false;
    for (size_t i = 0; i < kSaltDigits; ++i) {
        if (!isdigit(static_cast<unsigned char>(salt[i])) && (salt[i] < 'a' || salt[i] > 'f')) {
            return false;
        }
    }
    return true;
}

bool RootedFs::lsDir(const char* path, std::vector<std::vector<char>>* names, size_t budget) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    const int fd = openBeneath(rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        closeKeepingErrno(fd);
        return false;
    }
    size_t spent = 0;
    std::vector<std::vector<char>> found;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const char* n = entry->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || isTemporaryName(n)) continue;
        const size_t len = strlen(n);
        spent += len + 1;
        if (spent > budget) {
            errno = EMSGSIZE;
            break;
        }
        found.emplace_back(n, n + len + 1);
    }
    const int err = errno;
    closedir(dir);
    if (err != 0) return fail(err);
    *names = std::move(found);
    return true;
}

namespace {

// Reads until `size` bytes are in or the file ends; false with errno on a
// failed read.
bool readUpTo(int fd, unsigned char* into, size_t size, size_t* have) {
    *have = 0;
    while (*have < size) {
        const ssize_t got = read(fd, into + *have, size - *have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        *have += static_cast<size_t>(got);
    }
    return true;
}

// The whole contents in a vector, for the callers that want one.
class VectorSink final : public RootedFs::Sink {
public:
    explicit VectorSink(std::vector<unsigned char>* bytes) : mBytes(bytes) {}
    unsigned char* room(size_t size) override {
        mBytes->resize(size);
        return mBytes->data();
    }
    void took(size_t size) override { mBytes->resize(size); }
    void take(std::vector<unsigned char>&& bytes) override { *mBytes = std::move(bytes); }

private:
    std::vector<unsigned char>* const mBytes;
};

}  // namespace

bool RootedFs::readTinyFile(const char* path, std::vector<unsigned char>* bytes, size_t budget) {
    std::vector<unsigned char> contents;
    VectorSink sink(&contents);
    if (!readTinyFileInto(path, budget, &sink)) return false;
    *bytes = std::move(contents);
    return true;
}

bool RootedFs::readTinyFileInto(const char* path, size_t budget, Sink* sink) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    const int fd = openRegular(rel, O_RDONLY);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return false;
    }
    // The size it reports is usually all the room the contents need; one
    // byte more, read apart, tells whether it has grown meanwhile. (Room for
    // that byte too would not fit a file of the largest size.)
    std::vector<unsigned char> contents;
    size_t have = 0;
    const auto reported = static_cast<uint64_t>(st.st_size);
    if (reported > 0 && reported <= budget) {
        const size_t size = static_cast<size_t>(reported);
        unsigned char* room = sink->room(size);
        if (room == nullptr) {
            close(fd);
            return fail(EMSGSIZE);
        }
        unsigned char more = 0;
        size_t extra = 0;
        if (!readUpTo(fd, room, size, &have) || (have == size && !readUpTo(fd, &more, 1, &extra))) {
            closeKeepingErrno(fd);
            return false;
        }
        if (extra == 0) {
            close(fd);
            sink->took(have);
            return true;
        }
        // It grew while being read: on to its end, with what the room holds.
        contents.assign(room, room + have);
        contents.push_back(more);
        ++have;
    }
    // Files under /proc and /sys report no size: read to the end, stopping
    // one byte past the budget.
    for (;;) {
        if (contents.size() == have) {
            contents.resize(std::min(budget + 1, std::max<size_t>(4096, have * 2)));
            if (contents.size() == have) break;  // already past the budget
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
    if (have > budget) return fail(EMSGSIZE);
    contents.resize(have);
    sink->take(std::move(contents));
    return true;
}

bool RootedFs::writeTinyFile(const char* path, bool append, const char* bytes, size_t size) {
    return append ? this->append(path, bytes, size) : replace(path, bytes, size);
}

bool RootedFs::append(const char* path, const char* bytes, size_t size) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    const int fd = openForAppend(rel);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd);
        return false;
    }
    // The length is taken, and a failed write cut back to it, under the
    // lock, so no other append can land in between.
    bool ok;
    {
        const std::shared_ptr<std::mutex> file = appendLock(st);
        std::lock_guard<std::mutex> hold(*file);
        ok = fstat(fd, &st) == 0;
        if (ok && !(writeAll(fd, bytes, size) && fsync(fd) == 0)) {
            const int err = errno;
            if (ftruncate(fd, st.st_size) == 0) fsync(fd);
            errno = err;
            ok = false;
        }
    }
    appendUnlock(st);
    const int err = errno;
    if (close(fd) != 0 && ok) return false;
    return ok || fail(err);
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
// file it replaces, or 0666 less the umask for a new file (one that replaces
// a symlink or a special file included). EISDIR for a
// directory.
bool replacementMode(int dir, const std::string& name, mode_t mask, struct stat* old,
                     mode_t* mode) {
    *mode = 0666;
    if (fstatat(dir, name.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old->st_mode)) return fail(EISDIR);
        // A symlink, FIFO or socket is replaced by a new file.
        *mode = S_ISREG(old->st_mode) ? old->st_mode & 07777 : *mode & ~mask;
        return true;
    }
    if (errno != ENOENT) return false;
    *old = {};
    *mode &= ~mask;
    return true;
}

// Writes the replacement's contents, owner and mode, and syncs it.
bool fillReplacement(int fd, const struct stat& old, mode_t mode, const char* bytes, size_t size) {
    if (S_ISREG(old.st_mode)) {
        // Keep the owner as it was; only a privileged service can, and a
        // failure here leaves the file to the service's user.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        }
    }
    return writeAll(fd, bytes, size) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
}

}  // namespace

bool RootedFs::replace(const char* path, const char* bytes, size_t size) {
    std::string name, parentRel;
    const int dir = openParent(path, O_RDONLY, &name, &parentRel);
    if (dir < 0) return false;
    struct stat old {};
    mode_t mode = 0;
    if (!replacementMode(dir, name, mUmask, &old, &mode)) {
        closeKeepingErrno(dir);
        return false;
    }
    const std::string temp = temporaryName(name);
    const std::string tempPath =
        mRoot + (mRoot == "/" ? "" : "/") + (parentRel == "." ? "" : parentRel + "/") + temp;
    // Unnamed until it is whole, so a crash while writing leaves nothing.
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    bool named = false, recorded = false;
    if (!unnamed) {
        recorded = record(temp, tempPath);
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        named = fd >= 0;
    }
    bool ok = fd >= 0 && fillReplacement(fd, old, mode, bytes, size);
    if (ok && unnamed) {
        recorded = record(temp, tempPath);
        ok = linkat(AT_FDCWD, procPath(fd).c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        named = ok;
    }
    if (fd >= 0) ok = close(fd) == 0 && ok;
    ok = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    const int err = errno;
    if (!ok && named) unlinkat(dir, temp.c_str(), 0);
    if (recorded) unrecord(temp);
    if (ok) fsync(dir);  // makes the rename itself durable
    close(dir);
    return ok || fail(err);
}

int RootedFs::keepTemporaryRecords(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        *error = dir + ": not a directory of this user closed to others";
        close(fd);
        return -1;
    }
    DIR* records = fd >= 0 ? fdopendir(dup(fd)) : nullptr;
    if (records == nullptr) {
        *error = dir + ": " + strerror(errno);
        closeKeepingErrno(fd);
        return -1;
    }
    int removed = 0;
    while (const dirent* entry = readdir(records)) {
        if (entry->d_name[0] == '.') continue;
        // A record holds the temporary file's absolute path.
        char path[PATH_MAX + 1];
        const int recordFd = openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const ssize_t len = recordFd >= 0 ? read(recordFd, path, PATH_MAX) : -1;
        if (recordFd >= 0) close(recordFd);
        if (len > 0) {
            path[len] = '\0';
            if (removeRecordedTemporary(path)) ++removed;
        }
        unlinkat(fd, entry->d_name, 0);
    }
    closedir(records);
    if (mRecordsFd >= 0) close(mRecordsFd);
    mRecordsFd = fd;
    return removed;
}

bool RootedFs::removeRecordedTemporary(const std::string& path) {
    // Only ever a regular file of the temporaries' form beneath the root;
    // anything else a record might name stays.
    std::string name;
    const int dir = openParent(path.c_str(), O_PATH, &name);
    if (dir < 0) return false;
    struct stat st {};
    const bool ok = isTemporaryName(name.c_str()) &&
                    fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode) && unlinkat(dir, name.c_str(), 0) == 0;
    close(dir);
    return ok;
}

bool RootedFs::record(const std::string& tempName, const std::string& path) const {
    // At best: a replace goes on without its record (a full disk where the
    // records are, say), at the price of a leftover a crash could leave.
    if (mRecordsFd < 0) return false;
    const int saved = errno;
    const std::string key = tempName.substr(tempName.size() - kSaltDigits);
    const int fd = openat(mRecordsFd, key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        errno = saved;
        return false;
    }
    bool ok = writeAll(fd, path.data(), path.size());
    ok = close(fd) == 0 && ok;
    if (!ok) unrecord(tempName);
    errno = saved;
    return ok;
}

void RootedFs::unrecord(const std::string& tempName) const {
    if (mRecordsFd < 0) return;
    const int saved = errno;
    unlinkat(mRecordsFd, tempName.substr(tempName.size() - kSaltDigits).c_str(), 0);
    errno = saved;
}

}  // namespace tolm

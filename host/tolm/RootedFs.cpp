#include "RootedFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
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

using android::base::unique_fd;

namespace {

// The components of a path as a lookup takes them: empty ones (from "//")
// left out, "." kept, and a trailing slash taken as a final "." (which asks
// for a directory as the slash does, following a final symlink).
std::vector<std::string> components(const char* path) {
    std::vector<std::string> parts;
    const char* at = path;
    while (*at != '\0') {
        while (*at == '/') ++at;
        const char* end = at;
        while (*end != '\0' && *end != '/') ++end;
        if (end != at) parts.emplace_back(at, end);
        if (*end == '/' && !parts.empty() && end[strspn(end, "/")] == '\0') parts.emplace_back(".");
        at = end;
    }
    return parts;
}

bool fail(int err) {
    errno = err;
    return false;
}

unique_fd failFd(int err) {
    errno = err;
    return unique_fd();
}

bool endsWithSlash(const std::string& rel) { return rel.size() > 1 && rel.back() == '/'; }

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

// Every open of a file's data: never waits for another process (a lease
// break gives EWOULDBLOCK, a FIFO does not wait for its other end), never
// makes a terminal ours.
constexpr int kNoWait = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The set-ID bits, which a write by a user without CAP_FSETID clears.
constexpr mode_t kSetId = S_ISUID | S_ISGID;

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

// The directories from the root down to the one a walk has reached; ".."
// pops one. All are closed when the walk ends.
class DirStack {
public:
    explicit DirStack(int rootFd) { mFds.emplace_back(dup(rootFd)); }

    bool ok() const { return mFds[0].ok(); }
    int top() const { return mFds.back().get(); }
    bool atRoot() const { return mFds.size() == 1; }
    void push(unique_fd fd) { mFds.push_back(std::move(fd)); }
    void pop() { mFds.pop_back(); }
    void popToRoot() { mFds.resize(1); }

private:
    std::vector<unique_fd> mFds;
};

// Opens one component of a walk without following a symlink. A symlink
// gives no descriptor with *isLink set; any other failure none with errno.
unique_fd openComponent(int dir, const std::string& name, int flags, mode_t mode, bool* isLink) {
    *isLink = false;
    unique_fd fd(openat(dir, name.c_str(), flags | O_CLOEXEC, mode));
    const int openErr = errno;
    struct stat st {};
    if (fd.ok()) {
        // O_PATH | O_NOFOLLOW opens a symlink itself.
        if ((flags & O_PATH) == 0 || fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
    } else if (openErr != ELOOP && openErr != ENOTDIR) {
        // O_NOFOLLOW on a symlink gives ELOOP, or ENOTDIR with O_DIRECTORY;
        // both also come from things that are no symlink, checked here.
        return fd;
    } else if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return failFd(openErr);
    }
    *isLink = true;
    return unique_fd();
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
    unique_fd fd(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) {
        *error = canonical + ": " + strerror(errno);
        return nullptr;
    }
    if (confinement == Confinement::kAuto) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        const unique_fd probe(static_cast<int>(syscall(SYS_openat2, fd.get(), ".", &how, sizeof how)));
        confinement = probe.ok() ? Confinement::kKernel : Confinement::kWalk;
    }
    return std::unique_ptr<RootedFs>(new RootedFs(std::move(canonical), std::move(fd), confinement));
}

RootedFs::RootedFs(std::string root, unique_fd rootFd, Confinement confinement)
    : mRoot(std::move(root)),
      mRootFd(std::move(rootFd)),
      mConfinement(confinement),
      mRootParts(components(mRoot.c_str())),
      mUmask(currentUmask()) {}

RootedFs::~RootedFs() = default;

bool RootedFs::relative(const char* path, std::string* rel) const {
    // No file has an empty name: the system calls give ENOENT.
    if (path[0] == '\0') return fail(ENOENT);
    if (path[0] != '/') return fail(EINVAL);
    // The root's own names in front, matched one by one ("." and empty
    // names between them change nothing); what follows goes to the lookup
    // as it is.
    const char* at = path;
    for (const std::string& part : mRootParts) {
        for (;;) {
            at += strspn(at, "/");
            if (at[0] != '.' || (at[1] != '/' && at[1] != '\0')) break;
            ++at;
        }
        const size_t len = strcspn(at, "/");
        if (len != part.size() || memcmp(at, part.data(), len) != 0) return fail(EACCES);
        at += len;
    }
    at += strspn(at, "/");
    *rel = *at == '\0' ? "." : at;
    // The kernel refuses as long a path before resolving any of it.
    if (rel->size() >= PATH_MAX) return fail(ENAMETOOLONG);
    return true;
}

unique_fd RootedFs::openBeneath(const std::string& rel, int flags, mode_t mode) const {
    return mConfinement == Confinement::kWalk ? openByWalk(rel, flags, mode)
                                              : openByKernel(rel, flags, mode);
}

unique_fd RootedFs::openByKernel(const std::string& rel, int flags, mode_t mode) const {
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
        unique_fd fd(static_cast<int>(syscall(SYS_openat2, mRootFd.get(), rel.c_str(), &how, sizeof how)));
        if (fd.ok()) return fd;
        if (errno != EAGAIN) return failFd(errno == EXDEV ? EACCES : errno);
    }
    // Renames keep interrupting the lookup: the walk cannot be interrupted.
    return openByWalk(rel, flags, mode);
}

unique_fd RootedFs::openByWalk(const std::string& rel, int flags, mode_t mode) const {
    // As many symlinks as the kernel follows in one resolution.
    constexpr int kMaxSymlinks = 40;
    if (rel.size() >= PATH_MAX) return failFd(ENAMETOOLONG);
    DirStack dirs(mRootFd);
    if (!dirs.ok()) return unique_fd();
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
        if (part == "." && !last) continue;  // every directory on the way is one
        // Every step refuses to follow a symlink by itself; a symlink is
        // opened as such and expanded.
        const int stepFlags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
        bool isLink = false;
        unique_fd fd = openComponent(dirs.top(), part, stepFlags, mode, &isLink);
        if (isLink) {
            if (++symlinks > kMaxSymlinks) return failFd(ELOOP);
            if (!expandSymlink(&dirs, part, mRootParts.empty(), &pending)) return unique_fd();
            continue;
        }
        if (!fd.ok() || last) return fd;
        dirs.push(std::move(fd));
    }
    // An empty path names the root.
    return unique_fd(openat(dirs.top(), ".", flags | O_CLOEXEC, mode));
}

unique_fd RootedFs::openRegular(const std::string& rel, int flags, struct stat* st) const {
    const unique_fd pathFd = openBeneath(rel, O_PATH);
    if (!pathFd.ok()) return unique_fd();
    if (fstat(pathFd, st) != 0) return unique_fd();
    if (!S_ISREG(st->st_mode)) return failFd(S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    return unique_fd(::open(procPath(pathFd).c_str(), flags | kNoWait));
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

bool RootedFs::isRootOrAbove(const std::string& rel) const {
    const unique_fd fd = openBeneath(rel, O_PATH | O_DIRECTORY);
    if (!fd.ok()) return errno == EACCES;
    struct stat here {
    }, root{};
    return fstat(fd, &here) == 0 && fstat(mRootFd, &root) == 0 && here.st_dev == root.st_dev &&
           here.st_ino == root.st_ino;
}

unique_fd RootedFs::openParent(const char* path, int flags, std::string* name,
                               std::string* parentRel) const {
    std::string rel;
    if (!relative(path, &rel)) return unique_fd();
    // The last component with its trailing slashes, which the system calls
    // on it answer for themselves; the directory before it.
    size_t end = rel.size();
    while (end > 1 && rel[end - 1] == '/') --end;
    const size_t slash = rel.rfind('/', end - 1);
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string last = rel.substr(nameAt, end - nameAt);
    *name = end == rel.size() ? last : last + "/";
    std::string parent = ".";
    if (slash != std::string::npos) {
        size_t parentEnd = slash;
        while (parentEnd > 0 && rel[parentEnd - 1] == '/') --parentEnd;
        parent = rel.substr(0, parentEnd);
    }
    // The root's own entry lies outside the root, as does the entry of
    // anything above it. Beneath the root, "x/." and "x/.." keep the answers
    // the system calls give them.
    if ((last == "." || last == "..") && isRootOrAbove(rel.substr(0, end))) return failFd(EACCES);
    if (parentRel != nullptr) *parentRel = parent;
    return openBeneath(parent, flags | O_DIRECTORY);
}

int RootedFs::whyNoFileWithSlash(const std::string& rel) const {
    // An open that may create refuses a final slash outright, whatever the
    // name is (EISDIR), once the directory before it is found.
    std::string body = rel;
    while (body.size() > 1 && body.back() == '/') body.pop_back();
    const size_t slash = body.rfind('/');
    const unique_fd parent =
        openBeneath(slash == std::string::npos ? "." : body.substr(0, slash + 1), O_PATH | O_DIRECTORY);
    return parent.ok() ? EISDIR : errno;
}

bool RootedFs::query(const char* path, bool* answer, mode_t type) {
    std::string rel;
    if (!relative(path, &rel)) {
        if (errno != ENOENT) return false;
        *answer = false;  // an empty path, which names nothing
        return true;
    }
    const unique_fd fd = openBeneath(rel, O_PATH);
    if (!fd.ok()) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        *answer = false;
        return true;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    *answer = type == 0 || (st.st_mode & S_IFMT) == type;
    return true;
}

bool RootedFs::exists(const char* path, bool* answer) { return query(path, answer, 0); }
bool RootedFs::isFile(const char* path, bool* answer) { return query(path, answer, S_IFREG); }
bool RootedFs::isDir(const char* path, bool* answer) { return query(path, answer, S_IFDIR); }

bool RootedFs::remove(const char* path) {
    std::string name;
    const unique_fd dir = openParent(path, O_PATH, &name);
    if (!dir.ok()) return false;
    if (unlinkat(dir, name.c_str(), 0) == 0) return true;
    return errno == EISDIR && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RootedFs::mkdir(const char* path) {
    std::string name;
    const unique_fd dir = openParent(path, O_PATH, &name);
    return dir.ok() && mkdirat(dir, name.c_str(), 0777) == 0;
}

bool RootedFs::move(const char* oldPath, const char* newPath) {
    std::string oldName, newName;
    const unique_fd oldDir = openParent(oldPath, O_PATH, &oldName);
    if (!oldDir.ok()) return false;
    const unique_fd newDir = openParent(newPath, O_PATH, &newName);
    return newDir.ok() && renameat(oldDir, oldName.c_str(), newDir, newName.c_str()) == 0;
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

bool RootedFs::lsDirInto(const char* path, size_t budget, NameSink* sink) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    unique_fd fd = openBeneath(rel, O_RDONLY | O_DIRECTORY);
    if (!fd.ok()) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd.get()), closedir);
    if (dir == nullptr) return false;
    [[maybe_unused]] const int owned = fd.release();  // by the stream now
    size_t spent = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) break;
        const char* n = entry->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || isTemporaryName(n)) continue;
        const size_t size = strlen(n) + 1;
        spent += size;
        if (spent > budget) return fail(EMSGSIZE);
        sink->name(n, size);
    }
    return errno == 0;
}

namespace {

// The names in vectors, for the callers that want them so.
class VectorNames final : public RootedFs::NameSink {
public:
    void name(const char* bytes, size_t size) override { names.emplace_back(bytes, bytes + size); }
    std::vector<std::vector<char>> names;
};

}  // namespace

bool RootedFs::lsDir(const char* path, std::vector<std::vector<char>>* names, size_t budget) {
    VectorNames found;
    if (!lsDirInto(path, budget, &found)) return false;
    *names = std::move(found.names);
    return true;
}

namespace {

// The whole contents in a vector, for the callers that want one.
class VectorSink final : public RootedFs::FileSink {
public:
    explicit VectorSink(std::vector<unsigned char>* bytes) : mBytes(bytes) {}
    uint8_t* room(size_t size) override {
        mBytes->resize(size);
        return mBytes->data();
    }
    void took(size_t size) override { mBytes->resize(size); }
    void take(std::vector<unsigned char>&& bytes) override { *mBytes = std::move(bytes); }

private:
    std::vector<unsigned char>* const mBytes;
};

// Reads a file of `size` bytes, as it reported, straight into the sink's
// room, and one byte more into a byte of its own in the same readv(): that
// byte tells whether the file has grown meanwhile. (Room for it in the sink
// would not fit a file of the largest size.) A read that stops short of it
// is the file's end, as the kernel reads a regular file to the end of what
// is asked unless the file ends first. (One that stops short of the room
// too reads on, as the file may have shrunk.) Done when that byte is not
// there; otherwise *grown holds what was read, for the rest to follow.
bool readIntoRoom(int fd, size_t size, RootedFs::FileSink* sink, bool* done,
                  std::vector<unsigned char>* grown) {
    *done = false;
    unsigned char* room = sink->room(size);
    if (room == nullptr) return fail(EMSGSIZE);
    size_t have = 0;
    unsigned char more = 0;
    bool extra = false;
    for (;;) {
        iovec into[2] = {{room + have, size - have}, {&more, 1}};
        const ssize_t got = readv(fd, into, 2);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const size_t wanted = size - have;
        if (static_cast<size_t>(got) > wanted) {
            have = size;
            extra = true;
            break;
        }
        have += static_cast<size_t>(got);
        // Short of the room too: shrunk, or cut short; read on to the end.
        if (got == 0 || have == size) break;
    }
    if (!extra) {
        sink->took(have);
        *done = true;
        return true;
    }
    grown->assign(room, room + have);
    grown->push_back(more);
    return true;
}

// Reads on to the file's end after the bytes already in `contents`,
// stopping one byte past the budget: for files that report no size (under
// /proc and /sys), or more than the budget, or that grew while read.
bool readToEnd(int fd, size_t budget, std::vector<unsigned char>* contents) {
    size_t have = contents->size();
    for (;;) {
        if (contents->size() == have) {
            contents->resize(std::min(budget + 1, std::max<size_t>(4096, have * 2)));
            if (contents->size() == have) break;  // already past the budget
        }
        const ssize_t got = read(fd, contents->data() + have, contents->size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    if (have > budget) return fail(EMSGSIZE);
    contents->resize(have);
    return true;
}

}  // namespace

bool RootedFs::readTinyFile(const char* path, std::vector<unsigned char>* bytes, size_t budget) {
    std::vector<unsigned char> contents;
    VectorSink sink(&contents);
    if (!readTinyFileInto(path, budget, &sink)) return false;
    *bytes = std::move(contents);
    return true;
}

bool RootedFs::readTinyFileInto(const char* path, size_t budget, FileSink* sink) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    struct stat st {};
    const unique_fd fd = openRegular(rel, O_RDONLY, &st);
    if (!fd.ok()) return false;
    std::vector<unsigned char> contents;
    const auto reported = static_cast<uint64_t>(st.st_size);
    if (reported > 0 && reported <= budget) {
        bool done = false;
        if (!readIntoRoom(fd, static_cast<size_t>(reported), sink, &done, &contents)) return false;
        if (done) return true;
    }
    if (!readToEnd(fd, budget, &contents)) return false;
    sink->take(std::move(contents));
    return true;
}

bool RootedFs::writeTinyFile(const char* path, bool append, const char* bytes, size_t size) {
    return append ? this->append(path, bytes, size) : replace(path, bytes, size);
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

int RootedFs::keepTemporaryRecords(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.ok() && fstat(fd, &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        *error = dir + ": not a directory of this user closed to others";
        return -1;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> records(fd.ok() ? fdopendir(dup(fd)) : nullptr,
                                                      closedir);
    if (records == nullptr) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    int removed = 0;
    while (const dirent* entry = readdir(records.get())) {
        if (entry->d_name[0] == '.') continue;
        // A record holds the temporary file's absolute path.
        char path[PATH_MAX + 1];
        const unique_fd recordFd(openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | kNoWait));
        const ssize_t len = recordFd.ok() ? read(recordFd, path, PATH_MAX) : -1;
        if (len > 0) {
            path[len] = '\0';
            if (removeRecordedTemporary(path)) ++removed;
        }
        unlinkat(fd, entry->d_name, 0);
    }
    mRecordsFd = std::move(fd);
    return removed;
}

bool RootedFs::removeRecordedTemporary(const std::string& path) {
    // Only ever a regular file of the temporaries' form beneath the root;
    // anything else a record might name stays.
    std::string name;
    const unique_fd dir = openParent(path.c_str(), O_PATH, &name);
    if (!dir.ok()) return false;
    struct stat st {};
    return isTemporaryName(name.c_str()) &&
           fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           unlinkat(dir, name.c_str(), 0) == 0;
}

bool RootedFs::record(const std::string& tempName, const std::string& path) const {
    // At best: a replace goes on without its record (a full disk where the
    // records are, say), at the price of a leftover a crash could leave.
    if (!mRecordsFd.ok()) return false;
    const int saved = errno;
    const std::string key = tempName.substr(tempName.size() - kSaltDigits);
    unique_fd fd(openat(mRecordsFd, key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.ok()) {
        errno = saved;
        return false;
    }
    bool ok = writeAll(fd, path.data(), path.size());
    ok = close(fd.release()) == 0 && ok;
    if (!ok) unrecord(tempName);
    errno = saved;
    return ok;
}

void RootedFs::unrecord(const std::string& tempName) const {
    if (!mRecordsFd.ok()) return;
    const int saved = errno;
    unlinkat(mRecordsFd, tempName.substr(tempName.size() - kSaltDigits).c_str(), 0);
    errno = saved;
}

}  // namespace tolm

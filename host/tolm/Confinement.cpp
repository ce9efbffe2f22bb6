// Confinement: every path is opened beneath the root, by the kernel
// (openat2() with RESOLVE_BENEATH) or by a walk of one component at a time.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "FsSupport.h"
#include "RootedFs.h"

namespace tolm {

using namespace fs;

namespace fs {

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

}  // namespace fs

namespace {

// The process's umask. Reading it means setting it for a moment, which
// would let a file or directory made meanwhile on another thread escape it:
// read once, before serving.
mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Where a walk has got to: the directory it is in, as one descriptor (none
// of its own at the root, whose descriptor the walk borrows), and the device
// and inode of each directory on the way down, without a descriptor. A walk
// so holds two descriptors at most (this one and the next component's),
// however deep the path or long its chain of symlinks: one call of one app
// can never use up the descriptors another app's calls need.
//
// ".." opens the parent of the directory reached and takes it only when it
// is the very directory the walk came through (the same device and inode):
// a directory moved meanwhile leaves the path naming nothing (ENOENT), and
// the root is never left through it, as the root's level is the root's own
// descriptor, never a "..".
class WalkPlace {
public:
    explicit WalkPlace(int rootFd) : mRootFd(rootFd) { mLevels.push_back({}); }

    int dir() const { return mHere.ok() ? mHere.get() : mRootFd; }
    bool atRoot() const { return mLevels.size() == 1; }

    // Goes down into the directory `fd`, a component just opened.
    bool enter(unique_fd fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return false;
        mLevels.push_back({st.st_dev, st.st_ino});
        mHere = std::move(fd);
        return true;
    }

    // Goes up one level; never called at the root.
    bool up() {
        mLevels.pop_back();
        if (atRoot()) {
            mHere.reset();
            return true;
        }
        unique_fd parent(openat(dir(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!parent.ok() || fstat(parent, &st) != 0) return false;
        if (st.st_dev != mLevels.back().first || st.st_ino != mLevels.back().second) {
            return fail(ENOENT);  // moved while the path was being resolved
        }
        mHere = std::move(parent);
        return true;
    }

    void toRoot() {
        mLevels.resize(1);
        mHere.reset();
    }

private:
    const int mRootFd;
    unique_fd mHere;
    std::vector<std::pair<dev_t, ino_t>> mLevels;  // the root's first, unused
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
bool expandSymlink(WalkPlace* place, const std::string& name, bool rootIsSlash,
                   std::vector<std::string>* pending) {
    char target[PATH_MAX];
    const ssize_t len = readlinkat(place->dir(), name.c_str(), target, sizeof target - 1);
    if (len < 0) return false;
    target[len] = '\0';
    if (target[0] == '/') {
        if (!rootIsSlash) return fail(EACCES);  // an absolute symlink leaves the root
        place->toRoot();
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
    WalkPlace place(mRootFd);
    std::vector<std::string> pending = components(rel.c_str());
    std::reverse(pending.begin(), pending.end());  // next component at the back
    int symlinks = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part == "..") {
            if (place.atRoot()) return failFd(EACCES);  // going up from the root is leaving it
            if (!place.up()) return unique_fd();
            if (last) pending.push_back(".");  // open the directory itself
            continue;
        }
        if (part == "." && !last) continue;  // every directory on the way is one
        // Every step refuses to follow a symlink by itself; a symlink is
        // opened as such and expanded.
        const int stepFlags = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW);
        bool isLink = false;
        unique_fd fd = openComponent(place.dir(), part, stepFlags, mode, &isLink);
        if (isLink) {
            if (++symlinks > kMaxSymlinks) return failFd(ELOOP);
            if (!expandSymlink(&place, part, mRootParts.empty(), &pending)) return unique_fd();
            continue;
        }
        if (!fd.ok() || last) return fd;
        if (!place.enter(std::move(fd))) return unique_fd();
    }
    // An empty path names the root.
    return unique_fd(openat(place.dir(), ".", flags | O_CLOEXEC, mode));
}

unique_fd RootedFs::openRegular(const std::string& rel, int flags, struct stat* st) const {
    const unique_fd pathFd = openBeneath(rel, O_PATH);
    if (!pathFd.ok()) return unique_fd();
    if (fstat(pathFd, st) != 0) return unique_fd();
    if (!S_ISREG(st->st_mode)) return failFd(S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    return unique_fd(::open(procPath(pathFd).c_str(), flags | kNoWait));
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

}  // namespace tolm

/*
 * Finds, checks and uses the directory in which services publish their sockets by name.
 * openForService() and openForClient() pick or take a path, have openChecked() vet it, and wrap
 * the open descriptor and the directory's owner in a Dir. From then on a Dir works relative to
 * that descriptor and keeps the path for messages only. The owner recorded at opening decides both
 * the mode of new sockets and whose answer connect() accepts. Failures come back as an empty
 * result, with a text for the log where there is something to tell.
 */
#include "Registry.h"

#include <android/log.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace android {
namespace regdir {

using android::base::unique_fd;

namespace {

constexpr const char* kTag = "hostbinder";
// Bounds the memory that complainOnce() can use: after 64 different messages, new ones are dropped
// silently.
constexpr size_t kMaxComplaints = 64;

std::string perUserRegistry() { return "/tmp/tolm-binder-" + std::to_string(geteuid()); }

// "uid 1001 (tolm-other)", or "uid 1001" for a uid without a name.
std::string describeUid(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // An unknown uid also returns 0, but with found left null. An entry too large for buf is an
    // error, and then the number alone has to do.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

// Opens `path` as a directory, not through a symbolic link, and checks on
// the descriptor that it is owned by this user (or by root, when
// `rootTrusted`) and closed to writers other than its owner. Returns the
// descriptor, or none with *why set (left empty when the path does not
// exist).
unique_fd openChecked(const std::string& path, bool rootTrusted, struct stat* st,
                      std::string* why) {
    why->clear();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        // Saved first, because the lstat() below can overwrite errno.
        const int err = errno;
        struct stat link {};
        if (err == ENOENT) return fd;
        // Asked before ENOTDIR is looked at, since opening a link with O_DIRECTORY can fail with
        // that same error and the message should name the link.
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            *why = "refusing registry " + path + ", owned by " + describeUid(link.st_uid) +
                   ": a symbolic link, not a directory";
        } else if (err == ENOTDIR) {
            *why = "refusing registry " + path + ": not a directory";
        } else {
            *why = "cannot open registry " + path + ": " + strerror(err);
        }
        return fd;
    }
    const uid_t me = geteuid();
    // Looks at the opened descriptor and not at the path, which could lead to another directory by
    // now. The callers use st as well, for the owner and the mode.
    if (fstat(fd.get(), st) != 0) {
        *why = "cannot open registry " + path + ": " + strerror(errno);
    } else if (st->st_uid != me && !(rootTrusted && st->st_uid == 0)) {
        *why = "refusing registry " + path + ", owned by " + describeUid(st->st_uid) +
               ": not a directory of " + describeUid(me) + (rootTrusted ? " or root" : "");
    } else if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "refusing registry " + path + ", owned by " + describeUid(st->st_uid) +
               ": writable by group or others";
    }
    // A text in *why is what marks a refusal, so each failed check above only has to set it.
    if (!why->empty()) fd.reset();
    return fd;
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, as its terminating zero would not fit.
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// bind() and connect() take a path and no directory descriptor, so the descriptor is written into
// the path: with mFd 7 and the name "foo" this is /proc/self/fd/7/foo. It means something only in
// this process and while mFd is open.
std::string Dir::entry(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(mFd.get()) + "/" + name;
}

unique_fd Dir::listen(const std::string& name, ino_t* inode) const {
    static std::atomic<unsigned> sCounter{0};
    // The pid and the counter keep processes and threads that register the same name at once
    // apart, as in ".foo.1234.1".
    const std::string temp = "." + name + "." + std::to_string(getpid()) + "." +
                             std::to_string(sCounter.fetch_add(1) + 1);
    sockaddr_un addr;
    if (name.size() > kMaxNameLength || !fillAddress(entry(temp), &addr)) {
        errno = ENAMETOOLONG;
        return unique_fd();
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return fd;
    // A process that died halfway may have left this very name behind if its pid has come round
    // again, and bind() fails on a name that exists.
    unlinkat(mFd.get(), temp.c_str(), 0);
    // Root's services admit their peers themselves; anyone else's socket is
    // its owner's alone.
    const mode_t mode = mOwner == 0 ? 0666 : 0600;
    struct stat st {};
    // The order matters: the mode is set and the socket listens before the rename shows it to
    // clients. The inode is read under the temporary name, which the rename does not change,
    // whereas the final name may soon belong to a later registration. The rename replaces an older
    // socket of that name in one step.
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        fchmodat(mFd.get(), temp.c_str(), mode, 0) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
        fstatat(mFd.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        renameat(mFd.get(), temp.c_str(), mFd.get(), name.c_str()) != 0) {
        // Removing the name and closing the socket can both change errno, which the caller is to
        // see as the failed step left it.
        const int err = errno;
        unlinkat(mFd.get(), temp.c_str(), 0);
        fd.reset();
        errno = err;
        return fd;
    }
    *inode = st.st_ino;
    return fd;
}

void Dir::unlinkIf(const std::string& name, ino_t inode) const {
    struct stat st {};
    // A later listen() on the same name puts a socket with another inode there, and the service
    // that goes away must not take that one with it. A name already gone needs nothing done.
    if (fstatat(mFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode) {
        unlinkat(mFd.get(), name.c_str(), 0);
    }
}

unique_fd Dir::connect(const std::string& name, std::string* why) const {
    why->clear();
    sockaddr_un addr;
    // A name too long for listen() cannot have been registered, so it counts as not found and *why
    // stays empty.
    if (name.size() > kMaxNameLength || !fillAddress(entry(name), &addr)) return unique_fd();
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return fd;
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Nothing listens: the name is simply not registered (yet).
        if (errno != ENOENT && errno != ECONNREFUSED) {
            *why = "cannot connect to " + mPath + "/" + name + ": " + strerror(errno);
        }
        fd.reset();
        return fd;
    }
    // Only the registry's owner can place a socket in it, but a socket is
    // reachable through a symbolic link too: what counts is who answers.
    ucred peer{};
    socklen_t len = sizeof peer;
    // For a connected Unix socket the kernel gives the credentials recorded when the other side
    // called listen(), so they are not something the peer can claim in a message.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        *why = "cannot tell who answers at " + mPath + "/" + name + ": " + strerror(errno);
    } else if (peer.uid != mOwner && peer.uid != 0) {
        *why = "refusing " + mPath + "/" + name + ": answered by " + describeUid(peer.uid) +
               ", not by the registry's owner (" + describeUid(mOwner) + ") or root";
    }
    if (!why->empty()) fd.reset();
    return fd;
}

// An empty TOLM_BINDER_DIR counts as unset. Neither the variable nor root's default path skips the
// checks of openChecked().
std::shared_ptr<Dir> openForService(std::string* why) {
    const char* env = getenv("TOLM_BINDER_DIR");
    const bool root = geteuid() == 0;
    const std::string path = env != nullptr && *env != '\0' ? std::string(env)
                             : root                         ? std::string(kRootRegistry)
                                                            : perUserRegistry();
    // A directory that already exists is no error here; whether it may be used is for
    // openChecked() to say.
    if (mkdir(path.c_str(), root ? 0755 : 0700) != 0 && errno != EEXIST) {
        *why = "cannot create registry " + path + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // Root's ownership does not count for a service of another user: it registers only in a
    // directory of its own.
    unique_fd fd = openChecked(path, false, &st, why);
    if (!fd.ok()) {
        // openChecked() leaves *why empty for a missing path, which is harmless for a client. Here
        // the directory was just made or found, so its absence is reported.
        if (why->empty()) *why = "cannot open registry " + path + ": " + strerror(ENOENT);
        return nullptr;
    }
    // A root service is reachable by every local user; it decides itself
    // whom it serves.
    if (root && (st.st_mode & 0755) != 0755 &&
        fchmod(fd.get(), (st.st_mode & 07777) | 0755) != 0) {
        *why = "cannot open registry " + path + " to other users: " + strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<Dir>(new Dir(std::move(fd), st.st_uid, path));
}

std::shared_ptr<Dir> openForClient(const std::string& path, std::string* why) {
    struct stat st {};
    // Unlike a service, a client also accepts a directory of root's. Its owner goes into the Dir,
    // and connect() then holds the answering process to it.
    unique_fd fd = openChecked(path, true, &st, why);
    if (!fd.ok()) return nullptr;
    return std::shared_ptr<Dir>(new Dir(std::move(fd), st.st_uid, path));
}

// Root is never sent to a per-user directory, and for other users the root registry comes first,
// so a name found there wins over their own.
std::vector<std::string> clientRegistries() {
    const char* env = getenv("TOLM_BINDER_DIR");
    if (env != nullptr && *env != '\0') return {env};
    if (geteuid() == 0) return {kRootRegistry};
    return {kRootRegistry, perUserRegistry()};
}

void complainOnce(int priority, const std::string& message) {
    static std::mutex sLock;
    // Never destroyed, so that a thread still complaining while the process exits finds it intact.
    static std::set<std::string>* const sSaid = new std::set<std::string>;
    {
        // Held for the lookup and insertion only, so that threads do not wait for each other's
        // logging.
        std::lock_guard<std::mutex> lock(sLock);
        if (sSaid->size() >= kMaxComplaints || !sSaid->insert(message).second) return;
    }
    __android_log_print(priority, kTag, "%s", message.c_str());
}

}  // namespace regdir
}  // namespace android

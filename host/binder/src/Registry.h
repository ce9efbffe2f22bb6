// The registry directory of the stand-in service manager, and who may be
// trusted in it.
//
// A registry belongs to the owner of the services in it, as the device's
// service manager belongs to the system. A directory is trusted when it is
// owned by root or by the caller's own uid and nobody else can write to it;
// a service registers only in a directory of its own uid. The directory is
// opened once (never through a symbolic link) and checked on the open
// descriptor; every socket is then bound and connected through that
// descriptor, so what was checked is what is used, whatever the length of
// the directory's path.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace android {
namespace regdir {

// Where a root service registers when TOLM_BINDER_DIR is unset: /run is
// root's own, so no other user can create or replace this directory.
constexpr const char* kRootRegistry = "/run/tolm-binder";

// Longest service name that the socket address has room for behind the
// descriptor's /proc path.
constexpr size_t kMaxNameLength = 64;

class Dir {
public:
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    const std::string& path() const { return mPath; }
    uid_t owner() const { return mOwner; }

    // Binds a listening socket under a temporary name and renames it to
    // `name`, so that clients never see a name without a listener behind it.
    // The socket is open to any local user when the registry is root's
    // (the service decides whom it serves), else to its owner only. Returns
    // the listening socket and its inode, or none with errno set.
    android::base::unique_fd listen(const std::string& name, ino_t* inode) const;

    // Removes `name` when it is still the socket with `inode`.
    void unlinkIf(const std::string& name, ino_t inode) const;

    // Connects to `name` and checks that the process that answers runs as
    // the registry's owner or as root. Returns the connected socket, or
    // none; `*why` then says why when it is more than "nothing listens".
    android::base::unique_fd connect(const std::string& name, std::string* why) const;

private:
    friend std::shared_ptr<Dir> openForService(std::string*);
    friend std::shared_ptr<Dir> openForClient(const std::string&, std::string*);
    Dir(android::base::unique_fd fd, uid_t owner, std::string path)
        : mFd(std::move(fd)), mOwner(owner), mPath(std::move(path)) {}
    std::string entry(const std::string& name) const;

    const android::base::unique_fd mFd;
    const uid_t mOwner;
    const std::string mPath;
};

// The registry a service of this process registers in: TOLM_BINDER_DIR, or
// kRootRegistry for root and /tmp/tolm-binder-<euid> for anyone else.
// Created when missing; a root service makes it 0755. Null, with *why
// naming the directory and its owner, when the directory is not this
// user's own, is writable by group or others, or is a symbolic link.
std::shared_ptr<Dir> openForService(std::string* why);

// Opens `path` as a client's registry. Null when it does not exist (*why
// empty) or is not to be trusted (*why says so).
std::shared_ptr<Dir> openForClient(const std::string& path, std::string* why);

// The registries a client looks a name up in, in order: TOLM_BINDER_DIR
// alone when it is set; else kRootRegistry, then (for users other than
// root) /tmp/tolm-binder-<euid>.
std::vector<std::string> clientRegistries();

// Logs `message` under the transport's tag unless this process has
// already logged it: a client that retries logs each problem once.
void complainOnce(int priority, const std::string& message);

}  // namespace regdir
}  // namespace android

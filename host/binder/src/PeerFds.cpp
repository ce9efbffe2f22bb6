#include "PeerFds.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "UidShares.h"

namespace android {
namespace peerfd {

namespace {

using android::base::unique_fd;
using server::UidShare;

// Room for every descriptor one message can carry, so that none is left
// for the kernel to close in a serving thread.
constexpr size_t kMaxPassed = 253;

std::atomic<size_t> gQueued{0};

// Whether closing `fd` cannot block: a memfd (it takes seals), a pipe, or
// a TCP socket once told to reset rather than linger.
bool closesAtOnce(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return true;
    if (S_ISREG(st.st_mode)) return fcntl(fd, F_GET_SEALS) >= 0;
    if (S_ISFIFO(st.st_mode)) return true;
    if (!S_ISSOCK(st.st_mode)) return false;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
    if (domain != AF_INET && domain != AF_INET6) return false;
    // The peer's own socket: it made it linger, it gets a reset.
    const linger none{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none) == 0;
}

// One closer thread for each uid with descriptors waiting, for as long as
// it has some.
class Closer {
public:
    static Closer& get() {
        static Closer* const sCloser = new Closer;
        return *sCloser;
    }
    void close(unique_fd fd, const std::shared_ptr<UidShare>& share) {
        share->closeQueued();
        ++gQueued;
        std::lock_guard<std::mutex> lock(mLock);
        Queue& q = mQueues[share->uid()];
        q.fds.push_back({std::move(fd), share});
        if (!q.running) {
            q.running = true;
            const uid_t uid = share->uid();
            std::thread([this, uid] { run(uid); }).detach();
        }
    }

private:
    struct Entry {
        unique_fd fd;
        std::shared_ptr<UidShare> share;
    };
    struct Queue {
        std::deque<Entry> fds;
        bool running = false;
    };
    void run(uid_t uid) {
        for (;;) {
            Entry e;
            {
                std::lock_guard<std::mutex> lock(mLock);
                Queue& q = mQueues[uid];
                if (q.fds.empty()) {
                    mQueues.erase(uid);
                    return;
                }
                e = std::move(q.fds.front());
                q.fds.pop_front();
            }
            e.fd.reset();
            --gQueued;
            e.share->closeDone();
        }
    }
    std::mutex mLock;
    std::map<uid_t, Queue> mQueues;
};

}  // namespace

void closeLater(unique_fd fd, const std::shared_ptr<UidShare>& share) {
    if (!fd.ok()) return;
    if (closesAtOnce(fd.get())) return;  // closed here, as fd goes
    Closer::get().close(std::move(fd), share);
}

size_t queued() { return gQueued.load(); }

ssize_t receive(int fd, void* buf, size_t len, unique_fd* passed, bool* extra,
                const std::shared_ptr<UidShare>& share) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassed * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    // A descriptor the kernel could not give us (none left here) is dropped
    // with MSG_CTRUNC, and then no control data at all may come.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) *extra = true;
    if (msg.msg_controllen == 0) return got;
    for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m != nullptr; m = CMSG_NXTHDR(&msg, m)) {
        if (m->cmsg_level != SOL_SOCKET || m->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (m->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passedFd;
            memcpy(&passedFd, CMSG_DATA(m) + i * sizeof passedFd, sizeof passedFd);
            if (passed != nullptr && !passed->ok()) {
                passed->reset(passedFd);
            } else {
                *extra = true;
                closeLater(unique_fd(passedFd), share);
            }
        }
    }
    return got;
}

void drain(int fd, const std::shared_ptr<UidShare>& share) {
    shutdown(fd, SHUT_RDWR);
    uint8_t sink[16 * 1024];
    bool extra = false;
    while (receive(fd, sink, sizeof sink, nullptr, &extra, share) > 0) {
    }
}

void closeConnection(unique_fd fd, const std::shared_ptr<UidShare>& share) {
    if (fd.ok()) drain(fd.get(), share);
}

}  // namespace peerfd
}  // namespace android

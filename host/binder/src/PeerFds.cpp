#include "PeerFds.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace android {
namespace peerfd {

namespace {

// Room for every descriptor one message can carry, so that none is left
// for the kernel to close in a serving thread.
constexpr size_t kMaxPassed = 253;

// Closes the descriptors peers passed, on a thread of its own: closing one
// can block for as long as its sender likes.
class Closer {
public:
    static Closer& get() {
        static Closer* const sCloser = new Closer;
        return *sCloser;
    }
    void close(int fd) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQueue.push_back(fd);
            if (!mStarted) {
                mStarted = true;
                std::thread([this] { run(); }).detach();
            }
        }
        mQueued.notify_one();
    }

private:
    void run() {
        for (;;) {
            int fd;
            {
                std::unique_lock<std::mutex> lock(mLock);
                mQueued.wait(lock, [this] { return !mQueue.empty(); });
                fd = mQueue.front();
                mQueue.pop_front();
            }
            ::close(fd);
        }
    }
    std::mutex mLock;
    std::condition_variable mQueued;
    std::deque<int> mQueue;
    bool mStarted = false;
};

}  // namespace

void closeLater(int fd) { Closer::get().close(fd); }

// Receives into `buf` without waiting, handing any descriptor that came
// along to *passed (or to the closer when `passed` is null). Returns what
// recv() returns; *extra is set when a descriptor came and was not wanted.
ssize_t receive(int fd, void* buf, size_t len, std::vector<int>* passed, bool* extra) {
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
            if (passed != nullptr && passed->empty()) {
                passed->push_back(passedFd);
            } else {
                *extra = true;
                closeLater(passedFd);
            }
        }
    }
    return got;
}

// Ends a socket without blocking: no more sends from the peer, what it has
// sent is drained (its descriptors to the closer), then it is closed.
void closeConnection(int fd) {
    shutdown(fd, SHUT_RDWR);
    uint8_t sink[16 * 1024];
    bool extra = false;
    while (receive(fd, sink, sizeof sink, nullptr, &extra) > 0) {
    }
    ::close(fd);
}

}  // namespace peerfd
}  // namespace android

#include "Wire.h"

#include <binder/HostBinder.h>
#include <binder/Parcel.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Arena.h"
#include "Registry.h"

namespace android {
namespace wire {

namespace {

bool sendAll(int fd, iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    size_t left = 0;
    for (size_t i = 0; i < count; ++i) left += iov[i].iov_len;
    while (left != 0) {
        const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        left -= static_cast<size_t>(sent);
        size_t done = static_cast<size_t>(sent);
        while (msg.msg_iovlen != 0 && done >= msg.msg_iov->iov_len) {
            done -= msg.msg_iov->iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen != 0) {
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + done;
            msg.msg_iov->iov_len -= done;
        }
    }
    return true;
}

}  // namespace

bool fitsTransaction(size_t size) { return size <= host::maxTransactionSize(); }

bool sendFrame(int fd, uint32_t kind, int32_t code, const void* payload, size_t length) {
    Header header{kMagic, kind, code, static_cast<uint32_t>(length)};
    iovec iov[2] = {{&header, sizeof header}, {const_cast<void*>(payload), length}};
    return sendAll(fd, iov, length != 0 ? 2 : 1);
}

bool sendFrame(int fd, uint32_t kind, int32_t code, const Parcel& parcel) {
    static const uint8_t kZeros[4] = {};
    Header header{kMagic, kind, code, static_cast<uint32_t>(parcel.dataSize())};
    iovec iov[4] = {
        {&header, sizeof header},
        {const_cast<uint8_t*>(parcel.data()),
         parcel.dataSize() - parcel.tail().size() - parcel.tailPadding()},
        {const_cast<uint8_t*>(parcel.tail().data()), parcel.tail().size()},
        {const_cast<uint8_t*>(kZeros), parcel.tailPadding()},
    };
    return sendAll(fd, iov, 4);
}

bool readFully(int fd, void* buf, size_t len) {
    char* at = static_cast<char*>(buf);
    while (len != 0) {
        const ssize_t got = recv(fd, at, len, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

bool readFullyWithin(int fd, void* buf, size_t len, int timeoutMs) {
    char* at = static_cast<char*>(buf);
    while (len != 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = recv(fd, at, len, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        at += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

bool sendSetup(int fd) {
    const int mine = arena::fd();
    const uint64_t size = arena::size();
    Header header{kMagic, kSetup, 0, sizeof size};
    iovec iov[2] = {{&header, sizeof header}, {const_cast<uint64_t*>(&size), sizeof size}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (mine >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &mine, sizeof mine);
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The descriptor went with the first byte; the rest is ordinary data.
    if (sent < 0) return false;
    const size_t total = sizeof header + sizeof size;
    if (static_cast<size_t>(sent) == total) return true;
    char rest[sizeof header + sizeof size];
    memcpy(rest, &header, sizeof header);
    memcpy(rest + sizeof header, &size, sizeof size);
    iovec tail{rest + sent, total - static_cast<size_t>(sent)};
    return sendAll(fd, &tail, 1);
}

void sizeBuffers(int fd) {
    // Best effort: the kernel caps the sizes at its own maximum.
    const int size = static_cast<int>(host::maxTransactionSize() + 64 * 1024);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int connectService(const regdir::Dir& dir, const std::string& name, uint64_t* instanceId,
                   std::string* why) {
    const int fd = dir.connect(name, why);
    if (fd < 0) return -1;
    Header hello{};
    uint64_t id = 0;
    if (!readFully(fd, &hello, sizeof hello) || hello.magic != kMagic || hello.kind != kHello ||
        hello.length != sizeof id || !readFully(fd, &id, sizeof id)) {
        close(fd);
        errno = ECONNRESET;  // closed without a greeting: not there for us
        return -1;
    }
    *instanceId = id;
    sizeBuffers(fd);
    return fd;
}

}  // namespace wire
}  // namespace android

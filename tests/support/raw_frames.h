// Frames written by hand, for tests that speak to a service as a peer the
// transport does not expect might. Kinds and layout come from the protocol.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "Wire.h"

namespace tolmtest {

// Sends `len` bytes in one message, with `passed` as its descriptor unless
// it is -1; true when all of them went.
inline bool sendWithDescriptor(int fd, const void* bytes, size_t len, int passed) {
    iovec iov{const_cast<void*>(bytes), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passed >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &passed, sizeof passed);
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

// Sends SETUP, with `buffer` as its descriptor unless it is -1.
inline bool sendRawSetup(int fd, int buffer, uint64_t size) {
    struct {
        android::wire::Header header;
        uint64_t size;
    } setup{{android::wire::kMagic, android::wire::kSetup, 0, sizeof(uint64_t)}, size};
    static_assert(sizeof setup == sizeof(android::wire::Header) + sizeof(uint64_t), "no padding");
    return sendWithDescriptor(fd, &setup, sizeof setup, buffer);
}

// Whether the service has closed `fd`, waiting up to `ms` for it.
inline bool closedByService(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace tolmtest

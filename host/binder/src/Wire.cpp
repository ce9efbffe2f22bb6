#include "Wire.h"

#include <binder/Parcel.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Arena.h"
#include "Limits.h"
#include "Registry.h"

namespace android {
namespace wire {

namespace {

// Sends what it can of `iov` without waiting; the bytes sent.
size_t sendNow(int fd, iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // An error, a full socket included, reads as 0 bytes sent; callers compare the result with the
    // whole frame's size, so it fails there just as a partial send does.
    return sent < 0 ? 0 : static_cast<size_t>(sent);
}

size_t total(const iovec* iov, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += iov[i].iov_len;
    return n;
}

// FREE frames for `frees`, headers in `heads` (one per kMaxFrees), into
// `iov`; the count of entries used.
size_t freeFrames(const std::vector<uint32_t>& frees, std::vector<Header>* heads,
                  std::vector<iovec>* iov) {
    // Rounds up: 300 offsets make (300 + 255) / 256 = 2 frames, of 256 and 44 offsets; none make
    // no frame.
    const size_t frames = (frees.size() + kMaxFrees - 1) / kMaxFrees;
    // Sized in full before the loop, because `iov` keeps pointers into `heads` and a later growth
    // would move the headers. Both `heads` and `frees` must outlive the send.
    heads->resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        const size_t n = std::min(kMaxFrees, frees.size() - i * kMaxFrees);
        (*heads)[i] = {kMagic, kFree, 0, static_cast<uint32_t>(n * sizeof(uint32_t))};
        iov->push_back({&(*heads)[i], sizeof(Header)});
        iov->push_back({const_cast<uint32_t*>(frees.data() + i * kMaxFrees), n * sizeof(uint32_t)});
    }
    return frames * 2;
}

// Undoes what readReply() did for a placed reply: done() answers hold(), and decStrong() drops the
// reference taken there. The reference goes last, since it may be what keeps the buffer alive.
void releaseReply(void* cookie, const uint8_t* data, size_t size) {
    auto* buffer = static_cast<arena::ReplyBuffer*>(cookie);
    buffer->done(static_cast<uint32_t>(data - buffer->base()), size);
    buffer->decStrong(nullptr);
}

void releaseInline(void*, const uint8_t* data, size_t size) { arena::releaseInline(data, size); }

}  // namespace

// When the socket gives no credentials mPid stays 0 and gone() answers false from then on, so
// waits end with the connection alone.
Peer::Peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
    mPid = cred.pid;
    mPidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, mPid, 0)));
    // ESRCH means the process had already ended. Any other failure leaves the question to the
    // kill() probe in gone().
    mGoneAtStart = !mPidfd.ok() && errno == ESRCH;
}

// Asks the surest source first: the failed open at the start, then the pidfd, then the pid. Signal
// 0 delivers nothing, and an error other than ESRCH, such as EPERM, still means that a process is
// there.
bool Peer::gone() const {
    if (mGoneAtStart) return true;
    if (mPidfd.ok()) {
        // Readable once the process has ended.
        pollfd p{mPidfd.get(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // No pidfd here (an older kernel): the pid may have been reused, which
    // only makes the wait last as long as it would have.
    return mPid > 0 && kill(mPid, 0) != 0 && errno == ESRCH;
}

namespace {

// Whether a call that failed with errno may go on waiting: it was woken by
// the socket's timeout and `peer` is still there.
bool waitOn(const Peer& peer) {
    // errno is tested before gone() runs, as the system calls in there may overwrite it.
    return (errno == EAGAIN || errno == EWOULDBLOCK) && !peer.gone();
}

// The client's sockets time out each wait, so that it can look at its peer.
void watchPeer(int fd) {
    // Split into seconds and microseconds: 1000 ms gives {1, 0}, and 1500 would give {1, 500000}.
    const timeval every{kPeerCheckMs / 1000, (kPeerCheckMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &every, sizeof every);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &every, sizeof every);
}

}  // namespace

// Uses up `iov` as it goes, moving bases and lengths in place, so the caller cannot send the same
// array again.
bool sendAll(int fd, const Peer& peer, iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    size_t left = total(iov, count);
    while (left != 0) {
        const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || waitOn(peer)) continue;
            return false;
        }
        left -= static_cast<size_t>(sent);
        size_t done = static_cast<size_t>(sent);
        // Steps over the entries that went out whole, then trims the one cut short. With entries
        // of 16 and 100 bytes and 50 sent, the first is skipped, `done` falls to 34, and the
        // second starts 34 bytes further on with 66 left. The >= also passes over empty entries.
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

bool readFully(int fd, const Peer& peer, void* buf, size_t len) {
    char* at = static_cast<char*>(buf);
    while (len != 0) {
        const ssize_t got = recv(fd, at, len, 0);
        if (got < 0 && (errno == EINTR || waitOn(peer))) continue;
        // 0 is the end of the stream and sets no errno, which is why the retry above looks at
        // errno for negative results alone.
        if (got <= 0) return false;
        at += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

void sizeBuffers(int fd) {
    // Best effort: the kernel caps the sizes at its own maximum.
    const int size = static_cast<int>(limits::maxTransaction() + 64 * 1024);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// ---- HELLO ----

bool sendHello(int fd, uint32_t threads, uint64_t instanceId) {
    // The count travels in a signed field; connectService() reads anything not above 0 as one
    // thread.
    Header header{kMagic, kHello, static_cast<int32_t>(threads), sizeof instanceId};
    iovec iov[2] = {{&header, sizeof header}, {&instanceId, sizeof instanceId}};
    return sendNow(fd, iov, 2) == sizeof header + sizeof instanceId;
}

android::base::unique_fd connectService(const regdir::Dir& dir, const std::string& name,
                                        uint64_t* instanceId, uint32_t* threads,
                                        std::string* why) {
    android::base::unique_fd fd = dir.connect(name, why);
    if (!fd.ok()) return fd;
    // Must come before the first read: without the timeout recv() could block for good and the
    // peer would never be looked at.
    watchPeer(fd.get());
    // Whoever made the listening socket greets: a greeting never comes
    // once it is gone, even while the socket lives on elsewhere.
    const Peer peer(fd.get());
    Header hello{};
    uint64_t id = 0;
    if (!readFully(fd.get(), peer, &hello, sizeof hello) || hello.magic != kMagic ||
        hello.kind != kHello || hello.length != sizeof id ||
        !readFully(fd.get(), peer, &id, sizeof id)) {
        // Closed before errno is set, since closing may change it.
        fd.reset();
        errno = ECONNRESET;  // closed without a greeting: not there for us
        return fd;
    }
    *instanceId = id;
    *threads = hello.code > 0 ? static_cast<uint32_t>(hello.code) : 1;
    sizeBuffers(fd.get());
    return fd;
}

// ---- SETUP ----

bool sendSetup(int fd, const Peer& peer, const arena::ReplyBuffer* buffer) {
    // Size 0 stands for no buffer, so the payload is eight bytes either way and isSetup() can
    // insist on that length.
    const uint64_t size = buffer != nullptr ? buffer->size() : 0;
    Header header{kMagic, kSetup, 0, sizeof size};
    char frame[sizeof header + sizeof size];
    memcpy(frame, &header, sizeof header);
    memcpy(frame + sizeof header, &size, sizeof size);
    iovec iov{frame, sizeof frame};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (buffer != nullptr) {
        const int mine = buffer->fd();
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
        // A failed sendmsg() has sent nothing, so trying again cannot pass the descriptor twice.
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && (errno == EINTR || waitOn(peer)));
    // The descriptor went with the first byte; the rest is ordinary data.
    if (sent < 0) return false;
    // Of the 24 bytes, 20 sent would leave 4 here. When all went at once the length is 0 and
    // sendAll() returns true without a system call.
    iovec rest{frame + sent, sizeof frame - static_cast<size_t>(sent)};
    return sendAll(fd, peer, &rest, 1);
}

bool isSetup(const Header& h) {
    return h.magic == kMagic && h.kind == kSetup && h.length == sizeof(uint64_t);
}

// ---- call and reply ----

bool sendCall(int fd, const Peer& peer, const std::vector<uint32_t>& frees, uint32_t kind,
              int32_t code, const Parcel* data) {
    std::vector<Header> heads;
    std::vector<iovec> iov;
    // Room for the FREE entries, the call's header and up to two parcel parts: 300 offsets need 4
    // + 3 entries, and 3 + 2 * (1 + 1) = 7.
    iov.reserve(3 + 2 * (frees.size() / kMaxFrees + 1));
    freeFrames(frees, &heads, &iov);
    Header header{kMagic, kind, code, static_cast<uint32_t>(data ? data->dataSize() : 0)};
    iov.push_back({&header, sizeof header});
    Parcel::Part parts[2];
    const size_t n = data != nullptr ? data->parts(parts) : 0;
    for (size_t i = 0; i < n; ++i) iov.push_back({const_cast<uint8_t*>(parts[i].at), parts[i].size});
    // The entries point at `heads`, `header`, `frees` and the parcel's own memory, which therefore
    // have to stay put until this returns.
    return sendAll(fd, peer, iov.data(), iov.size());
}

bool isRequest(const Header& h) {
    if (h.magic != kMagic) return false;
    switch (h.kind) {
        case kPing:
            return h.length == 0;
        case kTransact:
            return true;  // too large: read past and refused
        case kFree:
            // Whole offsets, at most 256 * 4 = 1024 bytes; an empty frame passes, and parseFrees()
            // makes an empty list of it.
            return h.length % sizeof(uint32_t) == 0 && h.length <= kMaxFrees * sizeof(uint32_t);
        default:
            return false;
    }
}

bool sendReplyNotice(int fd, status_t status, const Placed* placed) {
    Header header{kMagic, kReply, status, placed != nullptr ? uint32_t{sizeof *placed} : 0};
    // With `placed` null the second entry is null with length 0, and the count below leaves it
    // out. The whole frame is 16 bytes then, or 28 with a notice.
    iovec iov[2] = {{&header, sizeof header}, {const_cast<Placed*>(placed), header.length}};
    const size_t want = sizeof header + header.length;
    return sendNow(fd, iov, placed != nullptr ? 2 : 1) == want;
}

std::vector<uint8_t> inlineReply(status_t status, const Parcel& data) {
    Header header{kMagic, kReply, status, static_cast<uint32_t>(data.dataSize())};
    std::vector<uint8_t> frame(sizeof header);
    memcpy(frame.data(), &header, sizeof header);
    Parcel::Part parts[2];
    const size_t n = data.parts(parts);
    for (size_t i = 0; i < n; ++i) frame.insert(frame.end(), parts[i].at, parts[i].at + parts[i].size);
    return frame;
}

Received readReply(int fd, const Peer& peer, const sp<arena::ReplyBuffer>& buffer, Parcel* reply,
                   status_t* status, bool* anyByte) {
    // The header and a notice usually arrive in one piece.
    uint8_t in[sizeof(Header) + sizeof(Placed)];
    size_t got = 0;
    *anyByte = false;
    while (got < sizeof(Header)) {
        const ssize_t n = recv(fd, in + got, sizeof in - got, 0);
        if (n < 0 && (errno == EINTR || waitOn(peer))) continue;
        if (n <= 0) return Received::kLost;
        *anyByte = true;
        got += static_cast<size_t>(n);
    }
    Header header;
    memcpy(&header, in, sizeof header);
    if (header.magic != kMagic || header.kind != kReply) return Received::kOutOfStep;
    *status = header.code;
    if (header.length == 0) {
        if (got != sizeof header) return Received::kOutOfStep;
        reply->freeData();
        return Received::kReply;
    }
    if (buffer != nullptr) {
        if (header.length != sizeof(Placed)) return Received::kOutOfStep;
        if (got < sizeof in && !readFully(fd, peer, in + got, sizeof in - got)) return Received::kLost;
        Placed placed;
        memcpy(&placed, in + sizeof header, sizeof placed);
        if (placed.offset > buffer->size() || placed.size > buffer->size() - placed.offset ||
            placed.split > placed.size || placed.split % 4 != 0) {
            return Received::kOutOfStep;
        }
        buffer->incStrong(nullptr);
        buffer->hold(placed.size);
        reply->adoptData(buffer->base() + placed.offset, placed.size, releaseReply, buffer.get(),
                         placed.split);
        return Received::kReply;
    }
    // Inline: takes its share of this process's buffer.
    if (!limits::fitsTransaction(header.length)) return Received::kOutOfStep;
    const size_t early = got - sizeof header;
    if (early > header.length) return Received::kOutOfStep;
    uint8_t* into = arena::placeInline(header.length);
    if (into == nullptr) {
        uint8_t sink[16 * 1024];
        for (size_t left = header.length - early; left != 0;) {
            const size_t n = std::min(left, sizeof sink);
            if (!readFully(fd, peer, sink, n)) return Received::kLost;
            left -= n;
        }
        *status = FAILED_TRANSACTION;
        reply->freeData();
        return Received::kReply;
    }
    memcpy(into, in + sizeof header, early);
    if (!readFully(fd, peer, into + early, header.length - early)) {
        arena::releaseInline(into, header.length);
        return Received::kLost;
    }
    reply->adoptData(into, header.length, releaseInline, nullptr);
    return Received::kReply;
}

// ---- FREE ----

bool sendFrees(int fd, const Peer& peer, const std::vector<uint32_t>& frees) {
    std::vector<Header> heads;
    std::vector<iovec> iov;
    // With no offsets there are no entries, and sendAll() succeeds without sending.
    const size_t n = freeFrames(frees, &heads, &iov);
    return sendAll(fd, peer, iov.data(), n);
}

std::vector<uint32_t> parseFrees(const uint8_t* payload, size_t length) {
    std::vector<uint32_t> offsets(length / sizeof(uint32_t));
    // Copied because the payload need not be aligned for uint32_t; bytes past the last whole
    // offset would be dropped, though isRequest() admits no such length.
    if (!offsets.empty()) memcpy(offsets.data(), payload, offsets.size() * sizeof(uint32_t));
    return offsets;
}

}  // namespace wire
}  // namespace android

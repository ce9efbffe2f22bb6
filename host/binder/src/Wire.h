// The stand-in transport's protocol: every frame, and both halves of each
// exchange side by side, the client's and the server's.
//
// One stream socket per connection. A frame is a fixed header followed by
// `length` bytes of payload.
//
//   HELLO     server -> client, once the server has let the peer in.
//             `code`: how many threads serve the registration (a client
//             opens no more connections to it than that); payload: the
//             registration's uint64 instance id.
//   SETUP     client -> server, the client's first frame. Payload: the
//             uint64 size of its reply buffer (Arena.h), which travels as
//             the one SCM_RIGHTS descriptor of the frame; without one, the
//             client takes every reply inline. No other frame may carry a
//             descriptor, and a refused peer's SETUP may not either.
//   PING      client -> server, no payload; answered by a REPLY whose
//             `code` is the status.
//   TRANSACT  client -> server, `code` is the transaction code, payload
//             the request's parcel data; answered by one REPLY.
//   REPLY     server -> client, `code` is the status. To a client with a
//             reply buffer: no payload (no data), or a notice of where the
//             server placed the reply in that buffer (Placed below); to one
//             without: the parcel data inline, in the order written.
//   FREE      client -> server, no answer. Payload: the uint32 offsets of
//             replies in the client's buffer that it has taken out. Sent in
//             the same send as the client's next PING or TRANSACT, or on its
//             own, on an idle or a new connection, while other calls are in
//             flight (they may need the room).
//
// A client has one call in flight per connection and sends nothing else on
// it until the REPLY, so the socket always has room for a reply: a server
// never waits to send one (see Server.cpp).
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace android {

class Parcel;

namespace arena {
class ReplyBuffer;
}

namespace regdir {
class Dir;
}

namespace wire {

// The process that serves a connection, watched by the client: its waits
// on the connection (for a greeting, for room to send, for a reply) end
// once that process is gone, even while the connection's other end lives
// on in another process (one it forked, or that took a copy), as binder's
// callers learn of their target's death. The client's sockets wake it
// every kPeerCheck to look.
class Peer {
public:
    // The process at the other end of the connected socket `fd`.
    explicit Peer(int fd);
    bool gone() const;

private:
    android::base::unique_fd mPidfd;
    pid_t mPid = 0;
    bool mGoneAtStart = false;
};
constexpr int kPeerCheckMs = 1000;

constexpr uint32_t kMagic = 0x4d4c4f54;  // "TOLM" in little-endian byte order

enum Kind : uint32_t {
    kHello = 1,
    kPing = 2,
    kTransact = 3,
    kReply = 4,
    kSetup = 5,
    kFree = 6,
};

struct Header {
    uint32_t magic;
    uint32_t kind;
    int32_t code;
    uint32_t length;
};
static_assert(sizeof(Header) == 16, "the header is four 32-bit words");

// The notice of a placed reply: `size` bytes of parcel data at `offset` in
// the caller's buffer, the first `split` of them stored after the rest.
// A reply with an array written in place has that array first, where its
// room starts on a page or a cache line, and the words written before it
// (its count included) after it (Parcel::data()).
struct Placed {
    uint32_t offset;
    uint32_t size;
    uint32_t split;
};

// Most offsets in one FREE frame.
constexpr size_t kMaxFrees = 256;

// ---- HELLO ----
// Server: greets a peer it has let in, without waiting.
bool sendHello(int fd, uint32_t threads, uint64_t instanceId);
// Client: connects to `name` in the registry `dir` and reads its HELLO.
// Returns the connected socket, the instance id and the server's thread
// count, or none (with *why saying why when it is more than "not
// registered").
android::base::unique_fd connectService(const regdir::Dir& dir, const std::string& name,
                                        uint64_t* instanceId, uint32_t* threads,
                                        std::string* why);

// ---- SETUP ----
// Client: sends SETUP with `buffer` (null: replies inline).
bool sendSetup(int fd, const Peer& peer, const arena::ReplyBuffer* buffer);
// Server: whether `h` is a well-formed SETUP header.
bool isSetup(const Header& h);

// ---- call and reply ----
// Client: sends `frees` (as FREE frames) and the call in one send, false
// once the connection ends or `peer` is gone.
bool sendCall(int fd, const Peer& peer, const std::vector<uint32_t>& frees, uint32_t kind,
              int32_t code, const Parcel* data);
// Server: whether `h` may follow SETUP; its payload is then read.
bool isRequest(const Header& h);
// Server: the REPLY frame of `status` with a notice, or without payload
// (`placed` null), without waiting: false when the socket has no room.
bool sendReplyNotice(int fd, status_t status, const Placed* placed);
// Server: the REPLY frame with `data` inline, as one buffer to send.
std::vector<uint8_t> inlineReply(status_t status, const Parcel& data);

enum class Received { kReply, kLost, kOutOfStep };
// Client: reads the REPLY to the call just sent, served by `peer`: kLost
// once the connection ends or `peer` is gone. With `buffer`, the reply is
// adopted from it; without, it is read into this process's request
// buffer. *anyByte tells whether anything of it arrived.
Received readReply(int fd, const Peer& peer, const sp<arena::ReplyBuffer>& buffer, Parcel* reply,
                   status_t* status, bool* anyByte);

// ---- FREE ----
// Client: FREE frames on their own.
bool sendFrees(int fd, const Peer& peer, const std::vector<uint32_t>& frees);
// Server: the offsets in a FREE payload.
std::vector<uint32_t> parseFrees(const uint8_t* payload, size_t length);

// ---- both ----
// Writes all of `iov`; false on any error, or once `peer` is gone (the
// socket's send timeout wakes it to look).
bool sendAll(int fd, const Peer& peer, iovec* iov, size_t count);
// Reads exactly `len` bytes; false on end of stream or error, or once
// `peer` is gone (the socket's receive timeout wakes it to look).
bool readFully(int fd, const Peer& peer, void* buf, size_t len);
// Gives a connected socket buffers that hold a whole transaction.
void sizeBuffers(int fd);

}  // namespace wire
}  // namespace android

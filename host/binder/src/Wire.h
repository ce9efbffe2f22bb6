// The stand-in transport's framing, shared by the client and the server.
//
// One stream socket per connection. After the server has admitted a peer it
// sends HELLO carrying the registration's instance id; the client answers
// with SETUP, which carries its transaction buffer (see Arena.h) as an
// SCM_RIGHTS descriptor. From then on the client sends PING or TRANSACT
// frames and the server answers each with one REPLY. A frame is a fixed
// header followed by `length` bytes of payload.
//
// A small reply travels inline, after its header. A large one is written
// by the server straight into the client's buffer: the server asks for room
// (PLACE: size and bulk offset), the client reserves it in its buffer and
// answers (ROOM: the offset, or -1 when it has no room, and then the reply
// fails), and the reply is only a notice of where it lies (PLACED). The
// client frees the room when the reply parcel is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace android {

class Parcel;

namespace regdir {
class Dir;
}

namespace wire {

constexpr uint32_t kMagic = 0x4d4c4f54;  // "TOLM" in little-endian byte order

enum Kind : uint32_t {
    kHello = 1,     // server -> client, payload: uint64 instance id
    kPing = 2,      // client -> server, no payload
    kTransact = 3,  // client -> server, `code` is the transaction code
    kReply = 4,     // server -> client, `code` is the status
    kSetup = 5,     // client -> server, payload: uint64 buffer size, with its fd
    kPlace = 6,     // server -> client, payload: uint32 size, uint32 bulk offset
    kRoom = 7,      // client -> server, `code` is the offset given, or -1
    kPlaced = 8,    // server -> client, `code` is the status, payload: uint32
                    // offset, uint32 size
};

// Replies larger than this are placed in the client's buffer. Placing one
// costs an exchange with the client (it answers with the room), about one
// round trip; sending one inline costs two more copies, through the
// socket. Up to 64 KiB of data and a small head, the copies cost less.
constexpr size_t kLargestInline = 64 * 1024 + 64;

struct Header {
    uint32_t magic;
    uint32_t kind;
    int32_t code;
    uint32_t length;
};
static_assert(sizeof(Header) == 16, "the header is four 32-bit words");

// Whether a transaction of `size` bytes of parcel data may cross at all.
// The one place that says so: requests, replies and room asked for are all
// checked against it.
bool fitsTransaction(size_t size);

// Writes the whole frame; false on any error (the peer is gone).
bool sendFrame(int fd, uint32_t kind, int32_t code, const void* payload, size_t length);

// Sends a parcel as one frame, its tail included, without copying it.
bool sendFrame(int fd, uint32_t kind, int32_t code, const Parcel& parcel);

// Reads exactly `len` bytes; false on end of stream or error.
bool readFully(int fd, void* buf, size_t len);
// The same, giving up after `timeoutMs` without a byte.
bool readFullyWithin(int fd, void* buf, size_t len, int timeoutMs);

// Sends SETUP with this process's transaction buffer.
bool sendSetup(int fd);

// Gives a connected socket buffers that hold a whole transaction, so that
// a large one crosses in as few wake-ups as the kernel allows.
void sizeBuffers(int fd);

// Connects to `name` in the registry `dir` and reads its HELLO. Returns the
// connected descriptor and the instance id, or -1 (with *why saying why
// when it is more than "not registered").
int connectService(const regdir::Dir& dir, const std::string& name, uint64_t* instanceId,
                   std::string* why);

}  // namespace wire
}  // namespace android

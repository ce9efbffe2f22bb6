// The process's transaction buffer, as binder maps one into every process:
// a sealed memfd of host::transactionBudget() bytes, mapped once. Every
// payload in flight to this process lives in it, from the moment the sender
// places it until the parcel holding it is freed, so they all share its
// size. The peers this process calls map it too and write their replies
// straight into it; requests to this process's services are received into
// it from the socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace android {
namespace arena {

// Where the payloads of a large transaction start to matter: the offset, in
// the parcel, at which a bulk array begins. A region is placed so that this
// offset falls on a page boundary when the arena has room for it, so the
// kernel's copies into and out of the bulk are page-aligned.
constexpr size_t kPage = 4096;

// The descriptor of this process's arena, created on first use; -1 when it
// cannot be shared (then peers send their replies inline).
int fd();
// Its size in bytes.
size_t size();
// Its mapping in this process.
uint8_t* base();

// Reserves `size` bytes; returns the offset, or -1 when they do not fit in
// what is free. `bulkAt` is the offset within the region that should fall
// on a page boundary (0 when nothing in it matters).
long allocate(size_t size, size_t bulkAt);
// Gives back what allocate() returned for `size` bytes.
void release(size_t offset, size_t size);
// Bytes currently reserved; for tests.
size_t inUse();

// A peer's arena as this process maps it, shared by every connection from
// that peer process.
class Peer {
public:
    ~Peer();
    uint8_t* base() const { return mBase; }
    size_t size() const { return mSize; }

    // Maps the arena behind `fd` (taking the descriptor over), or null when
    // it is not a sealed shared memory object this process can write.
    static std::shared_ptr<Peer> map(int fd);

private:
    Peer(uint8_t* base, size_t size, dev_t dev, ino_t ino)
        : mBase(base), mSize(size), mDev(dev), mIno(ino) {}
    uint8_t* const mBase;
    const size_t mSize;
    const dev_t mDev;
    const ino_t mIno;
};

}  // namespace arena
}  // namespace android

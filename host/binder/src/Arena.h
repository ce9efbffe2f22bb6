// Transaction buffers, as binder maps them into every process.
//
// - A service's own buffer: the requests its serving threads have taken in
//   live in it from the moment they have fully arrived until they are
//   answered, each copied once, 8-byte aligned. Its size,
//   limits::bufferSize(), is a bound on the bytes of requests in flight in
//   the whole process (and of a client's inline replies): an atomic count,
//   never a lock, so that no step of a call takes a lock that every call
//   shares. Where a request lies is the serving thread's own affair
//   (Room): a request that came whole in its connection's read-ahead stays
//   there if it lies on a word (else it is copied out, a few hundred bytes
//   at most); one that arrived over several steps stays where it was kept
//   aside meanwhile; one that was whole in the socket is read into its
//   thread's area, a mapping of the buffer's size that only that thread
//   places rooms in (or onto the heap, when its area is cut up by rooms it
//   still holds). Virtual memory: one buffer's size for each thread that
//   has read a request from the socket into its area. Resident: the bytes
//   in flight, the first 64 KiB of each area, and what areas keep of the
//   pages larger requests touched: an area that goes idle while all of
//   them keep more than one buffer's size drops its pages past its first
//   64 KiB.
// - A caller's reply buffer: a sealed memfd of exactly limits::bufferSize()
//   bytes that a BpBinder creates and hands to the serving process at
//   SETUP. The serving process alone allocates in it, at reply time, and
//   writes each reply there once; the caller only reads it and says, with
//   a FREE command, which replies it is done with (see Wire.h).
#pragma once

#include <android-base/unique_fd.h>
#include <binder/Parcel.h>
#include <sys/types.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace android {
namespace arena {

constexpr size_t kPage = 4096;

// First-fit placement of regions in a buffer of `size` bytes, in words of
// `grain` bytes (4 by default: parcels are made of 4-byte words). A region
// starts on a page when the buffer has room for that, else on a 64-byte
// line: the kernel's copies into and out of it are then at their fastest.
// Only when neither fits (the last bytes below the buffer's whole size) is
// it placed on a word.
class Allocator {
public:
    explicit Allocator(size_t size, size_t grain = 4);
    // The region's offset, or -1 when it does not fit in what is free.
    long allocate(size_t size);
    // Makes the region at `offset` `size` bytes long where it lies: a
    // smaller size gives the rest back; a larger one takes what is free
    // right after it. False when none starts there or it cannot grow.
    bool resize(size_t offset, size_t size);
    // Gives back the region at `offset`; false when none starts there.
    bool release(size_t offset);
    size_t inUse();

private:
    void carveLocked(std::map<size_t, size_t>::iterator at, size_t offset, size_t size);
    void freeLocked(size_t offset, size_t size);

    const size_t mSize;
    const size_t mGrain;
    std::mutex mLock;                // guards the three below
    std::map<size_t, size_t> mFree;  // offset -> length, coalesced
    std::map<size_t, size_t> mUsed;  // offset -> length
    size_t mUsedBytes = 0;
};

class Area;

// A request's room in this process's buffer, held until release() (or its
// end). It may be released on another thread than the one that took it.
class Room {
public:
    Room() = default;
    ~Room() { release(); }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Room for a request of `size` bytes (not 0), 8-byte aligned, from the
    // calling thread's area; false, holding nothing, when the requests in
    // flight would pass limits::bufferSize().
    bool take(size_t size);
    // Counts the `size` bytes at `at` (8-byte aligned, the caller's to keep
    // until release()) as a request in flight where they lie; false,
    // holding nothing, when the requests in flight would pass the bound.
    bool adopt(uint8_t* at, size_t size);
    // The same for the `size` bytes of `*data` (from new[]), which it then
    // owns; false, leaving `*data` as it was, when past the bound.
    bool adopt(std::unique_ptr<uint8_t[]>* data, size_t size);
    void release();
    uint8_t* data() const { return mAt; }
    bool held() const { return mAt != nullptr; }

private:
    enum class Where : uint8_t { kArea, kInPlace, kHeap };
    // Counts `size` bytes at `at`, outside any area, as this room.
    bool holdOutside(uint8_t* at, size_t size, Where where);
    uint8_t* mAt = nullptr;
    size_t mSize = 0;
    Area* mArea = nullptr;  // the area it came from
    Where mWhere = Where::kArea;
};

// Room for an inline reply of `size` bytes in a client process: one
// allocator over a mapping of its own (such replies are rare: a client
// without a buffer to share), counted in the same bound; null when the
// bound leaves no room for it. releaseInline() takes the same size.
uint8_t* placeInline(size_t size);
void releaseInline(const uint8_t* at, size_t size);

// Bytes of this process's buffers in use: requests taken in, inline
// replies, and replies held by its parcels; for tests.
size_t inUse();

// A caller's reply buffer, shared by every connection of one BpBinder and
// kept alive by the reply parcels that still point into it.
class ReplyBuffer : public virtual RefBase {
public:
    // A new buffer, or null when this process cannot share one (a file-size
    // limit below the buffer size; peers then send their replies inline).
    static sp<ReplyBuffer> create();

    int fd() const { return mFd.get(); }
    size_t size() const { return mSize; }
    const uint8_t* base() const { return mBase; }

    // Counts a reply of `size` bytes at `offset` as held by this process.
    void hold(size_t size);
    // The reply at `offset` was taken out: its free goes with the next
    // message that goes to the serving process.
    void done(uint32_t offset, size_t size);
    // Takes the frees waiting to be sent.
    std::vector<uint32_t> takeFrees();
    // Puts frees back that could not be sent.
    void putBack(const std::vector<uint32_t>& frees);
    // Called (outside any lock of the buffer) after each done().
    void setOnFree(std::function<void()> onFree);

private:
    ReplyBuffer(android::base::unique_fd fd, uint8_t* base, size_t size)
        : mFd(std::move(fd)), mBase(base), mSize(size) {}
    ~ReplyBuffer() override;

    const android::base::unique_fd mFd;
    uint8_t* const mBase;
    const size_t mSize;
    std::mutex mLock;
    std::vector<uint32_t> mFrees;   // guarded by mLock
    std::function<void()> mOnFree;  // guarded by mLock
};

// A caller's reply buffer as the serving process maps it, shared by every
// connection that brought it, with the allocator of its replies.
class CallerBuffer {
public:
    ~CallerBuffer();
    uint8_t* base() const { return mBase; }
    size_t size() const { return mSize; }
    Allocator& allocator() { return mAllocator; }

    // Maps the buffer behind `fd` for a peer of `uid`, or null, with *why
    // saying what is wrong with it: it must be a memfd on ordinary shared
    // memory (not huge pages), of exactly limits::bufferSize() bytes, open for
    // writing, sealed against growing, shrinking and further sealing, and
    // the uid must hold fewer than limits::kBuffersPerUid. Does not close
    // `fd`.
    static std::shared_ptr<CallerBuffer> map(int fd, uid_t uid, std::string* why);

private:
    CallerBuffer(uint8_t* base, size_t size, dev_t dev, ino_t ino, uid_t uid)
        : mBase(base), mSize(size), mDev(dev), mIno(ino), mUid(uid), mAllocator(size) {}
    uint8_t* const mBase;
    const size_t mSize;
    const dev_t mDev;
    const ino_t mIno;
    const uid_t mUid;
    Allocator mAllocator;
};

// A reply's room in a caller's buffer, as its parcel's placer: the parcel
// writes the reply straight into it (Parcel.h).
class ReplyRoom final : public Parcel::Placer {
public:
    explicit ReplyRoom(CallerBuffer* buffer) : mBuffer(buffer) {}
    virtual ~ReplyRoom() = default;

    uint8_t* place(size_t size) override;
    bool resize(uint8_t* at, size_t size) override;
    // Does nothing for the room handed over.
    void release(uint8_t* at) override;

    // The room at `at` trimmed to the reply's `size` bytes and the
    // caller's from now on, to be freed by its FREE: its offset.
    uint32_t handOver(const uint8_t* at, size_t size);
    // Takes the room handed over back (the caller never learnt of it).
    void takeBack();

private:
    CallerBuffer* const mBuffer;
    long mHandedOver = -1;
};

}  // namespace arena
}  // namespace android

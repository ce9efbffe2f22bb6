/*
 * Hands out regions of fixed-size buffers through one offset allocator, used both for requests in
 * this process's private mapping and for replies in memory shared between caller and server. The
 * allocator's bookkeeping lives in maps outside the buffer, not in headers within it. A reply
 * passes through ReplyRoom: it is placed, possibly resized, then handed over, after which its
 * region stays allocated until something frees it by offset. On the caller's side done() queues
 * such offsets until takeFrees() collects them. Mapped caller buffers are shared process-wide,
 * keyed by the file behind the descriptor.
 */
#include "Arena.h"

#include <android/log.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Limits.h"

namespace android {
namespace arena {

namespace {

constexpr const char* kTag = "hostbinder";
constexpr size_t kGrain = 4;  // parcels are made of 4-byte words
constexpr size_t kLine = 64;

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Bytes of reply buffers held by this process's parcels.
std::atomic<size_t> sHeld{0};

}  // namespace

// A size of 0 leaves nothing free, so even an empty request fails.
Allocator::Allocator(size_t size) : mSize(size) {
    if (size != 0) mFree.emplace(0, size);
}

// `at` must be a free range covering the whole region. Its bounds are read before the erase
// invalidates it. Up to two leftovers stay free: taking 5000 bytes at 128 out of 100..8192 leaves
// 100..128 and 5128..8192.
void Allocator::carveLocked(std::map<size_t, size_t>::iterator at, size_t offset, size_t size) {
    const size_t start = at->first;
    const size_t end = start + at->second;
    mFree.erase(at);
    if (offset > start) mFree.emplace(start, offset - start);
    if (offset + size < end) mFree.emplace(offset + size, end - offset - size);
    mUsed.emplace(offset, size);
    mUsedBytes += size;
}

long Allocator::allocate(size_t size) {
    if (size > mSize) return -1;
    // An empty request still takes one word, so that no two regions share an offset.
    const size_t n = roundUp(size == 0 ? kGrain : size, kGrain);
    std::lock_guard<std::mutex> lock(mLock);
    // Alignment is the outer loop, so a page-aligned fit in a later range beats a line-aligned one
    // in an earlier range. With only 100..8192 free, 5000 bytes do not fit from 4096 but do from
    // 128.
    for (const size_t align : {kPage, kLine, kGrain}) {
        for (auto it = mFree.begin(); it != mFree.end(); ++it) {
            const size_t offset = roundUp(it->first, align);
            if (offset + n <= it->first + it->second) {
                carveLocked(it, offset, n);
                return static_cast<long>(offset);
            }
        }
    }
    return -1;
}

bool Allocator::resize(size_t offset, size_t size) {
    const size_t n = roundUp(size == 0 ? kGrain : size, kGrain);
    std::lock_guard<std::mutex> lock(mLock);
    auto used = mUsed.find(offset);
    if (used == mUsed.end() || n > mSize) return false;
    const size_t had = used->second;
    if (n <= had) {
        used->second = n;
        mUsedBytes -= had - n;
        if (n < had) freeLocked(offset + n, had - n);
        return true;
    }
    // Growth needs a free range starting exactly at the region's end. Since free neighbours are
    // merged, that one range is all the free space there.
    auto next = mFree.find(offset + had);
    if (next == mFree.end() || next->second < n - had) return false;
    const size_t rest = next->second - (n - had);
    mFree.erase(next);
    if (rest != 0) mFree.emplace(offset + n, rest);
    used->second = n;
    mUsedBytes += n - had;
    return true;
}

void Allocator::freeLocked(size_t offset, size_t n) {
    auto next = mFree.lower_bound(offset);
    size_t start = offset;
    size_t end = offset + n;
    if (next != mFree.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            mFree.erase(prev);
        }
    }
    if (next != mFree.end() && next->first == end) {
        end += next->second;
        mFree.erase(next);
    }
    mFree.emplace(start, end - start);
}

bool Allocator::release(size_t offset) {
    std::lock_guard<std::mutex> lock(mLock);
    auto used = mUsed.find(offset);
    if (used == mUsed.end()) return false;
    // The length comes from mUsed, not from the caller, so an offset where no region starts
    // changes nothing.
    const size_t n = used->second;
    mUsed.erase(used);
    mUsedBytes -= n;
    freeLocked(offset, n);
    return true;
}

size_t Allocator::inUse() {
    std::lock_guard<std::mutex> lock(mLock);
    return mUsedBytes;
}

namespace {

struct Requests {
    uint8_t* base = nullptr;
    Allocator allocator;
    explicit Requests(size_t size) : allocator(size) {}
};

Requests& ownRequests() {
    // Built once, on first use, and never deleted, so references to it stay valid until the
    // process ends.
    static Requests* const sOwn = [] {
        const size_t size = limits::bufferSize();
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot map a transaction buffer: %s",
                                strerror(errno));
            // The base stays null and the allocator has no room, so a failed mapping shows up as
            // failed allocations.
            return new Requests(0);
        }
        auto* r = new Requests(size);
        r->base = static_cast<uint8_t*>(at);
        return r;
    }();
    return *sOwn;
}

}  // namespace

uint8_t* requestBase() { return ownRequests().base; }
Allocator& requests() { return ownRequests().allocator; }
size_t inUse() { return requests().inUse() + sHeld.load(); }

sp<ReplyBuffer> ReplyBuffer::create() {
    const size_t size = limits::bufferSize();
    // A file-size limit applies to a memfd too (and growing one past it
    // raises SIGXFSZ): under a lower one the process has no buffer to share.
    rlimit fsize{};
    if (getrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
        (fsize.rlim_cur != RLIM_INFINITY && fsize.rlim_cur < size)) {
        return nullptr;
    }
    // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and adding
    // them below would fail.
    android::base::unique_fd fd(memfd_create("tolm-binder", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.ok()) return nullptr;
    void* at = MAP_FAILED;
    // The size must be set before the seals, because F_SEAL_GROW would refuse it afterwards. These
    // are the seals CallerBuffer::map() demands.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) == 0 &&
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        // Only the serving process writes it.
        at = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    }
    if (at == MAP_FAILED) return nullptr;
    return new ReplyBuffer(std::move(fd), static_cast<uint8_t*>(at), size);
}

ReplyBuffer::~ReplyBuffer() { munmap(mBase, mSize); }

void ReplyBuffer::hold(size_t size) { sHeld += size; }

void ReplyBuffer::done(uint32_t offset, size_t size) {
    sHeld -= size;
    // The callback is copied under the lock and run after it, so it may call takeFrees() without
    // deadlock. The offset is queued first, so the callback can already find it.
    std::function<void()> onFree;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mFrees.push_back(offset);
        onFree = mOnFree;
    }
    if (onFree) onFree();
}

// A done() that has already copied the old callback may still run it after this returns.
void ReplyBuffer::setOnFree(std::function<void()> onFree) {
    std::lock_guard<std::mutex> lock(mLock);
    mOnFree = std::move(onFree);
}

std::vector<uint32_t> ReplyBuffer::takeFrees() {
    std::lock_guard<std::mutex> lock(mLock);
    return std::exchange(mFrees, {});
}

void ReplyBuffer::putBack(const std::vector<uint32_t>& frees) {
    std::lock_guard<std::mutex> lock(mLock);
    mFrees.insert(mFrees.end(), frees.begin(), frees.end());
}

namespace {

// Weak pointers let a mapping end with its last user. perUid counts mappings, not the connections
// sharing them.
struct Mapped {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<CallerBuffer>> byFile;
    std::map<uid_t, size_t> perUid;
};

Mapped& mapped() {
    static Mapped* const sMapped = new Mapped;
    return *sMapped;
}

}  // namespace

CallerBuffer::~CallerBuffer() {
    munmap(mBase, mSize);
    std::lock_guard<std::mutex> lock(mapped().lock);
    auto it = mapped().byFile.find({mDev, mIno});
    // Between the last reference going and this lock, map() may have mapped the same file anew.
    // The slot then holds a live buffer and must stay.
    if (it != mapped().byFile.end() && it->second.expired()) mapped().byFile.erase(it);
    if (--mapped().perUid[mUid] == 0) mapped().perUid.erase(mUid);
}

std::shared_ptr<CallerBuffer> CallerBuffer::map(int fd, uid_t uid, std::string* why) {
    struct stat st {};
    struct statfs fs {};
    const int seals = fcntl(fd, F_GET_SEALS);
    const int mode = fcntl(fd, F_GETFL);
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    // Huge pages are refused: punched out, they would turn our writes into
    // SIGBUS. An unsealed file could be cut or grown under the mapping.
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0 || !S_ISREG(st.st_mode) ||
        fs.f_type != TMPFS_MAGIC) {
        *why = "not a memfd on ordinary shared memory";
    } else if (seals < 0 || (seals & kSeals) != kSeals ||
               (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
        *why = "not sealed against growing, shrinking and sealing, or sealed against writing";
    } else if (static_cast<uint64_t>(st.st_size) != limits::bufferSize()) {
        *why =
            "of " + std::to_string(st.st_size) + " bytes, not " + std::to_string(limits::bufferSize());
    } else if (mode < 0 || (mode & O_ACCMODE) != O_RDWR) {
        *why = "not open for writing";
    }
    // *why doubles as the verdict of the checks above, so it must be empty on entry.
    if (!why->empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mapped().lock);
    // Device and inode identify the file, so another descriptor for it finds the same mapping and
    // the same allocator. Two allocators over one file would give out the same bytes twice. A
    // buffer already known costs the uid nothing more.
    auto& slot = mapped().byFile[{st.st_dev, st.st_ino}];
    if (auto known = slot.lock()) return known;
    if (mapped().perUid[uid] >= limits::kBuffersPerUid) {
        *why = "one buffer more than the " + std::to_string(limits::kBuffersPerUid) +
               " a uid may have mapped";
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        *why = std::string("cannot be mapped: ") + strerror(errno);
        return nullptr;
    }
    // Counted only once the mapping exists, to match the one decrement in the destructor.
    ++mapped().perUid[uid];
    std::shared_ptr<CallerBuffer> buffer(
        new CallerBuffer(static_cast<uint8_t*>(at), size, st.st_dev, st.st_ino, uid));
    slot = buffer;
    return buffer;
}

uint8_t* ReplyRoom::place(size_t size) {
    if (!limits::fitsTransaction(size)) return nullptr;
    const long at = mBuffer->allocator().allocate(size);
    return at < 0 ? nullptr : mBuffer->base() + at;
}

bool ReplyRoom::resize(uint8_t* at, size_t size) {
    return limits::fitsTransaction(size) &&
           mBuffer->allocator().resize(static_cast<size_t>(at - mBuffer->base()), size);
}

// mHandedOver is -1 until handOver(), which no offset equals, so before that every room is really
// released.
void ReplyRoom::release(uint8_t* at) {
    const long offset = at - mBuffer->base();
    if (offset != mHandedOver) mBuffer->allocator().release(static_cast<size_t>(offset));
}

// The region is trimmed where it lies, so the bytes already written stay put and the offset
// remains valid for the peer.
uint32_t ReplyRoom::handOver(const uint8_t* at, size_t size) {
    const size_t offset = static_cast<size_t>(at - mBuffer->base());
    mBuffer->allocator().resize(offset, size);
    mHandedOver = static_cast<long>(offset);
    return static_cast<uint32_t>(offset);
}

// Resetting to -1 makes a second call, or one with nothing handed over, do nothing.
void ReplyRoom::takeBack() {
    if (mHandedOver >= 0) mBuffer->allocator().release(static_cast<size_t>(mHandedOver));
    mHandedOver = -1;
}

}  // namespace arena
}  // namespace android

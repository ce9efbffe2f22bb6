#include "Arena.h"

#include <android/log.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "Limits.h"

namespace android {
namespace arena {

namespace {

constexpr const char* kTag = "hostbinder";
constexpr size_t kLine = 64;
// Requests are read as words.
constexpr size_t kWord = 8;
// What an area keeps of its pages whatever happens.
constexpr size_t kKeep = 64 * 1024;

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Bytes of reply buffers held by this process's parcels.
std::atomic<size_t> sHeld{0};

}  // namespace

Allocator::Allocator(size_t size, size_t grain) : mSize(size), mGrain(grain) {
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
    const size_t n = roundUp(size == 0 ? mGrain : size, mGrain);
    std::lock_guard<std::mutex> lock(mLock);
    for (const size_t align : {kPage, kLine, mGrain}) {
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
    const size_t n = roundUp(size == 0 ? mGrain : size, mGrain);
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

// Bytes of requests and inline replies in flight in this process: never
// more than limits::bufferSize().
std::atomic<size_t> sInFlight{0};
// Bytes of requests in flight that lie where they were read, or on the
// heap (those in areas are counted by the areas' allocators).
std::atomic<size_t> sOutside{0};
// Bytes of pages past the first kKeep of each area that areas have touched
// and still keep.
std::atomic<size_t> sRetained{0};

// Takes `size` bytes of the bound; false when they would pass it.
bool charge(size_t size) {
    static const size_t sLimit = limits::bufferSize();
    size_t now = sInFlight.load(std::memory_order_relaxed);
    do {
        if (size > sLimit - now) return false;
    } while (!sInFlight.compare_exchange_weak(now, now + size, std::memory_order_relaxed));
    return true;
}

void uncharge(size_t size) { sInFlight.fetch_sub(size, std::memory_order_relaxed); }

}  // namespace

// A mapping of the buffer's size in which one thread, its owner, places
// the rooms of the requests it takes in; any thread may give one back.
class Area {
public:
    Area() : mSize(limits::bufferSize()), mBase(mapArea(mSize)), mAllocator(mBase ? mSize : 0, kWord) {}

    Allocator& allocator() { return mAllocator; }
    uint8_t* base() const { return mBase; }

    // The owner's: a room of `size` bytes, or null when none is free.
    uint8_t* place(size_t size) {
        const long at = mAllocator.allocate(size);
        if (at < 0) return nullptr;
        const size_t end = roundUp(static_cast<size_t>(at) + size, kPage);
        if (end > mTouched) {
            const size_t from = std::max(mTouched, kKeep);
            if (end > from) sRetained += end - from;
            mTouched = end;
        }
        return mBase + at;
    }
    void give(const uint8_t* at) { mAllocator.release(static_cast<size_t>(at - mBase)); }

    // The owner's: an area that holds no room drops its pages past the
    // first kKeep bytes when areas keep more than one buffer's size of
    // them, or `always`. Nobody else places rooms in it meanwhile.
    void trimIfIdle(bool always) {
        if (mTouched <= kKeep) return;
        if (!always && sRetained.load(std::memory_order_relaxed) <= mSize) return;
        if (mAllocator.inUse() != 0) return;
        madvise(mBase + kKeep, mTouched - kKeep, MADV_DONTNEED);
        sRetained -= mTouched - kKeep;
        mTouched = kKeep;
    }

private:
    static uint8_t* mapArea(size_t size) {
        void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) return static_cast<uint8_t*>(at);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot map a transaction buffer: %s",
                            strerror(errno));
        return nullptr;
    }

    const size_t mSize;
    uint8_t* const mBase;
    Allocator mAllocator;
    size_t mTouched = 0;  // the owner's: the end of the pages it has used
};

namespace {

// Every area, never unmapped; those of threads that have ended wait for a
// new thread to own them. Its lock is taken once in each thread's life.
struct Areas {
    std::mutex lock;
    std::vector<Area*> all;
    std::vector<Area*> spare;
};

Areas& areas() {
    static Areas* const sAreas = new Areas;
    return *sAreas;
}

Area* newArea() {
    auto* area = new Area;
    areas().all.push_back(area);
    return area;
}

struct OwnArea {
    Area* area = nullptr;
    ~OwnArea() {
        if (area == nullptr) return;
        area->trimIfIdle(true);
        std::lock_guard<std::mutex> lock(areas().lock);
        areas().spare.push_back(area);
    }
};

thread_local OwnArea tOwn;

Area* ownArea() {
    if (tOwn.area == nullptr) {
        std::lock_guard<std::mutex> lock(areas().lock);
        if (areas().spare.empty()) {
            tOwn.area = newArea();
        } else {
            tOwn.area = areas().spare.back();
            areas().spare.pop_back();
        }
    }
    return tOwn.area;
}

Area& inlineArea() {
    static Area* const sInline = [] {
        std::lock_guard<std::mutex> lock(areas().lock);
        return newArea();
    }();
    return *sInline;
}

}  // namespace

bool Room::take(size_t size) {
    release();
    if (!charge(size)) return false;
    Area* area = ownArea();
    if (uint8_t* at = area->place(size)) {
        mAt = at;
        mArea = area;
        mWhere = Where::kArea;
    } else {
        // Its area is cut up by the rooms it still holds, while the bound
        // has room: on the heap.
        mAt = new (std::nothrow) uint8_t[size];
        if (mAt == nullptr) {
            uncharge(size);
            return false;
        }
        mWhere = Where::kHeap;
        sOutside += size;
    }
    mSize = size;
    return true;
}

bool Room::adopt(std::unique_ptr<uint8_t[]>* data, size_t size) {
    release();
    if (!charge(size)) return false;
    return holdOutside(data->release(), size, Where::kHeap);
}

bool Room::adopt(uint8_t* at, size_t size) {
    release();
    if (!charge(size)) return false;
    return holdOutside(at, size, Where::kInPlace);
}

bool Room::holdOutside(uint8_t* at, size_t size, Where where) {
    mAt = at;
    mSize = size;
    mWhere = where;
    sOutside += size;
    return true;
}

void Room::release() {
    if (mAt == nullptr) return;
    Area* const area = mArea;
    switch (mWhere) {
        case Where::kArea:
            area->give(mAt);
            break;
        case Where::kHeap:
            delete[] mAt;
            sOutside -= mSize;
            break;
        case Where::kInPlace:
            sOutside -= mSize;
            break;
    }
    uncharge(mSize);
    mAt = nullptr;
    mArea = nullptr;
    mSize = 0;
    // Out of the bound first: the next request need not wait for this.
    if (area != nullptr && tOwn.area == area) area->trimIfIdle(false);
}

uint8_t* placeInline(size_t size) {
    if (!charge(size)) return nullptr;
    Area& area = inlineArea();
    const long at = area.allocator().allocate(size);
    if (at < 0) {
        uncharge(size);
        return nullptr;
    }
    return area.base() + at;
}

void releaseInline(const uint8_t* at, size_t size) {
    inlineArea().give(at);
    uncharge(size);
}

size_t inUse() {
    size_t n = sOutside.load() + sHeld.load();
    std::lock_guard<std::mutex> lock(areas().lock);
    for (Area* area : areas().all) n += area->allocator().inUse();
    return n;
}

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

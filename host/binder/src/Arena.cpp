#include "Arena.h"

#include <android/log.h>
#include <binder/HostBinder.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace android {
namespace arena {

namespace {

constexpr const char* kTag = "hostbinder";
constexpr size_t kGrain = 4;  // parcels are made of 4-byte words
constexpr size_t kLargestPeer = size_t{1} << 30;

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct Own {
    int fd = -1;
    uint8_t* base = nullptr;
    size_t size = 0;

    std::mutex lock;                // guards the two below
    std::map<size_t, size_t> free;  // offset -> length, coalesced
    size_t used = 0;
};

Own& own() {
    static Own* const sOwn = [] {
        auto* o = new Own;
        const size_t size = roundUp(host::transactionBudget(), kGrain);
        // A file-size limit applies to a memfd too (and growing one past it
        // raises SIGXFSZ): under a lower one the buffer is this process's
        // alone, and peers answer it inline.
        rlimit fsize{};
        const bool fileFits = getrlimit(RLIMIT_FSIZE, &fsize) == 0 &&
                              (fsize.rlim_cur == RLIM_INFINITY || fsize.rlim_cur >= size);
        int fd = fileFits ? memfd_create("tolm-binder", MFD_CLOEXEC | MFD_ALLOW_SEALING) : -1;
        void* at = MAP_FAILED;
        if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
            at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (at == MAP_FAILED) {
            if (fd >= 0) close(fd);
            fd = -1;
            at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (at == MAP_FAILED) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot map a transaction buffer: %s",
                                strerror(errno));
            return o;
        }
        o->fd = fd;
        o->base = static_cast<uint8_t*>(at);
        o->size = size;
        o->free.emplace(0, size);
        return o;
    }();
    return *sOwn;
}

// Takes [offset, offset + size) out of the free range that starts at `at`.
void carve(Own& o, std::map<size_t, size_t>::iterator at, size_t offset, size_t size) {
    const size_t start = at->first;
    const size_t end = start + at->second;
    o.free.erase(at);
    if (offset > start) o.free.emplace(start, offset - start);
    if (offset + size < end) o.free.emplace(offset + size, end - offset - size);
    o.used += size;
}

}  // namespace

int fd() { return own().fd; }
size_t size() { return own().size; }
uint8_t* base() { return own().base; }

long allocate(size_t size, size_t bulkAt) {
    Own& o = own();
    if (o.base == nullptr || size > o.size) return -1;
    const size_t n = roundUp(size == 0 ? kGrain : size, kGrain);
    std::lock_guard<std::mutex> lock(o.lock);
    if (bulkAt != 0) {
        // First fit with the bulk on a page boundary.
        for (auto it = o.free.begin(); it != o.free.end(); ++it) {
            const size_t offset = roundUp(it->first + bulkAt, kPage) - bulkAt;
            if (offset >= it->first && offset + n <= it->first + it->second) {
                carve(o, it, offset, n);
                return static_cast<long>(offset);
            }
        }
    }
    // Best fit anywhere.
    auto best = o.free.end();
    for (auto it = o.free.begin(); it != o.free.end(); ++it) {
        if (it->second >= n && (best == o.free.end() || it->second < best->second)) best = it;
    }
    if (best == o.free.end()) return -1;
    const size_t offset = best->first;
    carve(o, best, offset, n);
    return static_cast<long>(offset);
}

void release(size_t offset, size_t size) {
    Own& o = own();
    const size_t n = roundUp(size == 0 ? kGrain : size, kGrain);
    std::lock_guard<std::mutex> lock(o.lock);
    o.used -= n;
    auto next = o.free.lower_bound(offset);
    size_t start = offset;
    size_t end = offset + n;
    if (next != o.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            o.free.erase(prev);
        }
    }
    if (next != o.free.end() && next->first == end) {
        end += next->second;
        o.free.erase(next);
    }
    o.free.emplace(start, end - start);
}

size_t inUse() {
    Own& o = own();
    std::lock_guard<std::mutex> lock(o.lock);
    return o.used;
}

namespace {

struct Peers {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Peer>> byFile;
};

Peers& peers() {
    static Peers* const sPeers = new Peers;
    return *sPeers;
}

}  // namespace

Peer::~Peer() {
    munmap(mBase, mSize);
    std::lock_guard<std::mutex> lock(peers().lock);
    auto it = peers().byFile.find({mDev, mIno});
    if (it != peers().byFile.end() && it->second.expired()) peers().byFile.erase(it);
}

std::shared_ptr<Peer> Peer::map(int fd) {
    struct stat st {};
    // Sealed against shrinking, or the peer could cut the file under our
    // mapping and turn our writes into SIGBUS.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 || (seals & F_SEAL_SHRINK) == 0 ||
        st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kLargestPeer) {
        close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(peers().lock);
    auto& slot = peers().byFile[{st.st_dev, st.st_ino}];
    if (auto known = slot.lock()) {
        close(fd);
        return known;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (at == MAP_FAILED) return nullptr;
    std::shared_ptr<Peer> peer(new Peer(static_cast<uint8_t*>(at), size, st.st_dev, st.st_ino));
    slot = peer;
    return peer;
}

}  // namespace arena
}  // namespace android

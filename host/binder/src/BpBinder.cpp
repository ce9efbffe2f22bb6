#include "BpBinder.h"

#include <binder/Parcel.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Arena.h"
#include "Registry.h"
#include "Wire.h"

namespace android {

namespace {

// Idle connections kept for the next calls; the rest are closed as their
// calls end. Calls beyond the pool open connections of their own.
constexpr size_t kMaxIdleConnections = 8;

void releaseRoom(void* cookie, const uint8_t* data, size_t /*size*/) {
    arena::release(static_cast<size_t>(data - arena::base()), reinterpret_cast<uintptr_t>(cookie));
}

// Reads a reply's frames: a small one arrives whole, with its header, in
// one call; larger payloads go straight to where they belong.
class Reader {
public:
    explicit Reader(int fd) : mFd(fd) {}

    bool read(void* out, size_t len) {
        auto* to = static_cast<uint8_t*>(out);
        const size_t take = std::min(len, mHave - mUsed);
        if (take != 0) memcpy(to, mBuf + mUsed, take);
        mUsed += take;
        to += take;
        len -= take;
        if (len == 0) return true;
        if (len >= sizeof mBuf) return wire::readFully(mFd, to, len);
        mHave = mUsed = 0;
        while (mHave < len) {
            const ssize_t got = recv(mFd, mBuf + mHave, sizeof mBuf - mHave, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            mHave += static_cast<size_t>(got);
        }
        memcpy(to, mBuf, len);
        mUsed = len;
        return true;
    }

    // Reads and drops `len` bytes.
    bool skip(size_t len) {
        uint8_t sink[16 * 1024];
        while (len != 0) {
            const size_t chunk = std::min(len, sizeof sink);
            if (!read(sink, chunk)) return false;
            len -= chunk;
        }
        return true;
    }

    // Nothing was sent past the reply.
    bool done() const { return mUsed == mHave; }

private:
    const int mFd;
    uint8_t mBuf[sizeof(wire::Header) + 4096];
    size_t mHave = 0;
    size_t mUsed = 0;
};

}  // namespace

BpBinder::BpBinder(std::shared_ptr<const regdir::Dir> dir, std::string name, uint64_t instanceId,
                   int connectedFd)
    : mDir(std::move(dir)), mName(std::move(name)), mInstanceId(instanceId) {
    mIdle.push_back(connectedFd);
}

BpBinder::~BpBinder() {
    for (int fd : mIdle) close(fd);
}

const String16& BpBinder::getInterfaceDescriptor() const { return mDescriptor; }

status_t BpBinder::pingBinder() { return roundTrip(wire::kPing, 0, nullptr, nullptr); }

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    return roundTrip(wire::kTransact, static_cast<int32_t>(code), &data, reply);
}

int BpBinder::takeConnection(status_t* why) {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (mDead) {
            *why = DEAD_OBJECT;
            return -1;
        }
        if (!mIdle.empty()) {
            const int fd = mIdle.back();
            mIdle.pop_back();
            ++mBusy;
            return fd;
        }
        ++mBusy;  // counted while connecting, so waiters know one may come back
        lock.unlock();
        uint64_t id = 0;
        std::string reason;  // the peer check's, told by the next lookup
        int fd = wire::connectService(*mDir, mName, &id, &reason);
        const int err = errno;
        if (fd >= 0 && (id != mInstanceId || !wire::sendSetup(fd))) {
            // Someone registered the name anew: that is another binder.
            close(fd);
            fd = -1;
        }
        lock.lock();
        if (fd >= 0) return fd;
        --mBusy;
        mReturned.notify_all();
        if (id == 0 && err == EACCES) {
            *why = PERMISSION_DENIED;  // refused, but alive
            return -1;
        }
        if (id == 0 && (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS)) {
            // Out of descriptors or memory here, not a dead service: wait
            // for a call in flight to give its connection back.
            if (mBusy == 0) {
                *why = NO_MEMORY;
                return -1;
            }
            mReturned.wait(lock, [&] { return mDead || !mIdle.empty() || mBusy == 0; });
            continue;
        }
        lock.unlock();
        *why = die(-1);
        return -1;
    }
}

void BpBinder::giveBack(int fd) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        --mBusy;
        if (!mDead && mIdle.size() < kMaxIdleConnections) {
            mIdle.push_back(fd);
            mReturned.notify_one();
            return;
        }
        mReturned.notify_all();
    }
    close(fd);
}

void BpBinder::drop(int fd) {
    close(fd);
    std::lock_guard<std::mutex> lock(mLock);
    --mBusy;
    mReturned.notify_all();
}

status_t BpBinder::die(int fd) {
    std::vector<int> idle;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (fd >= 0) --mBusy;
        mDead = true;
        idle.swap(mIdle);
        mReturned.notify_all();
    }
    if (fd >= 0) close(fd);
    for (int i : idle) close(i);
    return DEAD_OBJECT;
}

status_t BpBinder::roundTrip(uint32_t kind, int32_t code, const Parcel* data, Parcel* reply) {
    if (data != nullptr && !wire::fitsTransaction(data->dataSize())) return FAILED_TRANSACTION;
    status_t why = NO_ERROR;
    const int fd = takeConnection(&why);
    if (fd < 0) return why;
    const bool sent = data != nullptr ? wire::sendFrame(fd, kind, code, *data)
                                      : wire::sendFrame(fd, kind, code, nullptr, 0);
    if (!sent) return die(fd);
    Parcel discarded;
    return awaitReply(fd, reply != nullptr ? reply : &discarded);
}

status_t BpBinder::awaitReply(int fd, Parcel* reply) {
    Reader in(fd);
    // The connection goes back to the pool only when nothing was sent past
    // the reply.
    const auto finish = [&](status_t status) {
        if (in.done()) {
            giveBack(fd);
        } else {
            drop(fd);
        }
        return status;
    };
    long room = -1;  // reserved for this reply on the server's request
    size_t roomSize = 0;
    const auto unreserve = [&] {
        if (room >= 0) arena::release(static_cast<size_t>(room), roomSize);
        room = -1;
    };
    // The peer is gone: what was reserved for it goes back with it.
    const auto lost = [&] {
        unreserve();
        return die(fd);
    };
    for (;;) {
        wire::Header header{};
        if (!in.read(&header, sizeof header)) return lost();
        if (header.magic != wire::kMagic) break;
        if (header.kind == wire::kPlace) {
            uint32_t want[2] = {};  // size, bulk offset
            if (header.length != sizeof want) break;
            if (!in.read(want, sizeof want)) return lost();
            // Asked again: the server gave up the room it had.
            unreserve();
            if (wire::fitsTransaction(want[0]) && want[1] <= want[0]) {
                room = arena::allocate(want[0], want[1]);
                roomSize = want[0];
            }
            const int32_t answer = room >= 0 ? static_cast<int32_t>(room) : -1;
            if (!wire::sendFrame(fd, wire::kRoom, answer, nullptr, 0)) return lost();
            continue;
        }
        if (header.kind == wire::kPlaced) {
            uint32_t where[2] = {};  // offset, size
            if (header.length != sizeof where) break;
            if (!in.read(where, sizeof where)) return lost();
            if (room < 0 || where[0] != static_cast<uint32_t>(room) || where[1] > roomSize) break;
            reply->adoptData(arena::base() + room, where[1], releaseRoom,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(roomSize)));
            room = -1;
            return finish(header.code);
        }
        if (header.kind != wire::kReply || !wire::fitsTransaction(header.length)) break;
        unreserve();  // room asked for and not used
        if (header.length == 0) {
            reply->freeData();
            return finish(header.code);
        }
        // Inline replies take their share of the buffer too.
        const long at = arena::allocate(header.length, 0);
        if (at < 0) {
            if (!in.skip(header.length)) return die(fd);
            return finish(FAILED_TRANSACTION);
        }
        uint8_t* into = arena::base() + at;
        if (!in.read(into, header.length)) {
            arena::release(static_cast<size_t>(at), header.length);
            return die(fd);
        }
        reply->adoptData(into, header.length, releaseRoom,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(header.length)));
        return finish(header.code);
    }
    // Out of step with the peer; this connection cannot be trusted again.
    unreserve();
    drop(fd);
    return FAILED_TRANSACTION;
}

}  // namespace android

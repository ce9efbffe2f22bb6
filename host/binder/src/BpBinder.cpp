#include "BpBinder.h"

#include <binder/Parcel.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Limits.h"
#include "Registry.h"
#include "Wire.h"

namespace android {

namespace {

// Most connections to one binder, whatever its server says.
constexpr size_t kMostConnections = 64;

}  // namespace

BpBinder::BpBinder(std::shared_ptr<const regdir::Dir> dir, std::string name, uint64_t instanceId,
                   uint32_t threads, int connectedFd)
    : mDir(std::move(dir)),
      mName(std::move(name)),
      mInstanceId(instanceId),
      mMaxConnections(std::clamp<size_t>(threads, 1, kMostConnections)),
      mBuffer(arena::ReplyBuffer::create()) {
    if (wire::sendSetup(connectedFd, mBuffer.get())) {
        mIdle.push_back(connectedFd);
    } else {
        close(connectedFd);
    }
    if (mBuffer != nullptr) {
        wp<BpBinder> self(this);
        mBuffer->setOnFree([self] {
            if (sp<BpBinder> binder = self.promote()) binder->flushFrees();
        });
    }
}

BpBinder::~BpBinder() {
    if (mBuffer != nullptr) mBuffer->setOnFree(nullptr);
    for (int fd : mIdle) close(fd);
}

const String16& BpBinder::getInterfaceDescriptor() const { return mDescriptor; }

status_t BpBinder::pingBinder() { return roundTrip(wire::kPing, 0, nullptr, nullptr); }

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    return roundTrip(wire::kTransact, static_cast<int32_t>(code), &data, reply);
}

int BpBinder::connect(uint64_t* id, int* err) {
    uint32_t threads = 0;
    std::string reason;  // the peer check's, told by the next lookup
    *id = 0;
    int fd = wire::connectService(*mDir, mName, id, &threads, &reason);
    *err = errno;
    if (fd >= 0 && (*id != mInstanceId || !wire::sendSetup(fd, mBuffer.get()))) {
        // Someone registered the name anew: that is another binder.
        close(fd);
        fd = -1;
        *err = EPIPE;
    }
    return fd;
}

int BpBinder::takeConnection(status_t* why, bool* reused) {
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
            *reused = true;
            return fd;
        }
        if (mBusy >= mMaxConnections) {
            // As many calls in flight as the server has threads: wait for
            // one of them, as binder's callers wait in its queue.
            mReturned.wait(lock,
                           [&] { return mDead || !mIdle.empty() || mBusy < mMaxConnections; });
            continue;
        }
        ++mBusy;  // counted while connecting, so waiters know one may come back
        lock.unlock();
        uint64_t id = 0;
        int err = 0;
        const int fd = connect(&id, &err);
        lock.lock();
        *reused = false;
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
        if (!mDead) {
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

void BpBinder::flushFrees() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // With no call in flight, the next call takes them along; with every
        // connection carrying one, so does the first to come back.
        if (mDead || mBusy == 0 || (mIdle.empty() && mBusy >= mMaxConnections)) return;
        if (!mIdle.empty()) {
            fd = mIdle.back();
            mIdle.pop_back();
        }
        ++mBusy;
    }
    if (fd < 0) {
        uint64_t id = 0;
        int err = 0;
        fd = connect(&id, &err);
        if (fd < 0) {
            std::lock_guard<std::mutex> lock(mLock);
            --mBusy;
            mReturned.notify_all();
            return;
        }
    }
    std::vector<uint32_t> frees = mBuffer->takeFrees();
    if (frees.empty() || wire::sendFrees(fd, frees)) {
        giveBack(fd);
        return;
    }
    // The connection is gone (the server may drop an idle one); the next
    // call takes them along.
    mBuffer->putBack(frees);
    drop(fd);
}

status_t BpBinder::roundTrip(uint32_t kind, int32_t code, const Parcel* data, Parcel* reply) {
    if (data != nullptr && data->error() != NO_ERROR) return data->error();
    if (data != nullptr && !limits::fitsTransaction(data->dataSize())) return FAILED_TRANSACTION;
    status_t why = NO_ERROR;
    bool reused = false;
    int fd = takeConnection(&why, &reused);
    if (fd < 0) return why;
    std::vector<uint32_t> frees;
    if (mBuffer != nullptr) frees = mBuffer->takeFrees();
    Parcel discarded;
    Parcel* into = reply != nullptr ? reply : &discarded;
    for (;;) {
        const bool sent = wire::sendCall(fd, frees, kind, code, data);
        status_t status = NO_ERROR;
        bool anyByte = false;
        const wire::Received got =
            sent ? wire::readReply(fd, mBuffer, into, &status, &anyByte) : wire::Received::kLost;
        if (got == wire::Received::kReply) {
            giveBack(fd);
            return status;
        }
        if (got == wire::Received::kOutOfStep) {
            // This connection cannot be trusted again.
            drop(fd);
            return FAILED_TRANSACTION;
        }
        if (!reused || anyByte) {
            if (mBuffer != nullptr) mBuffer->putBack(frees);
            return die(fd);
        }
        // A server that is short of descriptors drops idle connections
        // before reading from them: the same binder on a new connection
        // has seen neither the frees nor the call. Once.
        close(fd);
        uint64_t id = 0;
        int err = 0;
        fd = connect(&id, &err);
        reused = false;
        if (fd < 0) {
            if (mBuffer != nullptr) mBuffer->putBack(frees);
            {
                std::lock_guard<std::mutex> lock(mLock);
                --mBusy;
                mReturned.notify_all();
            }
            if (id == 0 && err == EACCES) return PERMISSION_DENIED;
            return die(-1);
        }
    }
}

}  // namespace android

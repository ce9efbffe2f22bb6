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

using android::base::unique_fd;

namespace {

// Most connections to one binder, whatever its server says.
constexpr size_t kMostConnections = 64;

}  // namespace

// One count of mBusy: a call in flight, a connection being opened, or
// frees being sent on their own. It ends with its scope: its connection
// goes back to the idle ones when kept (and the binder lives), else it is
// closed, and waiters for a connection are woken.
class BpBinder::Lease {
public:
    explicit Lease(BpBinder* binder) : mBinder(binder) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        unique_fd closing;  // closed outside the lock
        std::lock_guard<std::mutex> lock(mBinder->mLock);
        if (!mCounted) return;
        uncountLocked();
        if (mKept && !mBinder->mDead && fd.ok()) {
            mBinder->mIdle.push_back(std::move(fd));
            return;
        }
        closing = std::move(fd);
    }

    void countLocked() {
        ++mBinder->mBusy;
        mCounted = true;
    }
    void uncountLocked() {
        --mBinder->mBusy;
        mCounted = false;
        mBinder->mReturned.notify_all();
    }
    // Its connection is fit for the next call.
    void keep() { mKept = true; }

    unique_fd fd;

private:
    BpBinder* const mBinder;
    bool mCounted = false;
    bool mKept = false;
};

BpBinder::BpBinder(std::shared_ptr<const regdir::Dir> dir, std::string name, uint64_t instanceId,
                   uint32_t threads, unique_fd connected)
    : mDir(std::move(dir)),
      mName(std::move(name)),
      mInstanceId(instanceId),
      mMaxConnections(std::clamp<size_t>(threads, 1, kMostConnections)),
      mPeer(connected.get()),
      mBuffer(arena::ReplyBuffer::create()) {
    if (wire::sendSetup(connected.get(), mPeer, mBuffer.get())) {
        mIdle.push_back(std::move(connected));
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
}

const String16& BpBinder::getInterfaceDescriptor() const { return mDescriptor; }

status_t BpBinder::pingBinder() { return roundTrip(wire::kPing, 0, nullptr, nullptr); }

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    return roundTrip(wire::kTransact, static_cast<int32_t>(code), &data, reply);
}

unique_fd BpBinder::connect(uint64_t* id, int* err) {
    uint32_t threads = 0;
    std::string reason;  // the peer check's, told by the next lookup
    *id = 0;
    unique_fd fd = wire::connectService(*mDir, mName, id, &threads, &reason);
    *err = errno;
    if (fd.ok() && (*id != mInstanceId || !wire::sendSetup(fd.get(), mPeer, mBuffer.get()))) {
        // Someone registered the name anew: that is another binder.
        fd.reset();
        *err = EPIPE;
    }
    return fd;
}

bool BpBinder::takeConnection(Lease* lease, status_t* why, bool* reused) {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (mDead) {
            *why = DEAD_OBJECT;
            return false;
        }
        if (!mIdle.empty()) {
            lease->fd = std::move(mIdle.back());
            mIdle.pop_back();
            lease->countLocked();
            *reused = true;
            return true;
        }
        if (mBusy >= mMaxConnections) {
            // As many calls in flight as the server has threads: wait for
            // one of them, as binder's callers wait in its queue.
            mReturned.wait(lock,
                           [&] { return mDead || !mIdle.empty() || mBusy < mMaxConnections; });
            continue;
        }
        lease->countLocked();  // counted while connecting, so waiters know one may come back
        lock.unlock();
        uint64_t id = 0;
        int err = 0;
        unique_fd fd = connect(&id, &err);
        lock.lock();
        *reused = false;
        if (fd.ok()) {
            lease->fd = std::move(fd);
            return true;
        }
        lease->uncountLocked();
        if (id == 0 && err == EACCES) {
            *why = PERMISSION_DENIED;  // refused, but alive
            return false;
        }
        if (id == 0 && (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS)) {
            // Out of descriptors or memory here, not a dead service: wait
            // for a call in flight to give its connection back.
            if (mBusy == 0) {
                *why = NO_MEMORY;
                return false;
            }
            mReturned.wait(lock, [&] { return mDead || !mIdle.empty() || mBusy == 0; });
            continue;
        }
        lock.unlock();
        *why = die();
        return false;
    }
}

status_t BpBinder::die() {
    std::vector<unique_fd> idle;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mLock);
    mDead = true;
    idle.swap(mIdle);
    mReturned.notify_all();
    return DEAD_OBJECT;
}

void BpBinder::flushFrees() {
    Lease lease(this);
    {
        std::lock_guard<std::mutex> lock(mLock);
        // With no call in flight, the next call takes them along; with every
        // connection carrying one, so does the first to come back.
        if (mDead || mBusy == 0 || (mIdle.empty() && mBusy >= mMaxConnections)) return;
        if (!mIdle.empty()) {
            lease.fd = std::move(mIdle.back());
            mIdle.pop_back();
        }
        lease.countLocked();
    }
    if (!lease.fd.ok()) {
        uint64_t id = 0;
        int err = 0;
        lease.fd = connect(&id, &err);
        if (!lease.fd.ok()) return;
    }
    std::vector<uint32_t> frees = mBuffer->takeFrees();
    if (frees.empty() || wire::sendFrees(lease.fd.get(), mPeer, frees)) {
        lease.keep();
        return;
    }
    // The connection is gone (the server may drop an idle one); the next
    // call takes them along.
    mBuffer->putBack(frees);
}

status_t BpBinder::roundTrip(uint32_t kind, int32_t code, const Parcel* data, Parcel* reply) {
    if (data != nullptr && data->error() != NO_ERROR) return data->error();
    if (data != nullptr && !limits::fitsTransaction(data->dataSize())) return FAILED_TRANSACTION;
    Lease lease(this);
    status_t why = NO_ERROR;
    bool reused = false;
    if (!takeConnection(&lease, &why, &reused)) return why;
    std::vector<uint32_t> frees;
    if (mBuffer != nullptr) frees = mBuffer->takeFrees();
    Parcel discarded;
    Parcel* into = reply != nullptr ? reply : &discarded;
    for (;;) {
        status_t status = NO_ERROR;
        bool anyByte = false;
        const wire::Received got =
            wire::sendCall(lease.fd.get(), mPeer, frees, kind, code, data)
                ? wire::readReply(lease.fd.get(), mPeer, mBuffer, into, &status, &anyByte)
                : wire::Received::kLost;
        if (got == wire::Received::kReply) {
            lease.keep();
            return status;
        }
        // Out of step, the connection cannot be trusted again (the lease
        // closes it); the binder lives on.
        if (got == wire::Received::kOutOfStep) return FAILED_TRANSACTION;
        if (reused && !anyByte) {
            // A server that is short of descriptors drops idle connections
            // before reading from them: the same binder on a new connection
            // has seen neither the frees nor the call. Once.
            uint64_t id = 0;
            int err = 0;
            lease.fd = connect(&id, &err);
            reused = false;
            if (lease.fd.ok()) continue;
            if (id == 0 && err == EACCES) {
                if (mBuffer != nullptr) mBuffer->putBack(frees);
                return PERMISSION_DENIED;
            }
        }
        if (mBuffer != nullptr) mBuffer->putBack(frees);
        return die();
    }
}

}  // namespace android

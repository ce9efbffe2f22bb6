#include "BpBinder.h"

#include <binder/HostBinder.h>
#include <binder/Parcel.h>
#include <unistd.h>

#include "Registry.h"
#include "Wire.h"

namespace android {

namespace {

constexpr size_t kMaxIdleConnections = 16;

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

status_t BpBinder::pingBinder() { return roundTrip(wire::kPing, 0, nullptr, 0, nullptr); }

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    if (data.dataSize() > host::maxTransactionSize()) return FAILED_TRANSACTION;
    return roundTrip(wire::kTransact, static_cast<int32_t>(code), data.data(), data.dataSize(),
                     reply);
}

int BpBinder::takeConnection() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mIdle.empty()) {
            const int fd = mIdle.back();
            mIdle.pop_back();
            return fd;
        }
    }
    uint64_t id = 0;
    std::string why;
    const int fd = wire::connectService(*mDir, mName, &id, &why);
    if (fd >= 0 && id != mInstanceId) {
        // Someone registered the name anew: that is another binder.
        close(fd);
        return -1;
    }
    return fd;
}

void BpBinder::giveBack(int fd) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mIdle.size() < kMaxIdleConnections) {
            mIdle.push_back(fd);
            return;
        }
    }
    close(fd);
}

status_t BpBinder::die(int fd) {
    if (fd >= 0) close(fd);
    mDead.store(true, std::memory_order_relaxed);
    return DEAD_OBJECT;
}

status_t BpBinder::roundTrip(uint32_t kind, int32_t code, const void* payload, size_t length,
                             Parcel* reply) {
    if (mDead.load(std::memory_order_relaxed)) return DEAD_OBJECT;
    const int fd = takeConnection();
    if (fd < 0) return die(-1);
    if (!wire::sendFrame(fd, kind, code, payload, length)) return die(fd);

    wire::Header header{};
    if (!wire::readFully(fd, &header, sizeof header)) return die(fd);
    if (header.magic != wire::kMagic || header.kind != wire::kReply ||
        header.length > host::maxTransactionSize()) {
        // Out of step with the peer; this connection cannot be trusted again.
        close(fd);
        return FAILED_TRANSACTION;
    }
    Parcel discarded;
    Parcel* into = reply != nullptr ? reply : &discarded;
    if (!wire::readFully(fd, into->setDataForReceive(header.length), header.length)) return die(fd);
    giveBack(fd);
    return header.code;
}

}  // namespace android

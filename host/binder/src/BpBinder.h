// Client side of a binder registered by another process (or by this one:
// the stand-in always goes through the socket, so the transport is real).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <binder/IBinder.h>

namespace android {

namespace regdir {
class Dir;
}

class BpBinder : public IBinder {
public:
    // Takes over `connectedFd`, a connection to `name` in `dir` that has
    // already shown `instanceId`.
    BpBinder(std::shared_ptr<const regdir::Dir> dir, std::string name, uint64_t instanceId,
             int connectedFd);

    status_t pingBinder() override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;
    const String16& getInterfaceDescriptor() const override;

private:
    ~BpBinder() override;

    status_t roundTrip(uint32_t kind, int32_t code, const void* payload, size_t length,
                       Parcel* reply);
    // An idle connection, or a new one to the same registration; -1 when
    // that registration is gone.
    int takeConnection();
    void giveBack(int fd);
    // Marks the binder dead for good, closing `fd` when it is valid.
    status_t die(int fd);

    const std::shared_ptr<const regdir::Dir> mDir;
    const std::string mName;
    const uint64_t mInstanceId;
    const String16 mDescriptor;
    std::atomic<bool> mDead{false};
    std::mutex mLock;          // guards mIdle
    std::vector<int> mIdle;    // connections free for the next call
};

}  // namespace android

// Client side of a binder registered by another process (or by this one:
// the stand-in always goes through the socket, so the transport is real).
#pragma once

#include <binder/IBinder.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace android {

namespace regdir {
class Dir;
}

class BpBinder : public IBinder {
public:
    // Takes over `connectedFd`, a connection to `name` in `dir` that has
    // already shown `instanceId` and sent its SETUP.
    BpBinder(std::shared_ptr<const regdir::Dir> dir, std::string name, uint64_t instanceId,
             int connectedFd);

    status_t pingBinder() override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;
    const String16& getInterfaceDescriptor() const override;

private:
    ~BpBinder() override;

    status_t roundTrip(uint32_t kind, int32_t code, const Parcel* data, Parcel* reply);
    // Reads frames until the reply to the request just sent, answering the
    // server's requests for room on the way.
    status_t awaitReply(int fd, Parcel* reply);
    // An idle connection, or a new one to the same registration; -1 (and
    // the status to return) when there is none to be had.
    int takeConnection(status_t* why);
    void giveBack(int fd);
    // Marks the binder dead for good, closing `fd` when it is valid and
    // every idle connection.
    status_t die(int fd);
    // Ends a connection that is out of step, without killing the binder.
    void drop(int fd);

    const std::shared_ptr<const regdir::Dir> mDir;
    const std::string mName;
    const uint64_t mInstanceId;
    const String16 mDescriptor;
    std::mutex mLock;  // guards the four below
    std::condition_variable mReturned;
    bool mDead = false;
    std::vector<int> mIdle;  // connections free for the next call
    size_t mBusy = 0;        // connections carrying a call
};

}  // namespace android

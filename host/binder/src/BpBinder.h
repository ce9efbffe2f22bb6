// Client side of a binder registered by another process (or by this one:
// the stand-in always goes through the socket, so the transport is real).
#pragma once

#include <android-base/unique_fd.h>
#include <binder/IBinder.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Arena.h"
#include "Wire.h"

namespace android {

namespace regdir {
class Dir;
}

class BpBinder : public IBinder {
public:
    // Takes over `connected`, a connection to `name` in `dir` that has
    // already shown `instanceId` and `threads` in its HELLO.
    BpBinder(std::shared_ptr<const regdir::Dir> dir, std::string name, uint64_t instanceId,
             uint32_t threads, android::base::unique_fd connected);

    status_t pingBinder() override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;
    const String16& getInterfaceDescriptor() const override;

    // Sends the frees of the reply buffer on their own when calls are in
    // flight (which may need the room), on an idle connection or a new one;
    // else the next call takes them along.
    void flushFrees();

private:
    class Lease;
    ~BpBinder() override;

    status_t roundTrip(uint32_t kind, int32_t code, const Parcel* data, Parcel* reply);
    // Opens a connection and sends its SETUP; none with *err = errno and
    // *id = the instance seen (0 for none).
    android::base::unique_fd connect(uint64_t* id, int* err);
    // Gives `lease` an idle connection, or a new one when fewer than the
    // server's threads are open; else waits for one. False (and the status
    // to return) when there is none to be had. *reused tells an idle one.
    bool takeConnection(Lease* lease, status_t* why, bool* reused);
    // Marks the binder dead for good, closing every idle connection.
    status_t die();

    const std::shared_ptr<const regdir::Dir> mDir;
    const std::string mName;
    const uint64_t mInstanceId;
    const size_t mMaxConnections;  // the server's serving threads
    const String16 mDescriptor;
    const wire::Peer mPeer;                // the serving process
    const sp<arena::ReplyBuffer> mBuffer;  // null: replies come inline
    std::mutex mLock;                      // guards the four below
    std::condition_variable mReturned;
    bool mDead = false;
    std::vector<android::base::unique_fd> mIdle;  // connections free for the next call
    size_t mBusy = 0;  // leases: calls in flight, connections being opened
};

}  // namespace android

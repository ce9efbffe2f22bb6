// Accepting connections and letting them in: who is greeted, who makes way
// for whom, and when accepting pauses.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>
#include <utils/Mutex.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "Connection.h"

namespace android {
namespace server {

struct Registration;
class UidShares;

// What admission needs of the loop that serves the connections.
class Host {
public:
    virtual Connections& connections() = 0;
    virtual UidShares& shares() = 0;
    virtual uint32_t threads() = 0;
    virtual uint64_t newId() = 0;
    virtual Nanos now() = 0;
    // `c`, held by the caller, is dropped, or handed back to wait for its
    // peer.
    virtual void drop(const ConnectionPtr& c) = 0;
    virtual void handBackUnread(const ConnectionPtr& c) = 0;

protected:
    ~Host() = default;
};

// What admit() did with a new connection.
enum class Admitted {
    kServed,          // greeted, and waiting for its SETUP in the epoll set
    kServedCrowded,   // the same, although it leaves the calls too few
                      // descriptors and none could make way
    kTurnedAway,      // closed unanswered: its uid is at its cap of
                      // connections with none idle, or has too many
                      // descriptors waiting to be closed
    kGone,            // closed: its peer went before it was greeted, or the
                      // registration stopped
};

class Acceptor {
public:
    explicit Acceptor(Host& host) : mHost(host) {}

    // Counts the descriptors open before any connection: the connections
    // and the closes waiting come on top of them.
    void start();

    // Listening sockets, in the epoll set under their registration's id
    // with kListener set.
    static constexpr uint64_t kListener = uint64_t{1} << 63;
    void addListener(const std::shared_ptr<Registration>& reg);
    void removeListener(const std::shared_ptr<Registration>& reg);

    // Accepts a bounded batch on the listener of `id` (kListener cleared).
    void acceptSome(uint64_t id);
    Admitted admit(const std::shared_ptr<Registration>& reg, android::base::unique_fd fd);

    // A connection went: a paused accept may go on at once.
    void connectionGone() {
        if (mPaused.load(std::memory_order_relaxed)) resumeNow();
    }
    // Resumes a pause that is over; cheap when none is.
    void resumeIfDue();

private:
    // Drops the idle connection (of `uid`, if given) that went longest
    // unused; with none, and `orSilent`, the oldest silent one.
    bool dropOldestIdle(const uid_t* uid, bool orSilent);
    void pause() EXCLUDES(mLock);
    void resumeNow() EXCLUDES(mLock);
    void armListenersLocked() REQUIRES(mLock);

    Host& mHost;
    size_t mBaseFds = 0;
    std::atomic<bool> mPaused{false};
    Mutex mLock;
    std::map<uint64_t, std::shared_ptr<Registration>> mListeners GUARDED_BY(mLock);
    std::chrono::steady_clock::time_point mResumeAt GUARDED_BY(mLock);
};

}  // namespace server
}  // namespace android

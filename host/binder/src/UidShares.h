// What one uid may hold of a serving process at once, and who waits for it.
//
// A uid's share has four parts, each with its own rule:
//
// - connections: at most `connections` at once; admission (Admission.cpp)
//   makes the uid's oldest idle one go for a new one past that.
// - serving threads: at most `threads` of its steps served at once (one
//   less than the pool, so that another uid always finds a thread). A step
//   that finds none free waits, in the order it came, and is woken by the
//   step that gives one back. Taking and giving back are an atomic count:
//   no lock is taken while the share has room, so the calls of one busy
//   uid are not serialised by their own accounting.
// - staged bytes: requests that have partly arrived and inline replies the
//   peer has not yet taken from the socket, `bytes` at most. A partial
//   request reserves its whole length before its first byte is read past
//   the header, all or nothing, so that a request that has begun always
//   has room to end; one that finds no room waits in line (FIFO, none
//   overtaking) and is handed its reservation when enough comes back. An
//   inline reply that finds no room fails at once.
// - closes: descriptors the uid's peers passed that wait to be closed
//   (PeerFds.cpp), `closes` at most before its new connections are refused.
//
// The staged bytes and the queues take the share's own lock: they are on
// the path of large and waiting requests only.
#pragma once

#include <sys/types.h>
#include <utils/Mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace android {
namespace server {

struct ShareCaps {
    size_t connections;
    size_t threads;
    size_t bytes;
    size_t closes;
};

class UidShare {
public:
    UidShare(uid_t uid, const ShareCaps& caps) : mUid(uid), mCaps(caps) {}
    uid_t uid() const { return mUid; }
    const ShareCaps& caps() const { return mCaps; }

    // ---- connections ----
    // Counts one more; false (nothing counted) when the uid is at its cap.
    bool addConnection();
    void removeConnection();
    size_t connections() const { return mConnections.load(); }

    // ---- serving threads ----
    // Takes a thread for one step, when one is free; takes no lock.
    bool tryTakeThread();
    // Takes a thread for one step of `waiter`, or queues `waiter` to be
    // woken by giveThread() and returns false.
    bool takeThread(uint64_t waiter) EXCLUDES(mLock);
    // Gives one back; returns the waiter to wake (it takes again), or 0.
    uint64_t giveThread() EXCLUDES(mLock);
    // The next waiter, when the one giveThread() returned is gone.
    uint64_t nextThreadWaiter() EXCLUDES(mLock);
    size_t threadsBusy() const { return mThreads.load(); }

    // ---- staged bytes ----
    enum class Stage { kTaken, kWaits, kRefused };
    // Reserves `bytes` at once (kTaken); else queues `waiter` for them
    // (kWaits) or, with waiter 0, refuses (kRefused). A size larger than the
    // whole share is refused.
    Stage reserve(size_t bytes, uint64_t waiter) EXCLUDES(mLock);
    // Gives `bytes` back; returns the waiters now handed their reservation,
    // in the order they came. Each collects it with collect().
    std::vector<uint64_t> release(size_t bytes) EXCLUDES(mLock);
    // The bytes handed to `waiter` while it waited (0 when none were).
    size_t collect(uint64_t waiter) EXCLUDES(mLock);
    // Whether `waiter` was handed bytes it has not collected yet.
    bool granted(uint64_t waiter) EXCLUDES(mLock);
    // `waiter` goes: out of every queue, and what it was handed comes back.
    // Returns the waiters that this hands their reservation to in turn.
    std::vector<uint64_t> forget(uint64_t waiter) EXCLUDES(mLock);
    size_t staged() EXCLUDES(mLock);

    // ---- closes ----
    bool closesFull() const { return mCloses.load() >= mCaps.closes; }
    void closeQueued() { ++mCloses; }
    void closeDone() { --mCloses; }
    size_t closesQueued() const { return mCloses.load(); }

private:
    struct Waiter {
        uint64_t id;
        size_t bytes;
    };
    std::vector<uint64_t> grantLocked() REQUIRES(mLock);

    const uid_t mUid;
    const ShareCaps mCaps;
    std::atomic<size_t> mConnections{0};
    std::atomic<size_t> mThreads{0};
    std::atomic<size_t> mThreadWaiters{0};  // mThreadQueue's size, read without the lock
    std::atomic<size_t> mCloses{0};
    Mutex mLock;
    std::deque<uint64_t> mThreadQueue GUARDED_BY(mLock);
    size_t mStaged GUARDED_BY(mLock) = 0;
    std::deque<Waiter> mByteQueue GUARDED_BY(mLock);
    std::unordered_map<uint64_t, size_t> mGranted GUARDED_BY(mLock);
};

// Every uid's share in this process. A connection holds its uid's share
// from admission on, so that its steps never look it up.
class UidShares {
public:
    explicit UidShares(const ShareCaps& caps) : mCaps(caps) {}
    // The share of `uid`, made when it has none.
    std::shared_ptr<UidShare> of(uid_t uid) EXCLUDES(mLock);

private:
    const ShareCaps mCaps;
    Mutex mLock;
    std::unordered_map<uid_t, std::weak_ptr<UidShare>> mShares GUARDED_BY(mLock);
};

}  // namespace server
}  // namespace android

/*
 * Limits each uid's connections, busy threads and staged bytes. Connections and threads are
 * counted by compare-and-swap; the wait queues, staged total and grants are kept under a mutex. A
 * caller that must wait leaves its id in a queue, and whoever gives something back receives the
 * ids to wake. A woken thread waiter has to try again, while a byte waiter is already charged and
 * fetches its amount with collect().
 */
#include "UidShares.h"

#include <algorithm>

namespace android {
namespace server {

bool UidShare::addConnection() {
    size_t now = mConnections.load();
    do {
        // A failed exchange reloads `now`, so the cap is checked again against the fresh count
        // before each attempt.
        if (now >= mCaps.connections) return false;
    } while (!mConnections.compare_exchange_weak(now, now + 1));
    return true;
}

void UidShare::removeConnection() { --mConnections; }

bool UidShare::tryTakeThread() {
    size_t busy = mThreads.load();
    while (busy < mCaps.threads) {
        if (mThreads.compare_exchange_weak(busy, busy + 1)) return true;
    }
    return false;
}

bool UidShare::takeThread(uint64_t waiter) {
    if (tryTakeThread()) return true;
    // Queued first, then tried once more: a giver that came in between
    // either left its thread for this try or sees the queue and wakes one.
    Mutex::Autolock lock(mLock);
    mThreadQueue.push_back(waiter);
    ++mThreadWaiters;
    size_t busy = mThreads.load();
    while (busy < mCaps.threads) {
        if (mThreads.compare_exchange_weak(busy, busy + 1)) {
            mThreadQueue.erase(std::find(mThreadQueue.begin(), mThreadQueue.end(), waiter));
            --mThreadWaiters;
            return true;
        }
    }
    // The waiter stays queued, to be handed out by nextThreadWaiter() or dropped by forget().
    return false;
}

uint64_t UidShare::giveThread() {
    // The count drops before the waiters are looked at; in the other order, a waiter queueing in
    // between could miss both the free thread and its wake-up.
    --mThreads;
    return nextThreadWaiter();
}

uint64_t UidShare::nextThreadWaiter() {
    // Skips the mutex when nobody waits. 0 means "no waiter", so it cannot serve as an id.
    if (mThreadWaiters.load() == 0) return 0;
    Mutex::Autolock lock(mLock);
    if (mThreadQueue.empty()) return 0;
    const uint64_t next = mThreadQueue.front();
    mThreadQueue.pop_front();
    --mThreadWaiters;
    return next;
}

UidShare::Stage UidShare::reserve(size_t bytes, uint64_t waiter) {
    // More than the whole cap could never be granted and would block the queue for ever.
    if (bytes > mCaps.bytes) return Stage::kRefused;
    Mutex::Autolock lock(mLock);
    // None overtakes a request that waits: a large one is never starved by
    // a stream of small ones.
    if (mByteQueue.empty() && mStaged + bytes <= mCaps.bytes) {
        mStaged += bytes;
        return Stage::kTaken;
    }
    if (waiter == 0) return Stage::kRefused;
    mByteQueue.push_back({waiter, bytes});
    return Stage::kWaits;
}

// Needs mLock held. Grants strictly from the front: with a cap of 100, 40 staged and 50, 20
// queued, the 50 is granted (90 staged) and the 20 keeps waiting.
std::vector<uint64_t> UidShare::grantLocked() {
    std::vector<uint64_t> woken;
    while (!mByteQueue.empty() && mStaged + mByteQueue.front().bytes <= mCaps.bytes) {
        const Waiter w = mByteQueue.front();
        mByteQueue.pop_front();
        mStaged += w.bytes;
        mGranted[w.id] += w.bytes;
        woken.push_back(w.id);
    }
    return woken;
}

std::vector<uint64_t> UidShare::release(size_t bytes) {
    if (bytes == 0) return {};
    Mutex::Autolock lock(mLock);
    // `bytes` must have been reserved or granted before, or the unsigned total wraps.
    mStaged -= bytes;
    return grantLocked();
}

size_t UidShare::collect(uint64_t waiter) {
    Mutex::Autolock lock(mLock);
    auto it = mGranted.find(waiter);
    if (it == mGranted.end()) return 0;
    const size_t bytes = it->second;
    // Only the record goes; the bytes stay staged until release().
    mGranted.erase(it);
    return bytes;
}

bool UidShare::granted(uint64_t waiter) {
    Mutex::Autolock lock(mLock);
    return mGranted.count(waiter) != 0;
}

std::vector<uint64_t> UidShare::forget(uint64_t waiter) {
    Mutex::Autolock lock(mLock);
    auto t = std::find(mThreadQueue.begin(), mThreadQueue.end(), waiter);
    if (t != mThreadQueue.end()) {
        mThreadQueue.erase(t);
        --mThreadWaiters;
    }
    bool changed = false;
    for (auto b = mByteQueue.begin(); b != mByteQueue.end(); ++b) {
        if (b->id == waiter) {
            mByteQueue.erase(b);
            changed = true;  // the next in line may fit now
            break;
        }
    }
    auto g = mGranted.find(waiter);
    if (g != mGranted.end()) {
        // Granted but never collected, so no release() would return these bytes.
        mStaged -= g->second;
        mGranted.erase(g);
        changed = true;
    }
    return changed ? grantLocked() : std::vector<uint64_t>{};
}

size_t UidShare::staged() {
    Mutex::Autolock lock(mLock);
    return mStaged;
}

std::shared_ptr<UidShare> UidShares::of(uid_t uid) {
    Mutex::Autolock lock(mLock);
    std::weak_ptr<UidShare>& slot = mShares[uid];
    std::shared_ptr<UidShare> share = slot.lock();
    if (share == nullptr) {
        // Shares nobody holds any more go as new ones come.
        if (mShares.size() > 64) {
            for (auto it = mShares.begin(); it != mShares.end();) {
                // The entry for `uid` is spared, as it is filled just below.
                it = it->second.expired() && it->first != uid ? mShares.erase(it) : std::next(it);
            }
        }
        share = std::make_shared<UidShare>(uid, mCaps);
        mShares[uid] = share;
    }
    return share;
}

}  // namespace server
}  // namespace android

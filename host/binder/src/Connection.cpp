#include "Connection.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Arena.h"
#include "Limits.h"
#include "PeerFds.h"
#include "UidShares.h"

namespace android {
namespace server {

namespace {

Nanos nanos(std::chrono::nanoseconds d) { return static_cast<Nanos>(d.count()); }

// Reads of the socket in one step: the frees, header and small request of
// a call come in the first read ahead; a header that straddles its end
// (frees riding with a call) needs a second.
constexpr int kAheadReadsPerStep = 2;
// Reads of a request's payload in one step: a whole request of the largest
// size comes in a few; one trickling in, or one read past in 16 KiB pieces,
// goes back to epoll after these.
constexpr int kReadsPerStep = 64;

// Set `i` as added to another set for that set's thread to help it.
epoll_event helpEvent(size_t i) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = Connections::kHelp | i;
    return ev;
}

}  // namespace

// ---- Deadline ----

void Deadline::admitted(Nanos now) {
    mInSetup = true;
    mDue.store(now + nanos(limits::kSetupTimeout), std::memory_order_relaxed);
}

void Deadline::frameBegins(Nanos now) {
    // SETUP keeps the time it had from admission; any other frame gets its
    // own, once.
    if (mInSetup || mInFrame) return;
    mInFrame = true;
    mFrameDue = now + nanos(limits::kFrameTimeout);
    if (!mReplyPending) mDue.store(mFrameDue, std::memory_order_relaxed);
}

void Deadline::frameEnds() {
    mInSetup = false;
    mInFrame = false;
    mFrameDue = kNone;
    if (!mReplyPending) mDue.store(kNone, std::memory_order_relaxed);
}

void Deadline::replyPending(Nanos now) {
    mReplyPending = true;
    mDue.store(now + nanos(limits::kStall), std::memory_order_relaxed);
}

void Deadline::replyTaken() {
    mReplyPending = false;
    mDue.store(mInFrame ? mFrameDue : kNone, std::memory_order_relaxed);
}

// ---- Connection ----

Connection::Connection(uint64_t anId, android::base::unique_fd fd,
                       std::shared_ptr<Registration> itsReg, std::shared_ptr<UidShare> itsShare,
                       bool served)
    : id(anId),
      reg(std::move(itsReg)),
      share(std::move(itsShare)),
      admitted(served),
      mFd(std::move(fd)) {}

Connection::~Connection() { mRoom.release(); }

void Connection::endFrame() {
    mRoom.release();
    mHeader = {};
    mHeaderGot = 0;
    mPayloadGot = 0;
    mPayload.reset();
    mPayloadSize = 0;
    mRefuse = false;
    if (mCharged != 0) {
        for (uint64_t w : share->release(mCharged)) mWoken.push_back(w);
        mCharged = 0;
    }
    deadline.frameEnds();
}

bool Connection::keepFor(Nanos quiet) {
    if (mKeptFor == quiet) return true;
    const timeval tv{static_cast<time_t>(quiet / 1000000000),
                     static_cast<suseconds_t>(quiet % 1000000000 / 1000)};
    if (setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    mKeptFor = quiet;
    return true;
}

bool Connection::awaitPeer() const {
    // The one read of a connection that may wait, and only for kept ones:
    // the socket blocks, every other read and write is made not to.
    uint8_t byte;
    const ssize_t got = recv(fd(), &byte, 1, MSG_PEEK);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Connection::giveBackShare() {
    endFrame();
    // Out of the queues it waits in, and what it was handed comes back.
    for (uint64_t w : share->forget(id)) mWoken.push_back(w);
    mWaitsForBytes = false;
    if (outCharged != 0) {
        for (uint64_t w : share->release(outCharged)) mWoken.push_back(w);
        outCharged = 0;
    }
}

Outcome Connection::notify(status_t status, const wire::Placed* placed) {
    return wire::sendReplyNotice(fd(), status, placed) ? Outcome::kAnswered : Outcome::kDrop;
}

Progress Connection::readFrame(Nanos now) {
    auto* head = reinterpret_cast<uint8_t*>(&mHeader);
    while (mHeaderGot < sizeof mHeader) {
        const size_t want = sizeof mHeader - mHeaderGot;
        if (ready) {
            Progress stop;
            if (mAhead.empty() && !readAhead(&stop)) return stop;
            mHeaderGot += mAhead.take(head + mHeaderGot, want);
        } else {
            // SETUP is read to its last byte and no further: its descriptor
            // comes with its first.
            bool extra = false;
            const ssize_t got =
                peerfd::receive(fd(), head + mHeaderGot, want, &passed, &extra, share);
            // One descriptor travels with SETUP.
            if (extra) return Progress::kClosed;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kAgain;
            if (got <= 0) return Progress::kClosed;
            mHeaderGot += static_cast<size_t>(got);
        }
        // The frame's time runs from its first byte.
        deadline.frameBegins(now);
        if (mHeaderGot < sizeof mHeader) continue;
        // A frame that is not ours ends the connection.
        const wire::Header& h = mHeader;
        if (!(ready ? wire::isRequest(h) : wire::isSetup(h))) return Progress::kClosed;
        // From a peer the service does not serve, or larger than any
        // transaction may be: read past, never stored, and refused.
        mRefuse = h.kind == wire::kTransact && (!admitted || !limits::fitsTransaction(h.length));
    }
    return readPayload(now);
}

bool Connection::frameArrived() const {
    int queued = 0;
    if (ioctl(fd(), FIONREAD, &queued) != 0 || queued < 0) return false;
    const size_t have = mAhead.left + static_cast<size_t>(queued);
    if (mHeaderGot < sizeof mHeader) return have >= sizeof mHeader - mHeaderGot;
    return have >= mHeader.length - mPayloadGot;
}

bool Connection::readAhead(Progress* stop) {
    if (mStepAheadReads++ >= kAheadReadsPerStep) {
        *stop = Progress::kAgain;
        return false;
    }
    bool extra = false;
    const ssize_t got =
        peerfd::receive(fd(), mAhead.bytes, sizeof mAhead.bytes, nullptr, &extra, share);
    // Nothing past SETUP carries a descriptor.
    if (extra) {
        *stop = Progress::kClosed;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        *stop = Progress::kAgain;
    } else if (got <= 0) {
        *stop = Progress::kClosed;
    } else {
        mAhead.at = 0;
        mAhead.left = static_cast<size_t>(got);
        return true;
    }
    return false;
}

Progress Connection::readPayload(Nanos) {
    const size_t length = mHeader.length;
    const bool request = mHeader.kind == wire::kTransact && !mRefuse;
    const bool begun = mPayloadGot != 0 || mRoom.held() || mPayload != nullptr;
    if (request && !begun && length != 0 && !mWaitsForBytes) {
        uint8_t* ahead = mAhead.bytes + mAhead.at;
        int queued = 0;
        if (mAhead.left >= length && reinterpret_cast<uintptr_t>(ahead) % 8 == 0) {
            // Whole in what was read ahead, on a word: served where it
            // lies, still counted in the buffer's bound.
            if (mRoom.adopt(ahead, length)) {
                mAhead.at += length;
                mAhead.left -= length;
                mPayloadGot = length;
            } else {
                mRefuse = true;
            }
        } else if (mAhead.left >= length ||
                   (ioctl(fd(), FIONREAD, &queued) == 0 &&
                    mAhead.left + static_cast<size_t>(queued) >= length)) {
            // Whole already, read ahead and in the socket: straight into
            // this process's buffer, in one step, as binder copies a
            // transaction.
            if (!mRoom.take(length)) mRefuse = true;
        }
    }
    if (request && !mRefuse && !mRoom.held() && mPayload == nullptr && length != 0) {
        // Partly arrived: kept aside until it is whole, and only once its
        // whole length is reserved in its uid's share, so that a request
        // that has begun always has room to end. Without room it waits,
        // parked, for its turn; its frame's time runs on.
        if (mWaitsForBytes) {
            mCharged = share->collect(id);
            if (mCharged == 0) return Progress::kParked;
            mWaitsForBytes = false;
        } else {
            switch (share->reserve(length, id)) {
                case UidShare::Stage::kTaken:
                    mCharged = length;
                    break;
                case UidShare::Stage::kWaits:
                    mWaitsForBytes = true;
                    return Progress::kParked;
                case UidShare::Stage::kRefused:
                    mRefuse = true;
                    break;
            }
        }
    }
    if (!mRefuse && !mRoom.held() && mPayload == nullptr && length != 0) {
        mPayload.reset(new uint8_t[length]);
        mPayloadSize = length;
    }
    while (mPayloadGot < length) {
        uint8_t sink[16 * 1024];
        uint8_t* into;
        size_t room = length - mPayloadGot;
        if (mRefuse) {
            into = sink;
            room = std::min(room, sizeof sink);
        } else if (mRoom.held()) {
            into = mRoom.data() + mPayloadGot;
        } else {
            into = mPayload.get() + mPayloadGot;
        }
        size_t got;
        if (!mAhead.empty()) {
            // What was read ahead comes first.
            got = mAhead.take(into, room);
        } else {
            if (mStepReads++ >= kReadsPerStep) return Progress::kAgain;
            bool extra = false;
            const ssize_t received = peerfd::receive(fd(), into, room, nullptr, &extra, share);
            if (extra) return Progress::kClosed;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kAgain;
            if (received <= 0) return Progress::kClosed;
            got = static_cast<size_t>(received);
        }
        mPayloadGot += got;
    }
    // Whole: it counts in the buffer only now, where it was kept aside.
    // Refused on the way (no room when it was whole), it was read past.
    if (request && !mRoom.held() && length != 0) {
        if (!mRefuse && !mRoom.adopt(&mPayload, length)) mRefuse = true;
        mPayload.reset();
        mPayloadSize = 0;
        if (mCharged != 0) {
            for (uint64_t w : share->release(mCharged)) mWoken.push_back(w);
            mCharged = 0;
        }
    }
    return Progress::kFrame;
}

// ---- Connections ----

bool Connections::open(size_t threads) {
    mWatcherBell.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mWatcherBell.ok()) return false;
    for (size_t i = 0; i < 1 + std::max<size_t>(1, threads); ++i) {
        auto s = std::make_unique<Set>();
        s->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!s->epoll.ok()) return false;
        mSets.push_back(std::move(s));
    }
    return true;
}

bool Connections::sendHelp(size_t i, Nanos now) {
    const size_t n = mSets.size();
    for (size_t k = 1; k < n; ++k) {
        Set& helper = set(i + k);
        if (helper.busySince.load() != 0) continue;
        epoll_event ev = helpEvent(i % n);
        // Already there, not yet taken: its thread came back busy; another
        // is asked. A set that is in set `i` itself cannot be added to it
        // (ELOOP): the next is asked.
        if (epoll_ctl(helper.epoll.get(), EPOLL_CTL_ADD, set(i).epoll.get(), &ev) != 0) continue;
        set(i).helpSent.store(now);
        return true;
    }
    return false;
}

void Connections::helpTaken(size_t helper, size_t i) {
    epoll_ctl(set(helper).epoll.get(), EPOLL_CTL_DEL, set(i).epoll.get(), nullptr);
}

void Connections::leaveHelpFor(size_t i, size_t other) {
    epoll_event ev = helpEvent(other);
    epoll_ctl(set(i).epoll.get(), EPOLL_CTL_MOD, set(other).epoll.get(), &ev);
}

bool Connections::hasReady(size_t i) {
    pollfd p{set(i).epoll.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The watcher sleeps only after it said so and found nobody to watch;
// whoever makes a set one to watch looks whether it sleeps after: both
// orders sequentially consistent, one of the two sees the other.
//
// A step serves one member of its set, which stays a member until the step
// ends, so a set of one has nobody to hold up; but a listening socket can
// be withdrawn while a thread accepts on it, and the first set is watched
// with one member.
size_t Connections::watchedFrom(size_t i) const { return i % mSets.size() == 0 ? 1 : 2; }

void Connections::stepBegins(size_t i, Nanos now) {
    set(i).busySince.store(now);
    if (mayHoldUp(i)) wakeWatcher();
}

void Connections::listenerAdded() {
    ++mListeners;
    if (mayHoldUp(0)) wakeWatcher();
}

void Connections::listenerRemoved() { --mListeners; }

size_t Connections::members(size_t i) {
    return set(i).connections.load() + (i % mSets.size() == 0 ? mListeners.load() : 0);
}

bool Connections::mayHoldUp(size_t i) {
    return set(i).busySince.load() != 0 && members(i) >= watchedFrom(i);
}

void Connections::wakeWatcher() {
    if (mWatcherIdle.load() && mWatcherIdle.exchange(false)) {
        const uint64_t one = 1;
        ssize_t ignored = write(mWatcherBell.get(), &one, sizeof one);
        (void)ignored;
    }
}

void Connections::watcherSleeps() {
    mWatcherIdle.store(true);
    bool any = false;
    for (size_t i = 0; i < mSets.size() && !any; ++i) any = mayHoldUp(i);
    if (!any) {
        pollfd p{mWatcherBell.get(), POLLIN, 0};
        poll(&p, 1, -1);
    }
    mWatcherIdle.store(false);
    uint64_t count;
    ssize_t ignored = read(mWatcherBell.get(), &count, sizeof count);
    (void)ignored;
}

bool Connections::add(const ConnectionPtr& c) {
    // The pool's set with the fewest connections, the search starting at
    // the next set in turn so that equals share them out.
    const size_t pool = mSets.size() - 1;
    const size_t from = mNextSet++;
    size_t best = 1 + from % pool;
    for (size_t k = 1; k < pool; ++k) {
        const size_t i = 1 + (from + k) % pool;
        if (mSets[i]->connections.load() < mSets[best]->connections.load()) best = i;
    }
    {
        Mutex::Autolock lock(mProcessesLock);
        std::shared_ptr<std::atomic<size_t>>& count = mProcesses[c->peerPid];
        if (count == nullptr) count = std::make_shared<std::atomic<size_t>>(0);
        ++*count;
        c->ofProcess = count;
    }
    c->set = best;
    c->epoll = mSets[best]->epoll.get();
    if (++mSets[best]->connections == 2) ++mCrowded;
    if (mayHoldUp(best)) wakeWatcher();
    {
        Shard& shard = shardOf(c->id);
        Mutex::Autolock lock(shard.lock);
        shard.map[c->id] = c;
    }
    ++mCount;
    // In the set disarmed, then handed to it: nobody may take it before it
    // is in, nor an event for it be lost.
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (epoll_ctl(c->epoll, EPOLL_CTL_ADD, c->fd(), &ev) != 0) {
        remove(*c);
        return false;
    }
    c->move(Holder::kServing, Holder::kEpoll);
    arm(*c, EPOLLIN);
    return true;
}

ConnectionPtr Connections::find(uint64_t id) {
    Shard& shard = shardOf(id);
    Mutex::Autolock lock(shard.lock);
    auto it = shard.map.find(id);
    return it != shard.map.end() ? it->second : nullptr;
}

void Connections::remove(const Connection& c) {
    epoll_ctl(c.epoll, EPOLL_CTL_DEL, c.fd(), nullptr);
    {
        Shard& shard = shardOf(c.id);
        Mutex::Autolock lock(shard.lock);
        if (shard.map.erase(c.id) == 0) return;
    }
    --mCount;
    if (mSets[c.set]->connections-- == 2) --mCrowded;
    Mutex::Autolock lock(mProcessesLock);
    if (--*c.ofProcess == 0) mProcesses.erase(c.peerPid);
}

void Connections::forEach(const std::function<void(const ConnectionPtr&)>& f) {
    for (Shard& shard : mShards) {
        Mutex::Autolock lock(shard.lock);
        for (auto& entry : shard.map) f(entry.second);
    }
}

void Connections::arm(const Connection& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    epoll_ctl(c.epoll, EPOLL_CTL_MOD, c.fd(), &ev);
}

}  // namespace server
}  // namespace android

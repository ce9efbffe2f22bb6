#include "Connection.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/ioctl.h>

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
    const size_t n = std::max<size_t>(1, (threads + kThreadsPerSet - 1) / kThreadsPerSet);
    for (size_t i = 0; i < n; ++i) {
        auto s = std::make_unique<Set>();
        s->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        s->doorbell.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!s->epoll.ok() || !s->doorbell.ok()) return false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = kDoorbell;
        if (epoll_ctl(s->epoll.get(), EPOLL_CTL_ADD, s->doorbell.get(), &ev) != 0) return false;
        mSets.push_back(std::move(s));
    }
    return true;
}

void Connections::needThread(size_t i) {
    const size_t n = mSets.size();
    for (size_t k = 1; k < n; ++k) {
        Set& donor = set(i + k);
        int none = -1;
        if (donor.waiting.load() < 2 ||
            !donor.sendTo.compare_exchange_strong(none, static_cast<int>(i % n))) {
            continue;
        }
        const uint64_t one = 1;
        ssize_t ignored = write(donor.doorbell.get(), &one, sizeof one);
        (void)ignored;
        return;
    }
}

int Connections::answerDoorbell(size_t i) {
    Set& s = set(i);
    uint64_t count;
    ssize_t ignored = read(s.doorbell.get(), &count, sizeof count);
    (void)ignored;
    const int to = s.sendTo.exchange(-1);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kDoorbell;
    epoll_ctl(s.epoll.get(), EPOLL_CTL_MOD, s.doorbell.get(), &ev);
    // Only while another stays behind.
    return to >= 0 && s.waiting.load() >= 1 ? to : -1;
}

int Connections::withNoneWaiting(size_t i) {
    const size_t n = mSets.size();
    for (size_t k = 1; k < n; ++k) {
        if (set(i + k).waiting.load() == 0) return static_cast<int>((i + k) % n);
    }
    return -1;
}

bool Connections::add(const ConnectionPtr& c) {
    c->epoll = set(mNextSet++).epoll.get();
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
    Shard& shard = shardOf(c.id);
    Mutex::Autolock lock(shard.lock);
    if (shard.map.erase(c.id) != 0) --mCount;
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

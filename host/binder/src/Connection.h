// One accepted connection: who holds it, when its peer is due, and its
// frame state; the frame reader; the one place that sends a notice or
// drops. And the table of every connection, with the epoll set they wait in.
//
// A connection has one holder at a time (Holder). Whoever holds it is the
// only one to touch its frame state; the holder changes only through
// Connection::move(), a compare-and-swap, so that of two that want it (a
// thread woken by epoll, housekeeping, a step that wakes a waiter) exactly
// one gets it. The table is sharded: a lookup takes one shard's lock of 64,
// held for the lookup alone, never a lock that every call shares.
//
// A request's room in this process's buffer is frame state too: counted in
// the buffer's bound, it lies where it was read ahead, where it was kept
// aside while it arrived, or in the area of the thread that read it
// (Arena.h), and goes back there from whichever thread ends the frame. No
// step takes a lock that every call shares for it.
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Arena.h"
#include "Wire.h"

namespace android {

namespace server {

struct Registration;
class UidShare;

// Nanoseconds of the service's own running time: the steady clock less the
// time the service itself was held up (Server.cpp), so that deadlines
// measure the peer's silence, not the service's own stops.
using Nanos = int64_t;

enum class Holder : uint8_t {
    kEpoll,    // armed in the epoll set, waiting for its peer
    kServing,  // a thread serves it, or housekeeping has taken it
    kWaiting,  // a whole request, waiting for its uid's share of threads; not armed
    kParked,   // a request begun, waiting for its uid's share of staged bytes;
               // armed for its peer's close alone
    kGone,     // dropped
};

// When the peer must have done its next part, by these rules:
// - SETUP, whole, within kSetupTimeout of the connection's admission;
// - every later frame within kFrameTimeout of its first byte, whether its
//   connection waits for the peer or is parked meanwhile; the time is set
//   once per frame, never moved by the bytes that follow;
// - a reply the peer has not taken within kStall of the last progress;
// - between two frames, nothing: an idle connection may stay, as a
//   client's pool of connections does.
class Deadline {
public:
    static constexpr Nanos kNone = 0;

    void admitted(Nanos now);
    void frameBegins(Nanos now);
    void frameEnds();
    // A reply sent or queued that the peer has not taken yet; called again
    // on each progress.
    void replyPending(Nanos now);
    void replyTaken();
    Nanos due() const { return mDue.load(std::memory_order_relaxed); }
    bool inSetup() const { return mInSetup; }
    // The holder's: the time that runs is the peer's to take a reply.
    bool forReply() const { return mReplyPending; }

private:
    // Written by the holder, read by housekeeping.
    std::atomic<Nanos> mDue{kNone};
    Nanos mFrameDue = kNone;
    bool mInSetup = true;
    bool mInFrame = false;
    bool mReplyPending = false;
};

// Bytes of a connection's stream read ahead of the frame they belong to. A
// request that lies whole in them, on a word, is served where it lies.
struct ReadAhead {
    alignas(8) uint8_t bytes[512];
    size_t at = 0;
    size_t left = 0;

    bool empty() const { return left == 0; }
    // Moves up to `n` bytes to `into`.
    size_t take(void* into, size_t n) {
        n = n < left ? n : left;
        memcpy(into, bytes + at, n);
        at += n;
        left -= n;
        return n;
    }
};

enum class Progress { kFrame, kAgain, kParked, kClosed };
enum class Outcome { kReadOn, kAnswered, kQueued, kDrop };

class Connection {
public:
    Connection(uint64_t anId, android::base::unique_fd fd, std::shared_ptr<Registration> itsReg,
               std::shared_ptr<UidShare> itsShare, bool served);
    ~Connection();

    const uint64_t id;
    const std::shared_ptr<Registration> reg;
    const std::shared_ptr<UidShare> share;
    const bool admitted;  // served, not only answered
    int fd() const { return mFd.get(); }
    // The epoll set it waits in, and that set's place (Connections::add).
    int epoll = -1;
    size_t set = 0;
    // The process that connected (0 when it is not known here), and the
    // count of its connections in the table, which all of them share.
    pid_t peerPid = 0;
    std::shared_ptr<std::atomic<size_t>> ofProcess;
    // The socket is closed with the last holder of the connection, never
    // while a thread that handed it back may still re-arm its number.

    // The one way the holder changes: from `from` to `to`, or false when
    // the connection was not held by `from`.
    bool move(Holder from, Holder to) {
        return mHolder.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }
    Holder holder() const { return mHolder.load(std::memory_order_acquire); }

    // Published by the holder as it hands the connection back, for
    // admission's choice of who makes way (read by anyone).
    std::atomic<bool> idle{false};    // past SETUP, between two calls
    std::atomic<bool> silent{true};   // not a byte of SETUP yet
    std::atomic<bool> unread{false};  // an inline reply the peer has not taken
    std::atomic<uint64_t> lastUsed{0};
    Deadline deadline;

    // ---- the holder's alone ----
    // Reads what has arrived of the current frame without waiting.
    Progress readFrame(Nanos now);
    const wire::Header& header() const { return mHeader; }
    const uint8_t* payload() const { return mPayload.get(); }
    bool refused() const { return mRefuse; }
    // The request's data in this process's buffer, or null (none, or
    // refused).
    const uint8_t* request() const { return mRoom.data(); }
    bool aheadEmpty() const { return mAhead.empty(); }
    bool waitsForBytes() const { return mWaitsForBytes; }
    bool betweenFrames() const { return mHeaderGot == 0; }
    // Every byte of the frame begun (of its header, when that is not whole
    // yet) has arrived, read ahead or in the socket: what it waits for is
    // a thread, not its peer.
    bool frameArrived() const;
    // A step reads the socket a bounded number of times (kReadsPerStep,
    // kAheadReadsPerStep), then the connection goes back to epoll with the
    // rest, behind every other connection that is ready: no peer holds a
    // thread for longer, whatever it sends.
    void beginStep() { mStepReads = mStepAheadReads = 0; }
    // Waits, on its socket, until its peer sends more (or closes) or `quiet`
    // has passed, whichever is first; true for the first. The thread that
    // kept it waits so (Server.cpp) while it is in kEpoll, unarmed: it
    // reads nothing, so that whoever takes it meanwhile holds it alone.
    // The time is set once, by its holder, through `keepFor()`.
    bool keepFor(Nanos quiet);
    bool awaitPeer() const;
    // The frame is done with: its room in the request buffer (to the area
    // it came from, whichever thread ends it) and its share of staged bytes
    // go back.
    void endFrame();
    // Everything it holds of its uid's share goes back, as it is dropped.
    void giveBackShare();
    // The waiters that bytes given back handed their reservation to: the
    // server wakes them.
    std::vector<uint64_t> takeWoken() { return std::move(mWoken); }

    // The one place that answers with a notice: the REPLY frame of
    // `status` (with where the reply was placed, if it was), or, when the
    // socket cannot take it at once (the peer sent ahead without reading),
    // kDrop.
    Outcome notify(status_t status, const wire::Placed* placed = nullptr);

    bool ready = false;  // SETUP received
    std::shared_ptr<arena::CallerBuffer> buffer;
    android::base::unique_fd passed;  // SETUP's descriptor
    // An inline reply not yet sent, and the share it holds until the peer
    // has taken it from the socket too.
    std::vector<uint8_t> out;
    size_t outSent = 0;
    size_t outCharged = 0;
    int outQueued = 0;  // what the socket held of it at the last look

private:
    bool readAhead(Progress* stop);
    Progress readPayload(Nanos now);

    const android::base::unique_fd mFd;
    std::atomic<Holder> mHolder{Holder::kServing};
    wire::Header mHeader{};
    size_t mHeaderGot = 0;
    size_t mPayloadGot = 0;
    // The request's room: in this process's buffer, counted in its bound,
    // taken once the request is whole.
    arena::Room mRoom;
    // A request not yet whole (its length reserved in the uid's share), or
    // a small payload.
    std::unique_ptr<uint8_t[]> mPayload;
    size_t mPayloadSize = 0;
    size_t mCharged = 0;  // staged bytes of the uid's share it holds
    bool mWaitsForBytes = false;
    bool mRefuse = false;  // read past, then refused
    ReadAhead mAhead;
    int mStepReads = 0;
    int mStepAheadReads = 0;
    Nanos mKeptFor = 0;  // the socket's receive timeout, once set
    std::vector<uint64_t> mWoken;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Every connection of this process, by id, and the epoll sets they wait in.
//
// Each pool thread has an epoll set of its own, and each connection waits
// in one set: the one with the fewest connections when it is admitted. A
// connection's events so wake the same thread call after call, as a thread
// blocked on its own socket would be woken, and no set's lock in the kernel
// (taken by every epoll_wait() return and every re-arm) is taken by more
// than its own thread; sets shared by several threads hand each event to
// whichever waits, and cost a round trip dearly once many callers are in
// flight. Up to one connection a thread, every connection has a thread.
//
// The listening sockets wait in a first set of their own, whose thread is
// not the pool's and which no connection joins: letting a connection in
// waits for no serving thread, as opening binder takes none of the
// service's. A connection that shared that set was never kept (Server.cpp)
// and each of its calls woke the watcher; with a caller on every thread,
// that was enough to tip the service into waking its threads on idle CPUs,
// away from their callers, and calls took 1.6 to 2.0 times as long.
//
// A slow call (an fsync, a large listing) then holds its own thread, and
// the other members of its set would wait behind it: the watcher
// (Server.cpp) finds a set whose thread has been in one step for kRelief
// while others of it have events waiting, and adds that set (an epoll
// descriptor, ready while it has a ready event) to the set of a thread
// that waits in its own. That thread wakes, takes it out again, and serves
// the waiting set's ready connections until its own thread is back or
// none is ready, then goes home. No descriptor is kept for it beyond the
// sets themselves. A set of one connection has nobody to hold up: its
// steps never wake the watcher.
class Connections {
public:
    // The key of another set, added to this one for its thread to help:
    // this bit and that set's place.
    static constexpr uint64_t kHelp = uint64_t{1} << 62;

    struct Set {
        android::base::unique_fd epoll;
        // When its thread took the step it is in (Nanos of the steady
        // clock), or 0 while it waits in its own set; written by its thread.
        std::atomic<Nanos> busySince{0};
        std::atomic<size_t> connections{0};
        // When a thread was last sent to serve it while its own is busy,
        // or 0 once that one has gone home.
        std::atomic<Nanos> helpSent{0};
    };
    // Opens the listeners' set and a set for each of `threads`; false when
    // the kernel would not give them.
    bool open(size_t threads);
    size_t sets() const { return mSets.size(); }
    Set& set(size_t i) { return *mSets[i % mSets.size()]; }
    // The set listening sockets wait in.
    int epoll() { return set(0).epoll.get(); }
    // Asks the thread of a set other than `i` that waits in its own to
    // help set `i` (the watcher's alone); false when every other thread is
    // busy.
    bool sendHelp(size_t i, Nanos now);
    // Set `helper`'s thread was sent to help set `i`: takes `i` out of its
    // set again.
    void helpTaken(size_t helper, size_t i);
    // A thread helping set `i` found `other` added to it for its own thread
    // to help: leaves it there, armed again, for that thread.
    void leaveHelpFor(size_t i, size_t other);
    // Whether set `i` has a ready event that no thread has taken.
    bool hasReady(size_t i);

    // The thread of set `i` takes a step, and is done with it.
    void stepBegins(size_t i, Nanos now);
    void stepEnds(size_t i) { set(i).busySince.store(0); }
    // A listening socket joins the first set, or leaves it.
    void listenerAdded();
    void listenerRemoved();
    // Whether set `i` has others that its busy thread may hold up.
    bool mayHoldUp(size_t i);
    // The watcher: waits, once none may hold others up, until one may.
    void watcherSleeps();

    // Adds `c` to the table and the epoll set, armed for reading; false when
    // epoll would not take it.
    bool add(const ConnectionPtr& c);
    ConnectionPtr find(uint64_t id);
    // Out of the table and the epoll set; its holder must be the caller.
    void remove(const Connection& c);
    size_t size() const { return mCount.load(); }
    // Whether every set holds one connection at most: every connection has
    // a thread of its own.
    bool uncrowded() const { return mCrowded.load() == 0; }
    // Calls `f` on each connection, one shard's lock held at a time: `f`
    // must not block.
    void forEach(const std::function<void(const ConnectionPtr&)>& f);

    // Re-arms `c` for `events` (its holder, or one that moved it to kEpoll).
    void arm(const Connection& c, uint32_t events);

private:
    static constexpr size_t kShards = 64;
    struct Shard {
        Mutex lock;
        std::unordered_map<uint64_t, ConnectionPtr> map GUARDED_BY(lock);
    };
    Shard& shardOf(uint64_t id) { return mShards[id % kShards]; }

    void wakeWatcher();
    // Set `i`'s connections, and in the first set the listening sockets.
    size_t members(size_t i);
    // The members from which set `i` is watched while its thread is busy.
    size_t watchedFrom(size_t i) const;

    std::vector<std::unique_ptr<Set>> mSets;
    android::base::unique_fd mWatcherBell;
    std::atomic<bool> mWatcherIdle{false};
    std::atomic<size_t> mNextSet{0};  // where the search for the emptiest set starts
    std::atomic<size_t> mListeners{0};
    std::atomic<size_t> mCount{0};
    std::atomic<size_t> mCrowded{0};  // sets with two connections or more
    // Each peer process's count of connections (Connection::ofProcess),
    // while it has any; taken as a connection comes and goes, never by a
    // call.
    Mutex mProcessesLock;
    std::unordered_map<pid_t, std::shared_ptr<std::atomic<size_t>>> mProcesses
        GUARDED_BY(mProcessesLock);
    Shard mShards[kShards];
};

}  // namespace server
}  // namespace android

// The frame state machine of every connection, and the pool that runs it.
//
// No serving thread waits on a peer: every socket is non-blocking, a reply
// that the socket cannot take at once is queued (inline replies) or ends
// the connection (a notice: the peer sent ahead without reading), and
// nothing that can block happens under the server's lock. Closing what a
// peer passed can block (a TCP socket that lingers): those descriptors go
// to a closer thread of their own, and a connection is drained of any in
// flight before it is closed.
//
// Past SETUP, a connection's socket is read a little ahead: the frees that
// ride with a call, its header and a small request come in one read, as
// binder takes a whole write in one ioctl. What was read ahead is stream
// the epoll set no longer reports, so a connection with some left is never
// handed back to wait for more, nor counted idle.
//
// Deadlines measure the peer's silence, not the service's own stops: a
// housekeeping tick that finds it ran much later than due (the process was
// stopped, or every thread was busy) moves every deadline by the gap.

#include "Server.h"

#include <android-base/unique_fd.h>
#include <android/log.h>
#include <binder/Parcel.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Mutex.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Arena.h"
#include "Limits.h"
#include "PeerFds.h"
#include "ThreadPool.h"
#include "Wire.h"

namespace android {
namespace server {

namespace {

using android::base::unique_fd;
using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "hostbinder";
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// A tick this much later than due means the service itself was held up.
constexpr auto kLateTick = std::chrono::seconds(1);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;
// Threads that wait in epoll at once; the others wait for a turn. Every
// thread that epoll_wait() returns to takes the epoll set's own lock in the
// kernel, as does every re-arm: with the whole pool waiting there, the
// threads of a busy service spend their time on that lock, not on calls.
constexpr int kPolling = 4;
void noRelease(void*, const uint8_t*, size_t) {}

// Descriptors open in this process, counted once when serving starts; the
// connections come on top of them.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
        --n;  // the directory's own
    }
    return n;
}

// Whether `open` descriptors leave fewer than the calls' share free below
// the limit. The limit is read each time: it can be changed from outside
// (prlimit).
bool tooFewFree(size_t open) {
    rlimit fds{};
    if (getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur == RLIM_INFINITY) return false;
    // A limit set very low keeps a quarter of itself.
    const size_t keep = std::min<rlim_t>(limits::kDescriptorsForCalls, fds.rlim_cur / 4);
    return open + keep > fds.rlim_cur;
}

// Bytes of a connection's stream read ahead of the frame they belong to.
struct ReadAhead {
    uint8_t bytes[512];
    size_t at = 0;
    size_t left = 0;

    bool empty() const { return left == 0; }
    // Moves up to `n` bytes to `into`.
    size_t take(void* into, size_t n) {
        n = std::min(n, left);
        memcpy(into, bytes + at, n);
        at += n;
        left -= n;
        return n;
    }
};

// One accepted connection. Whoever has it (epoll while it waits, a thread
// while it serves it) is the only one to touch its frame state; hand-overs
// happen under the server's lock.
struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::shared_ptr<Registration> reg;
    uid_t uid = 0;
    bool admitted = false;  // served, not only answered

    // The frame state, owned by whoever has the connection.
    bool ready = false;  // SETUP received
    std::shared_ptr<arena::CallerBuffer> buffer;
    std::vector<int> passed;  // SETUP's descriptor
    wire::Header header{};
    size_t headerGot = 0;
    size_t payloadGot = 0;
    long region = -1;              // the request's room in this process's buffer
    std::vector<uint8_t> payload;  // a request not yet whole, or a small payload
    bool refuse = false;           // read past, then refused
    std::vector<uint8_t> out;      // a reply not yet sent
    ReadAhead ahead;               // past SETUP
    size_t outSent = 0;

    // Guarded by the server's lock.
    bool serving = false;
    bool parked = false;    // waits for its uid's share of partial requests
    bool waiting = false;   // a whole request, waiting for its uid's share of threads
    size_t charged = 0;     // bytes of that share its partial request holds
    size_t outCharged = 0;  // bytes of that share its queued reply holds
    bool hasDeadline = false;
    Clock::time_point deadline;
    uint64_t lastUsed = 0;  // when it last had something to read, in pickups

    void resetFrame() {
        if (region >= 0) arena::requests().release(static_cast<size_t>(region));
        region = -1;
        header = {};
        headerGot = 0;
        payloadGot = 0;
        payload.clear();
        payload.shrink_to_fit();
        refuse = false;
    }
    // Past SETUP, between two calls: nothing to lose by dropping it.
    bool idleLocked() const {
        // Its frame state is read only while no thread has it.
        return !serving && !parked && !waiting && ready && headerGot == 0 && out.empty() &&
               ahead.empty();
    }
    // Let in, and not a byte of its SETUP since: a caller sends it as soon
    // as it has read HELLO.
    bool silentLocked() const {
        return !serving && !parked && !waiting && !ready && headerGot == 0 && out.empty();
    }
};

class Server {
public:
    static Server& get() {
        static Server* const sServer = new Server;
        return *sServer;
    }

    void start(const std::shared_ptr<Registration>& reg);
    void stop(const std::shared_ptr<Registration>& reg);
    void setThreads(size_t threads) {
        Mutex::Autolock lock(mLock);
        mPool.setSize(threads);
    }

private:
    using ConnectionPtr = std::shared_ptr<Connection>;
    enum class Progress { kFrame, kAgain, kParked, kClosed };
    enum class Outcome { kReadOn, kAnswered, kQueued, kDrop };
    // What a connection handed back waits for.
    enum class Wait { kRead, kWrite, kParked };

    Server() = default;
    void startPoolLocked() REQUIRES(mLock);
    void work();
    void housekeepingLocked(Clock::time_point now, std::vector<ConnectionPtr>* late)
        REQUIRES(mLock);
    void acceptSome(const std::shared_ptr<Registration>& reg);
    // Greets and serves `fd`, or closes it. Returns false when it was kept
    // although it leaves the calls too few descriptors, none making way.
    bool admit(const std::shared_ptr<Registration>& reg, unique_fd fd);
    // Drops the idle connection (of `uid`, if given) that went longest
    // unused; with none, and `orSilent`, the oldest silent one.
    bool dropOldestIdle(const uid_t* uid, bool orSilent = false);
    void pauseAcceptingLocked() REQUIRES(mLock);
    void armListenersLocked(uint32_t events) REQUIRES(mLock);
    void armLocked(const ConnectionPtr& c, uint32_t events) REQUIRES(mLock);
    void wakeLocked() REQUIRES(mLock);
    void serve(const ConnectionPtr& c);
    void handBack(const ConnectionPtr& c, Wait wait);
    // Takes `c` out of every table; the caller then closes it.
    void forgetLocked(const ConnectionPtr& c) REQUIRES(mLock);
    void drop(const ConnectionPtr& c);
    // Closes what forgetLocked() took out, outside the lock.
    static void closeForgotten(const ConnectionPtr& c);
    bool chargeLocked(Connection* c, size_t bytes) REQUIRES(mLock);
    // Whether `c`'s uid may have one more request served now; if not, `c`
    // waits for one of them to end.
    bool takeThreadLocked(const ConnectionPtr& c) REQUIRES(mLock);
    void giveThreadLocked(uid_t uid) REQUIRES(mLock);
    // Gives `uid`'s share back the bytes *charged holds, and zeroes it.
    void giveBackStagedLocked(uid_t uid, size_t* charged) REQUIRES(mLock);
    void unchargeLocked(Connection* c) REQUIRES(mLock);
    // The same share, for an inline reply the socket may not take at once.
    bool chargeOutLocked(Connection* c, size_t bytes) REQUIRES(mLock);
    void unchargeOutLocked(Connection* c) REQUIRES(mLock);

    Progress readFrame(Connection* c);
    // Reads ahead into c->ahead, which is empty; false with *stop set when
    // nothing came.
    bool readAhead(Connection* c, Progress* stop);
    Progress readPayload(Connection* c);
    Outcome answer(Connection* c);
    Outcome transact(Connection* c);
    Outcome sendQueued(Connection* c);

    Mutex mLock;
    // Who waits in epoll; held only to count, never over a wait.
    std::mutex mTurnLock;
    std::condition_variable mTurn;
    int mPolling = 0;  // guarded by mTurnLock
    ThreadPool mPool GUARDED_BY(mLock);
    // Set once, before the pool starts.
    int mEpoll = -1;
    int mWake = -1;
    // A socket that listens to nothing, put in the place of a withdrawn
    // service's listening socket (see stop()).
    int mRetired = -1;
    uint64_t mNextId GUARDED_BY(mLock) = 1;  // 0 is the wake-up descriptor
    uint64_t mPickups GUARDED_BY(mLock) = 0;
    size_t mBaseFds GUARDED_BY(mLock) = 0;  // open when serving started
    std::map<uint64_t, std::shared_ptr<Registration>> mListeners GUARDED_BY(mLock);
    std::map<uint64_t, ConnectionPtr> mConnections GUARDED_BY(mLock);
    std::map<uid_t, size_t> mPerUid GUARDED_BY(mLock);
    std::map<uid_t, size_t> mStagedPerUid GUARDED_BY(mLock);
    std::map<uid_t, size_t> mServingPerUid GUARDED_BY(mLock);
    std::map<uid_t, std::deque<ConnectionPtr>> mWaitingPerUid GUARDED_BY(mLock);
    bool mPaused GUARDED_BY(mLock) = false;
    Clock::time_point mResumeAt GUARDED_BY(mLock);
    bool mAnyDeadline GUARDED_BY(mLock) = false;
    Clock::time_point mLastTick GUARDED_BY(mLock);
    Clock::time_point mLastSweep GUARDED_BY(mLock);
};

void Server::startPoolLocked() {
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mRetired = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mEpoll < 0 || mWake < 0 || mRetired < 0) {
        __android_log_print(ANDROID_LOG_FATAL, kTag, "cannot poll: %s", strerror(errno));
        abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &ev);
    mLastTick = Clock::now();
    mBaseFds = openDescriptors();
    mPool.start([this] { work(); });
}

void Server::start(const std::shared_ptr<Registration>& reg) {
    Mutex::Autolock lock(mLock);
    if (mEpoll < 0) startPoolLocked();
    reg->id = mNextId++;
    mListeners[reg->id] = reg;
    epoll_event ev{};
    ev.events = mPaused ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLONESHOT);
    ev.data.u64 = reg->id;
    epoll_ctl(mEpoll, EPOLL_CTL_ADD, reg->listenFd.get(), &ev);
}

void Server::stop(const std::shared_ptr<Registration>& reg) {
    Mutex::Autolock lock(mLock);
    reg->stopped = true;
    if (mListeners.erase(reg->id) != 0)
        epoll_ctl(mEpoll, EPOLL_CTL_DEL, reg->listenFd.get(), nullptr);
    // The listening socket is closed now, so that the callers still in its
    // backlog see it gone; but a serving thread may still be accepting on
    // its number, which must not become the next descriptor opened (the
    // same name's new socket, say). A socket that listens to nothing holds
    // the number until the registration's last holder closes it.
    dup3(mRetired, reg->listenFd.get(), O_CLOEXEC);
    // Wakes every connection: those in epoll are dropped by their worker,
    // those being served fail to send their reply; parked ones at the tick.
    for (uint64_t id : reg->connections) shutdown(mConnections.at(id)->fd, SHUT_RDWR);
}

void Server::wakeLocked() {
    const uint64_t one = 1;
    ssize_t ignored = write(mWake, &one, sizeof one);
    (void)ignored;
}

void Server::armLocked(const ConnectionPtr& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    epoll_ctl(mEpoll, EPOLL_CTL_MOD, c->fd, &ev);
}

void Server::armListenersLocked(uint32_t events) {
    for (auto& l : mListeners) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = l.first;
        epoll_ctl(mEpoll, EPOLL_CTL_MOD, l.second->listenFd.get(), &ev);
    }
}

void Server::pauseAcceptingLocked() {
    // Out of descriptors with nothing idle to drop: stop asking for new
    // connections for a moment rather than spinning on a listener that
    // stays readable. Peers wait in the listen backlog meanwhile.
    mPaused = true;
    mResumeAt = Clock::now() + kAcceptBackoff;
    if (!mAnyDeadline) mLastTick = Clock::now();
    mAnyDeadline = true;
}

void Server::housekeepingLocked(Clock::time_point now, std::vector<ConnectionPtr>* late) {
    if (now - mLastTick > kLateTick) {
        // Held up ourselves: nobody's silence grew meanwhile.
        const auto gap = now - mLastTick - kSweepEvery;
        for (auto& entry : mConnections) entry.second->deadline += gap;
        mResumeAt += gap;
    }
    mLastTick = now;
    if (mPaused && now >= mResumeAt) {
        mPaused = false;
        armListenersLocked(EPOLLIN | EPOLLONESHOT);
    }
    if (!mAnyDeadline || now - mLastSweep < kSweepEvery) return;
    mLastSweep = now;
    bool any = mPaused;
    for (auto& entry : mConnections) {
        const ConnectionPtr& c = entry.second;
        if (c->parked) {
            // Its uid's share may have room again: read on. Bytes read
            // ahead are not in the socket, which must then be reported
            // ready at once: it has room for a reply.
            c->parked = false;
            armLocked(c, c->ahead.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
            any = true;
        }
        if (!c->hasDeadline) continue;
        if (!c->serving && c->deadline <= now) {
            late->push_back(c);
        } else {
            any = true;
        }
    }
    for (auto& c : *late) forgetLocked(c);
    mAnyDeadline = any;
}

void Server::work() {
    for (;;) {
        {
            std::unique_lock<std::mutex> turn(mTurnLock);
            mTurn.wait(turn, [this] { return mPolling < kPolling; });
            ++mPolling;
        }
        // Once this thread's turn has come: whether a deadline runs.
        int timeout;
        {
            Mutex::Autolock lock(mLock);
            timeout =
                mAnyDeadline ? static_cast<int>(kSweepEvery / std::chrono::milliseconds(1)) : -1;
        }
        // One event at a time: a connection with a request goes to the
        // thread that woke for it; while every thread is busy, the ready
        // ones wait in epoll's queue.
        epoll_event event{};
        const int n = epoll_wait(mEpoll, &event, 1, timeout);
        {
            // The last to leave hands the wait on, so that someone waits
            // in epoll while this thread serves.
            std::lock_guard<std::mutex> turn(mTurnLock);
            if (--mPolling == 0) mTurn.notify_one();
        }
        ConnectionPtr mine;
        std::shared_ptr<Registration> listener;
        std::vector<ConnectionPtr> late;
        {
            Mutex::Autolock lock(mLock);
            const uint64_t id = n == 1 ? event.data.u64 : 0;
            if (n == 1 && id == 0) {
                uint64_t count;
                ssize_t ignored = read(mWake, &count, sizeof count);
                (void)ignored;
            } else if (n == 1) {
                auto l = mListeners.find(id);
                auto conn = mConnections.find(id);
                if (l != mListeners.end()) {
                    listener = l->second;
                } else if (conn != mConnections.end() && !conn->second->serving) {
                    conn->second->serving = true;
                    // Idle connections go oldest first by when they last
                    // had something to read.
                    conn->second->lastUsed = ++mPickups;
                    mine = conn->second;
                }
            }
            housekeepingLocked(Clock::now(), &late);
        }
        for (auto& c : late) closeForgotten(c);
        if (listener) acceptSome(listener);
        if (mine) serve(mine);
    }
}

void Server::acceptSome(const std::shared_ptr<Registration>& reg) {
    bool pause = false;
    int why = 0;
    for (int i = 0; i < kAcceptBatch; ++i) {
        unique_fd fd(accept4(reg->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.ok()) {
            if (admit(reg, std::move(fd))) continue;
            // The connections already in must take their turn (a SETUP
            // read makes one idle) before more come in.
            pause = true;
            break;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Short of descriptors: the oldest idle or silent connection
            // goes first.
            why = errno;
            if (dropOldestIdle(nullptr, true)) continue;
            pause = true;
        }
        break;
    }
    bool newlyPaused = false;
    {
        Mutex::Autolock lock(mLock);
        if (reg->stopped) return;
        if (pause) {
            newlyPaused = !mPaused;
            pauseAcceptingLocked();
            wakeLocked();
        } else if (!mPaused) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = reg->id;
            epoll_ctl(mEpoll, EPOLL_CTL_MOD, reg->listenFd.get(), &ev);
        }
    }
    if (newlyPaused && why != 0) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "cannot accept: %s; pausing", strerror(why));
    }
}

bool Server::dropOldestIdle(const uid_t* uid, bool orSilent) {
    ConnectionPtr oldest;
    {
        Mutex::Autolock lock(mLock);
        // One with bytes waiting is not idle: it has sent frees or a call,
        // or its SETUP.
        std::set<uint64_t> busy;
        for (int tries = 0; tries < 8; ++tries) {
            oldest = nullptr;
            bool oldestIdle = false;
            for (auto& entry : mConnections) {
                const ConnectionPtr& c = entry.second;
                if (uid != nullptr && c->uid != *uid) continue;
                const bool idle = c->idleLocked();
                if (!idle && !(orSilent && c->silentLocked())) continue;
                if (busy.count(c->id) != 0) continue;
                if (!oldest || (idle && !oldestIdle) ||
                    (idle == oldestIdle && c->lastUsed < oldest->lastUsed)) {
                    oldest = c;
                    oldestIdle = idle;
                }
            }
            int queued = 0;
            if (!oldest || ioctl(oldest->fd, FIONREAD, &queued) != 0 || queued == 0) break;
            busy.insert(oldest->id);
            oldest = nullptr;
        }
        if (!oldest) return false;
        forgetLocked(oldest);
    }
    closeForgotten(oldest);
    return true;
}

bool Server::admit(const std::shared_ptr<Registration>& reg, unique_fd accepted) {
    // Closed drained, whatever the peer has sent already (see closeConnection).
    struct Drained {
        unique_fd fd;
        ~Drained() {
            if (fd.ok()) peerfd::closeConnection(fd.release());
        }
    } owned{std::move(accepted)};
    unique_fd& fd = owned.fd;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return true;
    bool full, crowded;
    uint32_t threads;
    {
        Mutex::Autolock lock(mLock);
        full = mPerUid[peer.uid] >= limits::kConnectionsPerUid;
        crowded = tooFewFree(mBaseFds + mConnections.size() + 1);
        threads = static_cast<uint32_t>(mPool.size());
    }
    // Past its cap, a uid's oldest idle connection makes way; with none
    // idle, the new one is closed unanswered.
    if (full && !dropOldestIdle(&peer.uid)) return true;
    // Short of descriptors for the calls' own work: the oldest idle
    // connection of anyone makes way, or else the oldest that has not sent
    // its SETUP. With neither (all busy) this one is kept: it waited its
    // turn in the backlog. The next ones wait there a while longer.
    const bool madeWay = !crowded || dropOldestIdle(nullptr, true);
    // As on the device, a peer that the service does not serve still reaches
    // it: pings are answered, and every transaction fails with
    // PERMISSION_DENIED without reaching the service object. Its requests
    // are read past, never stored, and it may pass no descriptor.
    const bool admitted = reg->binder->onConnect(peer.uid, peer.pid);
    wire::sizeBuffers(fd.get());
    if (!wire::sendHello(fd.get(), threads, reg->instanceId)) return madeWay;
    auto c = std::make_shared<Connection>();
    c->fd = fd.get();
    c->reg = reg;
    c->uid = peer.uid;
    c->admitted = admitted;
    Mutex::Autolock lock(mLock);
    if (reg->stopped) return true;
    c->id = mNextId++;
    c->hasDeadline = true;
    c->lastUsed = ++mPickups;
    const Clock::time_point now = Clock::now();
    c->deadline = now + limits::kSetupTimeout;
    if (!mAnyDeadline) mLastTick = now;
    mAnyDeadline = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, c->fd, &ev) != 0) return madeWay;
    const int kept = fd.release();  // now the connection's
    (void)kept;
    mConnections[c->id] = c;
    ++mPerUid[c->uid];
    reg->connections.insert(c->id);
    return madeWay;
}

void Server::forgetLocked(const ConnectionPtr& c) {
    if (c->waiting) {
        auto& queue = mWaitingPerUid[c->uid];
        queue.erase(std::find(queue.begin(), queue.end(), c));
        if (queue.empty()) mWaitingPerUid.erase(c->uid);
        c->waiting = false;
    }
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, c->fd, nullptr);
    unchargeLocked(c.get());
    unchargeOutLocked(c.get());
    c->reg->connections.erase(c->id);
    mConnections.erase(c->id);
    if (--mPerUid[c->uid] == 0) mPerUid.erase(c->uid);
    if (mPaused) mResumeAt = Clock::now();  // a descriptor is free again
}

void Server::drop(const ConnectionPtr& c) {
    {
        Mutex::Autolock lock(mLock);
        forgetLocked(c);
    }
    closeForgotten(c);
}

void Server::closeForgotten(const ConnectionPtr& c) {
    c->resetFrame();
    for (int fd : c->passed) peerfd::closeLater(fd);
    c->passed.clear();
    peerfd::closeConnection(c->fd);
}

bool Server::chargeLocked(Connection* c, size_t bytes) {
    size_t& staged = mStagedPerUid[c->uid];
    if (staged + bytes > limits::stagedBytesPerUid() && staged != c->charged) return false;
    staged += bytes;
    c->charged += bytes;
    return true;
}

bool Server::takeThreadLocked(const ConnectionPtr& c) {
    // One uid never holds the whole pool: another finds a thread free.
    const size_t most = std::max<size_t>(1, mPool.size() - 1);
    size_t& busy = mServingPerUid[c->uid];
    if (busy < most) {
        ++busy;
        return true;
    }
    c->serving = false;
    c->waiting = true;
    c->hasDeadline = false;  // whole: nothing more is asked of the peer
    mWaitingPerUid[c->uid].push_back(c);
    return false;
}

void Server::giveThreadLocked(uid_t uid) {
    auto busy = mServingPerUid.find(uid);
    if (--busy->second == 0) mServingPerUid.erase(busy);
    auto waiting = mWaitingPerUid.find(uid);
    if (waiting == mWaitingPerUid.end()) return;
    ConnectionPtr next = waiting->second.front();
    waiting->second.pop_front();
    if (waiting->second.empty()) mWaitingPerUid.erase(waiting);
    next->waiting = false;
    // Its request is whole already: a socket with room is ready at once,
    // and the thread that takes it finds the frame complete.
    armLocked(next, EPOLLOUT);
}

bool Server::chargeOutLocked(Connection* c, size_t bytes) {
    size_t& staged = mStagedPerUid[c->uid];
    if (staged != 0 && staged + bytes > limits::stagedBytesPerUid()) return false;
    staged += bytes;
    c->outCharged = bytes;
    return true;
}

void Server::giveBackStagedLocked(uid_t uid, size_t* charged) {
    if (*charged == 0) return;
    auto it = mStagedPerUid.find(uid);
    it->second -= *charged;
    if (it->second == 0) mStagedPerUid.erase(it);
    *charged = 0;
}

void Server::unchargeOutLocked(Connection* c) { giveBackStagedLocked(c->uid, &c->outCharged); }

void Server::unchargeLocked(Connection* c) { giveBackStagedLocked(c->uid, &c->charged); }

void Server::handBack(const ConnectionPtr& c, Wait wait) {
    bool stopped;
    {
        Mutex::Autolock lock(mLock);
        c->serving = false;
        stopped = c->reg->stopped;
        if (!stopped) {
            const Clock::time_point now = Clock::now();
            if (wait == Wait::kWrite) {
                c->hasDeadline = true;
                c->deadline = now + limits::kStall;
            } else if (!c->ready) {
                // The setup deadline runs from the connection's start.
            } else if (c->headerGot != 0 && wait == Wait::kRead) {
                if (!c->hasDeadline) {
                    c->hasDeadline = true;
                    c->deadline = now + limits::kFrameTimeout;
                }
            } else {
                c->hasDeadline = false;
            }
            if ((c->hasDeadline || wait == Wait::kParked) && !mAnyDeadline) {
                // Some thread must come back to see it expire.
                mAnyDeadline = true;
                mLastTick = now;
                wakeLocked();
            }
            if (wait == Wait::kParked) {
                c->parked = true;
                c->hasDeadline = false;
            } else {
                armLocked(c, wait == Wait::kWrite ? EPOLLOUT : EPOLLIN);
            }
            return;
        }
    }
    drop(c);
}

void Server::serve(const ConnectionPtr& c) {
    if (!c->out.empty()) {
        const Outcome sent = sendQueued(c.get());
        if (sent == Outcome::kDrop) return drop(c);
        if (sent == Outcome::kQueued) return handBack(c, Wait::kWrite);
        if (c->ahead.empty()) return handBack(c, Wait::kRead);
    }
    for (;;) {
        const Progress progress = readFrame(c.get());
        if (progress == Progress::kAgain) return handBack(c, Wait::kRead);
        if (progress == Progress::kParked) return handBack(c, Wait::kParked);
        if (progress == Progress::kClosed) return drop(c);
        const bool toService = c->header.kind == wire::kTransact && !c->refuse;
        if (toService) {
            Mutex::Autolock lock(mLock);
            if (!takeThreadLocked(c)) return;
        }
        const Outcome outcome = answer(c.get());
        c->resetFrame();
        {
            Mutex::Autolock lock(mLock);
            unchargeLocked(c.get());
            if (toService) giveThreadLocked(c->uid);
        }
        switch (outcome) {
            case Outcome::kReadOn:
                continue;
            case Outcome::kAnswered:
                // Back to epoll, which hands it out again at once if the
                // peer has already sent more; what was read ahead is read
                // on here, at most a few frames.
                if (!c->ahead.empty()) continue;
                return handBack(c, Wait::kRead);
            case Outcome::kQueued:
                return handBack(c, Wait::kWrite);
            case Outcome::kDrop:
                return drop(c);
        }
    }
}

// Reads what has arrived of the current frame without waiting.
Server::Progress Server::readFrame(Connection* c) {
    auto* head = reinterpret_cast<uint8_t*>(&c->header);
    while (c->headerGot < sizeof c->header) {
        const size_t want = sizeof c->header - c->headerGot;
        if (c->ready) {
            Progress stop;
            if (c->ahead.empty() && !readAhead(c, &stop)) return stop;
            c->headerGot += c->ahead.take(head + c->headerGot, want);
        } else {
            // SETUP is read to its last byte and no further: its descriptor
            // comes with its first.
            bool extra = false;
            const ssize_t got =
                peerfd::receive(c->fd, head + c->headerGot, want, &c->passed, &extra);
            // One descriptor travels with SETUP.
            if (extra) return Progress::kClosed;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kAgain;
            if (got <= 0) return Progress::kClosed;
            c->headerGot += static_cast<size_t>(got);
        }
        if (c->headerGot < sizeof c->header) continue;
        // A frame that is not ours ends the connection.
        const wire::Header& h = c->header;
        if (!(c->ready ? wire::isRequest(h) : wire::isSetup(h))) return Progress::kClosed;
        // From a peer the service does not serve, or larger than any
        // transaction may be: read past, never stored, and refused.
        c->refuse =
            h.kind == wire::kTransact && (!c->admitted || !limits::fitsTransaction(h.length));
    }
    return readPayload(c);
}

bool Server::readAhead(Connection* c, Progress* stop) {
    bool extra = false;
    const ssize_t got =
        peerfd::receive(c->fd, c->ahead.bytes, sizeof c->ahead.bytes, nullptr, &extra);
    // Nothing past SETUP carries a descriptor.
    if (extra) {
        *stop = Progress::kClosed;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        *stop = Progress::kAgain;
    } else if (got <= 0) {
        *stop = Progress::kClosed;
    } else {
        c->ahead.at = 0;
        c->ahead.left = static_cast<size_t>(got);
        return true;
    }
    return false;
}

Server::Progress Server::readPayload(Connection* c) {
    const size_t length = c->header.length;
    const bool request = c->header.kind == wire::kTransact && !c->refuse;
    if (request && c->payloadGot == 0 && c->region < 0 && length != 0) {
        // Whole already, read ahead and in the socket: straight into this
        // process's buffer, in one step, as binder copies a transaction.
        int queued = 0;
        if (c->ahead.left < length) ioctl(c->fd, FIONREAD, &queued);
        if (c->ahead.left + static_cast<size_t>(queued) >= length) {
            c->region = arena::requests().allocate(length);
            if (c->region < 0) c->refuse = true;
        }
    }
    while (c->payloadGot < length) {
        uint8_t sink[16 * 1024];
        uint8_t* into;
        size_t room = length - c->payloadGot;
        if (c->refuse) {
            into = sink;
            room = std::min(room, sizeof sink);
        } else if (c->region >= 0) {
            into = arena::requestBase() + c->region + c->payloadGot;
        } else {
            // Partly arrived: kept aside, as it comes, until it is whole;
            // it takes room in the buffer only then.
            int queued = 0;
            if (c->ahead.empty()) ioctl(c->fd, FIONREAD, &queued);
            const size_t arrived =
                c->ahead.empty() ? std::max<size_t>(static_cast<size_t>(queued), 1) : c->ahead.left;
            const size_t take = std::min(room, arrived);
            {
                Mutex::Autolock lock(mLock);
                if (request && !chargeLocked(c, take)) return Progress::kParked;
            }
            c->payload.resize(c->payloadGot + take);
            into = c->payload.data() + c->payloadGot;
            room = take;
        }
        size_t got;
        if (!c->ahead.empty()) {
            // What was read ahead comes first.
            got = c->ahead.take(into, room);
        } else {
            bool extra = false;
            const ssize_t received = peerfd::receive(c->fd, into, room, nullptr, &extra);
            if (extra) return Progress::kClosed;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!c->payload.empty()) c->payload.resize(c->payloadGot);
                return Progress::kAgain;
            }
            if (received <= 0) return Progress::kClosed;
            got = static_cast<size_t>(received);
        }
        c->payloadGot += got;
        if (!c->payload.empty()) c->payload.resize(c->payloadGot);
    }
    // Refused on the way (no room when it was whole), it was read past:
    // there is nothing to copy.
    if (request && !c->refuse && c->region < 0 && length != 0) {
        c->region = arena::requests().allocate(length);
        if (c->region < 0) {
            c->refuse = true;
        } else {
            memcpy(arena::requestBase() + c->region, c->payload.data(), length);
        }
    }
    return Progress::kFrame;
}

// Serves one whole frame.
Server::Outcome Server::answer(Connection* c) {
    const wire::Header& h = c->header;
    if (h.kind == wire::kSetup) {
        uint64_t size = 0;
        memcpy(&size, c->payload.data(), sizeof size);
        // A refused peer's buffer is never mapped: its replies carry no data.
        if (!c->admitted) {
            for (int fd : c->passed) peerfd::closeLater(fd);
            c->passed.clear();
        }
        // Without a buffer to share, the client takes every reply inline.
        if (c->passed.empty()) {
            c->ready = true;
            return Outcome::kReadOn;
        }
        std::string why;
        unique_fd passed(c->passed.front());
        c->passed.clear();
        c->buffer = arena::CallerBuffer::map(passed.get(), c->uid, &why);
        if (c->buffer == nullptr || size != c->buffer->size()) {
            // A memfd's close never blocks; anything else goes to the closer.
            peerfd::closeLater(passed.release());
            if (why.empty()) why = "of another size than it says";
            __android_log_print(ANDROID_LOG_WARN, kTag, "refusing the reply buffer of uid %u: %s",
                                static_cast<unsigned>(c->uid), why.c_str());
            return Outcome::kDrop;
        }
        c->ready = true;
        return Outcome::kReadOn;
    }
    if (h.kind == wire::kFree) {
        if (c->buffer != nullptr) {
            for (uint32_t offset : wire::parseFrees(c->payload.data(), h.length)) {
                c->buffer->allocator().release(offset);
            }
        }
        return Outcome::kReadOn;
    }
    if (h.kind == wire::kPing) {
        return wire::sendReplyNotice(c->fd, c->reg->binder->pingBinder(), nullptr)
                   ? Outcome::kAnswered
                   : Outcome::kDrop;
    }
    if (c->refuse) {
        const status_t refusal = !c->admitted ? PERMISSION_DENIED : FAILED_TRANSACTION;
        return wire::sendReplyNotice(c->fd, refusal, nullptr) ? Outcome::kAnswered : Outcome::kDrop;
    }
    return transact(c);
}

Server::Outcome Server::transact(Connection* c) {
    Parcel data;
    if (c->region >= 0) {
        // Stays in this process's buffer until resetFrame().
        data.adoptData(arena::requestBase() + c->region, c->header.length, noRelease, nullptr);
    }
    arena::CallerBuffer* const buffer = c->buffer.get();
    arena::ReplyRoom placer(buffer);
    Parcel reply;
    if (buffer != nullptr) reply.setPlacer(&placer);
    status_t status = c->reg->binder->transact(static_cast<uint32_t>(c->header.code), data, &reply);
    // The request's room is given back before the reply leaves.
    data.freeData();
    c->resetFrame();

    if (reply.error() != NO_ERROR) status = reply.error();
    if (buffer == nullptr) {
        if (status == FAILED_TRANSACTION || !limits::fitsTransaction(reply.dataSize())) {
            return wire::sendReplyNotice(c->fd, FAILED_TRANSACTION, nullptr) ? Outcome::kAnswered
                                                                             : Outcome::kDrop;
        }
        // Queued until the peer takes it, in its uid's share.
        bool charged;
        {
            Mutex::Autolock lock(mLock);
            charged = chargeOutLocked(c, sizeof(wire::Header) + reply.dataSize());
        }
        if (!charged) {
            return wire::sendReplyNotice(c->fd, FAILED_TRANSACTION, nullptr) ? Outcome::kAnswered
                                                                             : Outcome::kDrop;
        }
        c->out = wire::inlineReply(status, reply);
        c->outSent = 0;
        return sendQueued(c);
    }
    if (status == FAILED_TRANSACTION) {
        // Larger than any transaction may be, or no room for it in the
        // caller's buffer.
        return wire::sendReplyNotice(c->fd, FAILED_TRANSACTION, nullptr) ? Outcome::kAnswered
                                                                         : Outcome::kDrop;
    }
    if (reply.dataSize() == 0) {
        return wire::sendReplyNotice(c->fd, status, nullptr) ? Outcome::kAnswered : Outcome::kDrop;
    }
    // Written straight into the caller's buffer.
    const wire::Placed placed{placer.handOver(reply.data(), reply.dataSize()),
                              static_cast<uint32_t>(reply.dataSize()),
                              static_cast<uint32_t>(reply.dataSplit())};
    if (wire::sendReplyNotice(c->fd, status, &placed)) return Outcome::kAnswered;
    // The caller sent ahead without reading: it never learns of the room.
    placer.takeBack();
    return Outcome::kDrop;
}

Server::Outcome Server::sendQueued(Connection* c) {
    while (c->outSent < c->out.size()) {
        const ssize_t sent = send(c->fd, c->out.data() + c->outSent, c->out.size() - c->outSent,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kQueued;
        if (sent <= 0) return Outcome::kDrop;
        c->outSent += static_cast<size_t>(sent);
    }
    c->out.clear();
    c->out.shrink_to_fit();
    c->outSent = 0;
    Mutex::Autolock lock(mLock);
    unchargeOutLocked(c);
    return Outcome::kAnswered;
}

}  // namespace

void start(const std::shared_ptr<Registration>& reg) { Server::get().start(reg); }
void stop(const std::shared_ptr<Registration>& reg) { Server::get().stop(reg); }
void setThreads(size_t threads) { Server::get().setThreads(threads); }

}  // namespace server
}  // namespace android

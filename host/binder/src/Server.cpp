// The loop and dispatch: a pool of threads, each waiting in an epoll set
// of its own for the connections that joined it (Connection.h), as a
// thread of binder's pool waits for the next transaction. A slow call (an
// fsync, a large listing) holds its own thread only: the watcher sends a
// thread that waits to serve the others of its set meanwhile.
//
// A call's path takes no lock that every call shares: the thread that
// epoll wakes looks the connection up in one shard of the table
// (Connection.h), takes it with a compare-and-swap of its holder, takes one
// of its uid's serving threads with an atomic count (UidShares.h), reads
// and answers one bounded step, gives the thread back and re-arms the
// connection. The state of a connection is its holder's alone.
//
// No serving thread waits on a peer mid-call: every read and write of a
// connection is made not to wait (MSG_DONTWAIT), a reply that the socket
// cannot take at once is queued (inline replies) or ends the connection (a
// notice: the peer sent ahead without reading), and closing what a peer
// passed never happens where it can block (PeerFds.h). The one wait on a
// socket is a kept connection's, between calls, bounded (keeps()).
//
// Past SETUP, a connection's socket is read a little ahead: the frees that
// ride with a call, its header and a small request come in one read, as
// binder takes a whole write in one ioctl. What was read ahead is stream
// the epoll set no longer reports, so a step goes on while some is left;
// it is a few frames at most (512 bytes).
//
// Deadlines measure the peer's silence, not the service's own stops: a
// housekeeping tick that finds it ran much later than due (the process was
// stopped, or every thread was busy) takes the gap out of the service's
// clock, which every deadline is measured by.

#include "Server.h"

#include <android-base/unique_fd.h>
#include <android/log.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Mutex.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Admission.h"
#include "Arena.h"
#include "Connection.h"
#include "Limits.h"
#include "PeerFds.h"
#include "ThreadPool.h"
#include "UidShares.h"
#include "Wire.h"

namespace android {
namespace server {

namespace {

using android::base::unique_fd;

constexpr const char* kTag = "hostbinder";
constexpr Nanos kMs = 1000 * 1000;
constexpr Nanos kSweepEvery = 250 * kMs;
// A tick this much later than due means the service itself was held up.
constexpr Nanos kLateTick = 1000 * kMs;
constexpr int kLargeBuffer = 128 * 1024;
// A step this long holds up the other connections of its set: a thread
// that waits in its own set is sent to serve them.
constexpr Nanos kRelief = 2 * kMs;
constexpr Nanos kWatchEvery = 1 * kMs;
constexpr Nanos kWatchIdle = 10 * kMs;
// A thread that keeps its set's one connection waits this long on its
// socket for the next call before it goes back to waiting in its set.
constexpr Nanos kKeptQuiet = 10 * kMs;
void noRelease(void*, const uint8_t*, size_t) {}

Nanos steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Server final : public Host {
public:
    static Server& get() {
        static Server* const sServer = new Server;
        return *sServer;
    }

    void start(const std::shared_ptr<Registration>& reg);
    void stop(const std::shared_ptr<Registration>& reg);
    void setThreads(size_t threads) {
        Mutex::Autolock lock(mStartLock);
        mPool.setSize(threads);
    }

    // ---- Host ----
    Connections& connections() override { return mConnections; }
    UidShares& shares() override { return *mShares; }
    uint32_t threads() override { return mThreads; }
    uint64_t newId() override { return mNextId++; }
    Nanos now() override { return steadyNow() - mHeldUp.load(std::memory_order_relaxed); }
    void drop(const ConnectionPtr& c) override;
    void handBackUnread(const ConnectionPtr& c) override { handBack(c, Wait::kRead); }

private:
    // What a step hands its connection back to wait for.
    enum class Wait { kRead, kWrite, kParked, kWaiting, kDrop };

    Server() : mAcceptor(*this) {}
    void startPoolLocked() REQUIRES(mStartLock);
    void work();
    void dispatch(const epoll_event& event);
    // Serves what is ready in set `i` while its own thread is busy.
    void help(size_t i);
    // The watcher: sends help to a set whose thread is held up.
    void watch();
    void pickUp(uint64_t id, uint32_t events);
    void serve(const ConnectionPtr& c);
    // Whether the thread handing `c` back waits on its socket for its next
    // call (see work()).
    bool keeps(Connection* c);
    // Waits on kept `c`, and serves it if its peer sent more.
    void awaitKept(const ConnectionPtr& c);
    Wait step(Connection* c);
    Outcome answer(Connection* c);
    Outcome transact(Connection* c);
    Outcome sendQueued(Connection* c);
    // Whether an inline client took its last reply before sending this
    // frame; false when it sent ahead without reading.
    bool tookLastReply(Connection* c);
    void handBack(const ConnectionPtr& c, Wait wait);
    void wakeParked(const std::vector<uint64_t>& ids);
    void wakeWaiting(const std::shared_ptr<UidShare>& share, uint64_t id);
    void housekeep();

    Mutex mStartLock;
    ThreadPool mPool GUARDED_BY(mStartLock);
    bool mStarted GUARDED_BY(mStartLock) = false;
    // Set once, before the pool starts.
    // A socket that listens to nothing, put in the place of a withdrawn
    // service's listening socket (see stop()).
    unique_fd mRetired;
    uint32_t mThreads = 0;
    std::unique_ptr<UidShares> mShares;
    Connections mConnections;
    Acceptor mAcceptor;
    std::atomic<uint64_t> mNextId{1};  // 0 is no connection
    std::atomic<size_t> mNextThread{0};
    std::atomic<Nanos> mHeldUp{0};
    std::atomic<Nanos> mLastTick{0};
    std::atomic<Nanos> mNextSweep{0};
};

void Server::startPoolLocked() {
    mRetired.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!mConnections.open(mPool.size()) || !mRetired.ok()) {
        __android_log_print(ANDROID_LOG_FATAL, kTag, "cannot poll: %s", strerror(errno));
        abort();
    }
    mThreads = static_cast<uint32_t>(mPool.size());
    // One uid never holds the whole pool: another finds a thread free.
    mShares = std::make_unique<UidShares>(ShareCaps{
        limits::kConnectionsPerUid, std::max<size_t>(1, mPool.size() - 1),
        limits::stagedBytesPerUid(), limits::kClosesPerUid});
    // Buffers of a large reply or request are mapped for the call and given
    // back whole when it ends. With the allocator's threshold left to grow
    // (as it does after the first such buffer is freed), each thread's
    // arena keeps what its last large calls used: tens of MiB a uid can
    // make the service hold after its calls have ended.
    mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
    mLastTick = steadyNow();
    mNextSweep = mLastTick + kSweepEvery;
    mAcceptor.start();
    mPool.start([this] { work(); });
    // Detached, as the pool's threads: one more serving thread, so that the
    // listeners' set has a thread of its own (each takes the next set), and
    // the watcher.
    std::thread([this] { work(); }).detach();
    std::thread([this] { watch(); }).detach();
    mStarted = true;
}

void Server::start(const std::shared_ptr<Registration>& reg) {
    {
        Mutex::Autolock lock(mStartLock);
        if (!mStarted) startPoolLocked();
    }
    reg->id = newId();
    mAcceptor.addListener(reg);
}

void Server::stop(const std::shared_ptr<Registration>& reg) {
    reg->stopped = true;
    mAcceptor.removeListener(reg);
    // The listening socket is closed now, so that the callers still in its
    // backlog see it gone; but a serving thread may still be accepting on
    // its number, which must not become the next descriptor opened (the
    // same name's new socket, say). A socket that listens to nothing holds
    // the number until the registration's last holder closes it.
    dup3(mRetired.get(), reg->listenFd.get(), O_CLOEXEC);
    // Wakes every connection: those in epoll are dropped by their worker,
    // those being served fail to send their reply, parked ones see their
    // peer gone. A connection's socket stays open while it is in the table.
    mConnections.forEach([&](const ConnectionPtr& c) {
        if (c->reg == reg) shutdown(c->fd(), SHUT_RDWR);
    });
}

namespace {
// The set of the pool thread running while it serves its own set's events
// (none otherwise: in housekeeping, helping another set, or on another
// thread), and the connection its last step kept for it to wait on.
thread_local size_t tHome = SIZE_MAX;
thread_local ConnectionPtr tKept;
}  // namespace

void Server::work() {
    const size_t home = mNextThread++ % mConnections.sets();
    Connections::Set& own = mConnections.set(home);
    for (;;) {
        // One event at a time, from this thread's own set.
        epoll_event event{};
        const int n = epoll_wait(own.epoll.get(), &event, 1, static_cast<int>(kSweepEvery / kMs));
        if (n == 1) {
            mConnections.stepBegins(home, steadyNow());
            const uint64_t key = event.data.u64;
            if ((key & Connections::kHelp) != 0) {
                const size_t other = static_cast<size_t>(key & ~Connections::kHelp);
                mConnections.helpTaken(home, other);
                help(other);
            } else {
                tHome = home;
                dispatch(event);
                // A wait on a kept connection counts as a step: the
                // watcher sends help to the set when others join it
                // meanwhile.
                while (tKept != nullptr) {
                    const ConnectionPtr kept = std::move(tKept);
                    mConnections.stepBegins(home, steadyNow());
                    awaitKept(kept);
                }
                tHome = SIZE_MAX;
            }
            mConnections.stepEnds(home);
        }
        if (steadyNow() >= mNextSweep.load(std::memory_order_relaxed)) {
            // Its own set waits meanwhile, as for a step.
            mConnections.stepBegins(home, steadyNow());
            housekeep();
            mConnections.stepEnds(home);
        }
    }
}

void Server::dispatch(const epoll_event& event) {
    const uint64_t id = event.data.u64;
    if ((id & Acceptor::kListener) != 0) {
        mAcceptor.acceptSome(id & ~Acceptor::kListener);
    } else {
        pickUp(id, event.events);
    }
}

void Server::help(size_t i) {
    // What is ready in the set while its own thread is still busy, one
    // event at a time. Another set added to it for its own thread to help
    // is put back for that thread.
    Connections::Set& needy = mConnections.set(i);
    for (;;) {
        epoll_event event{};
        if (needy.busySince.load() == 0 || epoll_wait(needy.epoll.get(), &event, 1, 0) != 1) break;
        if ((event.data.u64 & Connections::kHelp) != 0) {
            mConnections.leaveHelpFor(i, static_cast<size_t>(event.data.u64 & ~Connections::kHelp));
            break;
        }
        dispatch(event);
    }
    needy.helpSent.store(0);
}

void Server::watch() {
    // Looks every kWatchEvery while a thread of a set of two or more is in
    // a step; sleeps, until such a step begins, once none has for
    // kWatchIdle.
    Nanos lastBusy = steadyNow();
    for (;;) {
        const Nanos at = steadyNow();
        bool busy = false;
        for (size_t i = 0; i < mConnections.sets(); ++i) {
            if (!mConnections.mayHoldUp(i)) continue;
            busy = true;
            Connections::Set& s = mConnections.set(i);
            const Nanos since = s.busySince.load(std::memory_order_relaxed);
            if (since == 0) continue;
            // Sent again when the last one sent has not come yet.
            if (at - since >= kRelief && at - s.helpSent.load() >= kRelief &&
                mConnections.hasReady(i)) {
                mConnections.sendHelp(i, at);
            }
        }
        if (busy) lastBusy = at;
        if (at - lastBusy < kWatchIdle) {
            const timespec tick{0, static_cast<long>(kWatchEvery)};
            nanosleep(&tick, nullptr);
            continue;
        }
        mConnections.watcherSleeps();
        lastBusy = steadyNow();
    }
}

void Server::pickUp(uint64_t id, uint32_t events) {
    const ConnectionPtr c = mConnections.find(id);
    if (c == nullptr) return;
    if (c->move(Holder::kEpoll, Holder::kServing)) return serve(c);
    // Parked, it is armed for its peer's close alone; anything else is an
    // event from before it was parked.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
        c->move(Holder::kParked, Holder::kServing)) {
        drop(c);
    }
}

void Server::serve(const ConnectionPtr& c) {
    // One step at a time for each of its uid's threads: a step that finds
    // none free waits, taken out of epoll, until one of its uid's steps ends.
    if (!c->share->tryTakeThread()) {
        c->move(Holder::kServing, Holder::kWaiting);
        if (!c->share->takeThread(c->id)) return;
        c->move(Holder::kWaiting, Holder::kServing);
    }
    // Idle connections go oldest first by when they last had something to
    // read.
    c->lastUsed.store(static_cast<uint64_t>(now()), std::memory_order_relaxed);
    const Wait wait = step(c.get());
    if (const uint64_t next = c->share->giveThread()) wakeWaiting(c->share, next);
    wakeParked(c->takeWoken());
    handBack(c, wait);
}

Server::Wait Server::step(Connection* c) {
    c->beginStep();
    if (!c->out.empty()) {
        const Outcome sent = sendQueued(c);
        if (sent == Outcome::kDrop) return Wait::kDrop;
        if (sent == Outcome::kQueued) return Wait::kWrite;
        if (c->aheadEmpty()) return Wait::kRead;
    }
    for (;;) {
        const Progress progress = c->readFrame(now());
        if (progress == Progress::kAgain) return Wait::kRead;
        if (progress == Progress::kParked) return Wait::kParked;
        if (progress == Progress::kClosed) return Wait::kDrop;
        const Outcome outcome = answer(c);
        c->endFrame();
        switch (outcome) {
            case Outcome::kReadOn:
            case Outcome::kAnswered:
                // Back to epoll, which hands it out again at once if the
                // peer has already sent more; what was read ahead is read
                // on here, a few frames at most.
                if (!c->aheadEmpty()) continue;
                return Wait::kRead;
            case Outcome::kQueued:
                return Wait::kWrite;
            case Outcome::kDrop:
                return Wait::kDrop;
        }
    }
}

bool Server::keeps(Connection* c) {
    // While every connection has a thread of its own, the thread of a set
    // that holds `c` alone waits on its socket, as a thread blocked on its
    // own connection (or one of binder's, in the driver) would: the kernel
    // wakes it in its peer's send, on or near the sender's CPU, where
    // epoll's wakeup comes later and often on another CPU. That pairing
    // suits a process that calls on one connection; one that calls on
    // several at once has its callers compete for the CPUs that pairing
    // would give its calls, and its connections are left to epoll (from 2
    // to 16 threads of one process, they took 1.09 to 1.28 times as long
    // kept). Only between frames, with nothing to send or take, and no
    // deadline for anyone to enforce meanwhile. Once a set holds two, no
    // thread keeps a connection past its next call or kKeptQuiet,
    // whichever is first, so that no uid's idle connections hold threads
    // that others' calls need.
    return c->set == tHome && mConnections.uncrowded() && c->ofProcess->load() == 1 && c->ready &&
           c->betweenFrames() && c->aheadEmpty() && c->out.empty() && c->outCharged == 0 &&
           c->deadline.due() == Deadline::kNone &&
           steadyNow() < mNextSweep.load(std::memory_order_relaxed) && c->keepFor(kKeptQuiet);
}

void Server::awaitKept(const ConnectionPtr& c) {
    // Whoever took it meanwhile (housekeeping, admission) hands it back
    // armed, or drops it.
    const bool came = c->awaitPeer();
    if (!c->move(Holder::kEpoll, Holder::kServing)) return;
    if (came) return serve(c);
    c->move(Holder::kServing, Holder::kEpoll);
    mConnections.arm(*c, EPOLLIN);
}

void Server::handBack(const ConnectionPtr& c, Wait wait) {
    if (wait == Wait::kDrop || c->reg->stopped) return drop(c);
    if (wait == Wait::kWaiting) return;
    if (wait == Wait::kWrite) c->deadline.replyPending(now());
    // For admission's choice of who makes way.
    c->idle.store(c->ready && c->betweenFrames() && c->out.empty() && c->aheadEmpty(),
                  std::memory_order_relaxed);
    c->silent.store(!c->ready && c->betweenFrames(), std::memory_order_relaxed);
    c->unread.store(c->outCharged != 0, std::memory_order_relaxed);
    if (wait == Wait::kParked) {
        // Armed for its peer's close alone, then parked; a share handed to
        // it meanwhile wakes it here.
        mConnections.arm(*c, 0);
        c->move(Holder::kServing, Holder::kParked);
        if (c->share->granted(c->id)) wakeParked({c->id});
        return;
    }
    // Bytes read ahead are not in the socket, which must then be reported
    // ready at once: it has room for a reply.
    uint32_t events = wait == Wait::kWrite ? EPOLLOUT : EPOLLIN;
    if (!c->aheadEmpty()) events |= EPOLLOUT;
    if (events == EPOLLIN && keeps(c.get())) {
        c->move(Holder::kServing, Holder::kEpoll);
        tKept = c;
        return;
    }
    c->move(Holder::kServing, Holder::kEpoll);
    mConnections.arm(*c, events);
}

void Server::wakeParked(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
        const ConnectionPtr c = mConnections.find(id);
        // Its reservation is made: it reads on at once.
        if (c != nullptr && c->move(Holder::kParked, Holder::kEpoll)) {
            mConnections.arm(*c, EPOLLIN | EPOLLOUT);
        }
    }
}

void Server::wakeWaiting(const std::shared_ptr<UidShare>& share, uint64_t id) {
    // It takes its uid's thread again when epoll hands it out, at once: a
    // socket with room is ready.
    for (; id != 0; id = share->nextThreadWaiter()) {
        const ConnectionPtr c = mConnections.find(id);
        if (c != nullptr && c->move(Holder::kWaiting, Holder::kEpoll)) {
            mConnections.arm(*c, EPOLLIN | EPOLLOUT);
            return;
        }
    }
}

void Server::drop(const ConnectionPtr& c) {
    c->move(Holder::kServing, Holder::kGone);
    mConnections.remove(*c);
    c->giveBackShare();
    wakeParked(c->takeWoken());
    c->share->removeConnection();
    mAcceptor.connectionGone();
    peerfd::closeLater(std::move(c->passed), c->share);
    peerfd::drain(c->fd(), c->share);
}

void Server::housekeep() {
    const Nanos steady = steadyNow();
    Nanos due = mNextSweep.load();
    if (steady < due || !mNextSweep.compare_exchange_strong(due, steady + kSweepEvery)) return;
    const Nanos last = mLastTick.exchange(steady);
    if (steady - last > kLateTick) {
        // Held up ourselves: nobody's silence grew meanwhile.
        mHeldUp += steady - last - kSweepEvery;
    }
    mAcceptor.resumeIfDue();
    const Nanos at = now();
    std::vector<ConnectionPtr> late, unread;
    mConnections.forEach([&](const ConnectionPtr& c) {
        const Nanos deadline = c->deadline.due();
        if (deadline != Deadline::kNone && deadline <= at) {
            late.push_back(c);
        } else if (c->unread.load(std::memory_order_relaxed)) {
            unread.push_back(c);
        }
    });
    for (const ConnectionPtr& c : late) {
        // Those being served or waiting for a thread are looked at again
        // at the next tick.
        if (c->move(Holder::kEpoll, Holder::kServing)) {
            // Its peer has sent the whole frame: it waited in epoll for
            // a thread (of its uid's share, or of its set), which is the
            // service's delay, never the peer's. It is read at once.
            if (c->out.empty() && !c->deadline.forReply() && c->frameArrived()) {
                handBack(c, Wait::kRead);
            } else {
                drop(c);
            }
        } else if (c->move(Holder::kParked, Holder::kServing)) {
            drop(c);
        }
    }
    for (const ConnectionPtr& c : unread) {
        // An inline reply the peer has not taken: its share comes back once
        // the socket is empty; its time runs from the last progress.
        if (!c->move(Holder::kEpoll, Holder::kServing)) continue;
        int queued = 0;
        if (ioctl(c->fd(), SIOCOUTQ, &queued) == 0 && queued == 0) {
            tookLastReply(c.get());
            wakeParked(c->takeWoken());
        } else if (queued < c->outQueued) {
            c->outQueued = queued;
            c->deadline.replyPending(at);
        }
        handBack(c, Wait::kRead);
    }
}

bool Server::tookLastReply(Connection* c) {
    if (c->outCharged == 0) return true;
    int queued = 0;
    if (ioctl(c->fd(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    for (uint64_t w : c->share->release(c->outCharged)) wakeParked({w});
    c->outCharged = 0;
    c->outQueued = 0;
    c->deadline.replyTaken();
    return true;
}

// Serves one whole frame.
Outcome Server::answer(Connection* c) {
    const wire::Header& h = c->header();
    if (h.kind == wire::kSetup) {
        uint64_t size = 0;
        memcpy(&size, c->payload(), sizeof size);
        // A refused peer's buffer is never mapped: its replies carry no data.
        if (!c->admitted) peerfd::closeLater(std::move(c->passed), c->share);
        // Without a buffer to share, the client takes every reply inline.
        if (!c->passed.ok()) {
            c->ready = true;
            return Outcome::kReadOn;
        }
        std::string why;
        unique_fd passed = std::move(c->passed);
        c->buffer = arena::CallerBuffer::map(passed.get(), c->share->uid(), &why);
        if (c->buffer == nullptr || size != c->buffer->size()) {
            c->buffer = nullptr;
            peerfd::closeLater(std::move(passed), c->share);
            if (why.empty()) why = "of another size than it says";
            __android_log_print(ANDROID_LOG_WARN, kTag, "refusing the reply buffer of uid %u: %s",
                                static_cast<unsigned>(c->share->uid()), why.c_str());
            return Outcome::kDrop;
        }
        // Its replies are placed in the buffer: the socket carries notices
        // alone, and holds a few pages of them at most.
        const int small = static_cast<int>(limits::kNoticeSendBuffer);
        setsockopt(c->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        c->ready = true;
        return Outcome::kReadOn;  // a memfd's close never blocks
    }
    if (h.kind == wire::kFree) {
        if (c->buffer != nullptr) {
            for (uint32_t offset : wire::parseFrees(c->payload(), h.length)) {
                c->buffer->allocator().release(offset);
            }
        }
        return Outcome::kReadOn;
    }
    // A client sends its next call once it has read the last reply: an
    // inline one is counted in its uid's share until then.
    if (!tookLastReply(c)) return Outcome::kDrop;
    if (h.kind == wire::kPing) return c->notify(c->reg->binder->pingBinder());
    if (c->refused()) return c->notify(!c->admitted ? PERMISSION_DENIED : FAILED_TRANSACTION);
    return transact(c);
}

Outcome Server::transact(Connection* c) {
    Parcel data;
    if (c->request() != nullptr) {
        // Stays in this process's buffer until endFrame().
        data.adoptData(c->request(), c->header().length, noRelease, nullptr);
    }
    arena::CallerBuffer* const buffer = c->buffer.get();
    arena::ReplyRoom placer(buffer);
    Parcel reply;
    if (buffer != nullptr) reply.setPlacer(&placer);
    status_t status =
        c->reg->binder->transact(static_cast<uint32_t>(c->header().code), data, &reply);
    // The request's room is given back before the reply leaves.
    data.freeData();
    c->endFrame();

    if (reply.error() != NO_ERROR) status = reply.error();
    if (buffer == nullptr) {
        if (status == FAILED_TRANSACTION || !limits::fitsTransaction(reply.dataSize())) {
            return c->notify(FAILED_TRANSACTION);
        }
        // In its uid's share until the peer has taken it from the socket.
        const size_t size = sizeof(wire::Header) + reply.dataSize();
        if (c->share->reserve(size, 0) != UidShare::Stage::kTaken) {
            return c->notify(FAILED_TRANSACTION);
        }
        c->outCharged = size;
        c->out = wire::inlineReply(status, reply);
        c->outSent = 0;
        return sendQueued(c);
    }
    if (status == FAILED_TRANSACTION) {
        // Larger than any transaction may be, or no room for it in the
        // caller's buffer.
        return c->notify(FAILED_TRANSACTION);
    }
    if (reply.dataSize() == 0) return c->notify(status);
    // Written straight into the caller's buffer.
    const wire::Placed placed{placer.handOver(reply.data(), reply.dataSize()),
                              static_cast<uint32_t>(reply.dataSize()),
                              static_cast<uint32_t>(reply.dataSplit())};
    const Outcome sent = c->notify(status, &placed);
    // The caller sent ahead without reading: it never learns of the room.
    if (sent == Outcome::kDrop) placer.takeBack();
    return sent;
}

Outcome Server::sendQueued(Connection* c) {
    while (c->outSent < c->out.size()) {
        const ssize_t sent = send(c->fd(), c->out.data() + c->outSent,
                                  c->out.size() - c->outSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kQueued;
        if (sent <= 0) return Outcome::kDrop;
        c->outSent += static_cast<size_t>(sent);
    }
    c->out.clear();
    c->out.shrink_to_fit();
    c->outSent = 0;
    // Its share stays taken until the socket is empty (tookLastReply()), and
    // a peer that does not take it loses its connection after kStall.
    c->outQueued = static_cast<int>(std::min<size_t>(c->outCharged, INT32_MAX));
    c->deadline.replyPending(now());
    return Outcome::kAnswered;
}

}  // namespace

void start(const std::shared_ptr<Registration>& reg) { Server::get().start(reg); }
void stop(const std::shared_ptr<Registration>& reg) { Server::get().stop(reg); }
void setThreads(size_t threads) { Server::get().setThreads(threads); }

}  // namespace server
}  // namespace android

// The stand-in service manager: a registry directory with one listening
// socket per service name, and the threads that serve registered binders.

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/String8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Arena.h"
#include "BpBinder.h"
#include "Registry.h"
#include "Wire.h"

namespace android {

namespace {

constexpr const char* kTag = "hostbinder";
constexpr size_t kDefaultMaxTransaction = 1024 * 1024 - 8 * 1024;
constexpr size_t kDefaultThreads = 16;  // binder's 15 and the main thread

// A peer must send its SETUP this soon after it is let in, and the rest of
// a frame this soon after its first byte; a reply it does not take, or room
// it does not answer for, ends the connection after kStallMs. A connection
// between two calls may stay silent for as long as it likes: it holds no
// thread, only its descriptor.
constexpr auto kSetupTimeout = std::chrono::seconds(5);
constexpr auto kFrameTimeout = std::chrono::seconds(10);
constexpr int kStallMs = 30 * 1000;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

bool validName(const std::string& name) {
    return !name.empty() && name.size() <= regdir::kMaxNameLength && name[0] != '.' &&
           name.find('/') == std::string::npos;
}

// One service registered by this process.
struct Registration {
    sp<BBinder> binder;
    uint64_t instanceId = 0;
    std::shared_ptr<regdir::Dir> dir;
    std::string name;
    int listenFd = -1;
    ino_t inode = 0;
    uint64_t id = 0;  // its key in the server's tables
    // Guarded by the server's lock.
    bool stopped = false;
    std::set<uint64_t> connections;
};

// One accepted connection. Whoever has it (the server while it waits in
// epoll, a thread while it serves it) is the only one to touch its frame
// state; hand-overs happen under the server's lock.
struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::shared_ptr<Registration> reg;
    bool ready = false;                 // SETUP received
    bool admitted = false;              // served, not only answered
    std::shared_ptr<arena::Peer> peer;  // the client's buffer
    int peerFd = -1;                    // its descriptor, until mapped

    // The frame being read.
    wire::Header header{};
    size_t headerGot = 0;
    long region = -1;  // payload's room in this process's buffer
    size_t payloadGot = 0;
    uint64_t setupSize = 0;
    bool refuse = false;  // payload read past, then refused
    uint8_t stage[512];   // a small request, taken in one call
    size_t staged = 0;    // payload bytes in it, after the header

    // Guarded by the server's lock.
    bool serving = false;
    bool hasDeadline = false;
    Clock::time_point deadline;

    void freeRegion() {
        if (region >= 0) arena::release(static_cast<size_t>(region), header.length);
        region = -1;
    }
    void freeFrame() {
        freeRegion();
        header = {};
        headerGot = 0;
        payloadGot = 0;
        staged = 0;
        refuse = false;
    }
};

// The process's serving machinery: a fixed pool of threads, each waiting in
// one epoll set for a new connection or a request, and serving what it gets.
// A request that finds every thread busy waits in epoll's ready queue.
class Server {
public:
    static Server& get() {
        static Server* const sServer = new Server;
        return *sServer;
    }

    size_t threads = kDefaultThreads;  // set before the first registration
    std::mutex& lock() { return mLock; }

    void start(const std::shared_ptr<Registration>& reg);
    void stop(const std::shared_ptr<Registration>& reg);

private:
    Server() = default;
    void startThreads();
    void work();
    void housekeeping();
    void acceptAll(const std::shared_ptr<Registration>& reg);
    void admit(const std::shared_ptr<Registration>& reg, int fd);
    void pauseAccepting();
    // Sets what every listener waits for: EPOLLIN, or 0 while paused.
    void armListeners(uint32_t events);
    void sweep(Clock::time_point now);
    void wake();
    void serve(const std::shared_ptr<Connection>& c);
    void dropLocked(const std::shared_ptr<Connection>& c);
    // Puts `c` back in epoll; `frameDone` once a whole frame was answered.
    void handBack(const std::shared_ptr<Connection>& c, bool frameDone);

    enum class Progress { kFrame, kAgain, kClosed };
    Progress readFrame(Connection* c);
    bool answer(Connection* c);

    std::mutex mLock;
    bool mStarted = false;
    int mEpoll = -1;
    int mWake = -1;
    uint64_t mNextId = 1;  // 0 is the wake-up descriptor
    std::map<uint64_t, std::shared_ptr<Registration>> mListeners;
    std::map<uint64_t, std::shared_ptr<Connection>> mConnections;
    bool mPaused = false;
    Clock::time_point mResumeAt;
    bool mAnyDeadline = false;
    Clock::time_point mLastSweep;
};

void Server::startThreads() {
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mEpoll < 0 || mWake < 0) {
        __android_log_print(ANDROID_LOG_FATAL, kTag, "cannot poll: %s", strerror(errno));
        abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWake, &ev);
    for (size_t i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
    mStarted = true;
}

void Server::start(const std::shared_ptr<Registration>& reg) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mStarted) startThreads();
    reg->id = mNextId++;
    mListeners[reg->id] = reg;
    epoll_event ev{};
    ev.events = mPaused ? 0u : static_cast<uint32_t>(EPOLLIN);
    ev.data.u64 = reg->id;
    epoll_ctl(mEpoll, EPOLL_CTL_ADD, reg->listenFd, &ev);
}

void Server::stop(const std::shared_ptr<Registration>& reg) {
    std::lock_guard<std::mutex> lock(mLock);
    reg->stopped = true;
    if (mListeners.erase(reg->id) != 0) epoll_ctl(mEpoll, EPOLL_CTL_DEL, reg->listenFd, nullptr);
    // Wakes every connection: those in epoll are dropped by their worker,
    // those being served fail to send their reply.
    for (uint64_t id : reg->connections) shutdown(mConnections.at(id)->fd, SHUT_RDWR);
}

void Server::wake() {
    const uint64_t one = 1;
    ssize_t ignored = write(mWake, &one, sizeof one);
    (void)ignored;
}

void Server::sweep(Clock::time_point now) {
    std::vector<std::shared_ptr<Connection>> late;
    bool any = false;
    for (auto& entry : mConnections) {
        const auto& c = entry.second;
        if (!c->hasDeadline) continue;
        if (!c->serving && c->deadline <= now) {
            late.push_back(c);
        } else {
            any = true;
        }
    }
    for (auto& c : late) dropLocked(c);
    mAnyDeadline = any;
}

void Server::pauseAccepting() {
    // Out of descriptors: stop asking for new connections for a moment
    // (or until one closes) rather than spinning on a listener that stays
    // readable. Peers wait in the listen backlog meanwhile.
    if (!mPaused) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "cannot accept: %s; pausing", strerror(errno));
    }
    mPaused = true;
    mResumeAt = Clock::now() + kAcceptBackoff;
    armListeners(0);
}

void Server::armListeners(uint32_t events) {
    for (auto& l : mListeners) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = l.first;
        epoll_ctl(mEpoll, EPOLL_CTL_MOD, l.second->listenFd, &ev);
    }
}

void Server::acceptAll(const std::shared_ptr<Registration>& reg) {
    for (;;) {
        const int fd = accept4(reg->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(reg, fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pauseAccepting();
        }
        return;
    }
}

void Server::admit(const std::shared_ptr<Registration>& reg, int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool admitted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                          reg->binder->onConnect(peer.uid, peer.pid);
    // As on the device, a peer that the service does not serve still reaches
    // it: pings are answered, and every transaction fails with
    // PERMISSION_DENIED without reaching the service object. Its connections
    // hold a descriptor each and nothing else, as any idle connection does:
    // its requests are read past, never stored, and its buffer never mapped.
    wire::sizeBuffers(fd);
    // A peer that takes neither its greeting nor its replies ends up here.
    const timeval stall{kStallMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    if (!wire::sendFrame(fd, wire::kHello, 0, &reg->instanceId, sizeof reg->instanceId)) {
        close(fd);
        return;
    }
    auto c = std::make_shared<Connection>();
    c->id = mNextId++;
    c->fd = fd;
    c->reg = reg;
    c->admitted = admitted;
    c->hasDeadline = true;
    c->deadline = Clock::now() + kSetupTimeout;
    mAnyDeadline = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return;
    }
    mConnections[c->id] = c;
    reg->connections.insert(c->id);
}

void Server::dropLocked(const std::shared_ptr<Connection>& c) {
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    if (c->peerFd >= 0) close(c->peerFd);
    c->peerFd = -1;
    c->freeFrame();
    c->reg->connections.erase(c->id);
    mConnections.erase(c->id);
    if (mPaused) mResumeAt = Clock::now();  // a descriptor is free again
}

void Server::handBack(const std::shared_ptr<Connection>& c, bool frameDone) {
    std::lock_guard<std::mutex> lock(mLock);
    c->serving = false;
    if (frameDone) c->hasDeadline = false;
    if (c->reg->stopped) {
        dropLocked(c);
        return;
    }
    if (c->headerGot != 0 && !c->hasDeadline) {
        c->hasDeadline = true;
        c->deadline = Clock::now() + kFrameTimeout;
    }
    if (c->hasDeadline && !mAnyDeadline) {
        // Some thread must come back to see it expire.
        mAnyDeadline = true;
        wake();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, c->fd, &ev) != 0) dropLocked(c);
}

void Server::work() {
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> lock(mLock);
            timeout = mAnyDeadline || mPaused
                          ? static_cast<int>(kSweepEvery / std::chrono::milliseconds(1))
                          : -1;
        }
        // One event at a time: a connection with a request goes to the
        // thread that woke for it; while every thread is busy, the ready
        // ones wait in epoll's queue.
        epoll_event event{};
        const int n = epoll_wait(mEpoll, &event, 1, timeout);
        std::shared_ptr<Connection> mine;
        {
            std::lock_guard<std::mutex> lock(mLock);
            const uint64_t id = n == 1 ? event.data.u64 : 0;
            if (n == 1 && id == 0) {
                uint64_t count;
                ssize_t ignored = read(mWake, &count, sizeof count);
                (void)ignored;
            } else if (n == 1) {
                auto listener = mListeners.find(id);
                auto conn = mConnections.find(id);
                if (listener != mListeners.end()) {
                    acceptAll(listener->second);
                } else if (conn != mConnections.end() && !conn->second->serving) {
                    conn->second->serving = true;
                    mine = conn->second;
                }
            }
            housekeeping();
        }
        if (mine) serve(mine);
    }
}

void Server::housekeeping() {
    const Clock::time_point now = Clock::now();
    if (mPaused && now >= mResumeAt) {
        mPaused = false;
        armListeners(EPOLLIN);
    }
    if (mAnyDeadline && now - mLastSweep >= kSweepEvery) {
        mLastSweep = now;
        sweep(now);
    }
}

void Server::serve(const std::shared_ptr<Connection>& c) {
    const Progress progress = readFrame(c.get());
    if (progress == Progress::kAgain) {
        handBack(c, false);
        return;
    }
    if (progress == Progress::kFrame && answer(c.get())) {
        c->freeFrame();
        // Back to epoll, which hands it out again at once if the peer has
        // already sent more.
        handBack(c, true);
        return;
    }
    std::lock_guard<std::mutex> lock(mLock);
    dropLocked(c);
}

// Reads what has arrived of the current frame without waiting.
Server::Progress Server::readFrame(Connection* c) {
    auto* head = reinterpret_cast<uint8_t*>(&c->header);
    while (c->headerGot < sizeof c->header) {
        ssize_t got;
        if (!c->ready) {
            // SETUP brings the client's buffer as a descriptor.
            iovec iov{head + c->headerGot, sizeof c->header - c->headerGot};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            got = recvmsg(c->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got > 0) {
                for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m != nullptr; m = CMSG_NXTHDR(&msg, m)) {
                    if (m->cmsg_level != SOL_SOCKET || m->cmsg_type != SCM_RIGHTS) continue;
                    const size_t count = (m->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t i = 0; i < count; ++i) {
                        int fd;
                        memcpy(&fd, CMSG_DATA(m) + i * sizeof fd, sizeof fd);
                        if (c->peerFd < 0) {
                            c->peerFd = fd;
                        } else {
                            close(fd);
                        }
                    }
                }
            }
        } else if (c->headerGot == 0) {
            // A request usually arrives whole: its header and what follows
            // of it are taken in one call.
            got = recv(c->fd, c->stage, sizeof c->stage, MSG_DONTWAIT);
            if (got > 0) {
                const size_t h = std::min(static_cast<size_t>(got), sizeof c->header);
                memcpy(head, c->stage, h);
                c->staged = static_cast<size_t>(got) - h;
                got = static_cast<ssize_t>(h);
            }
        } else {
            got = recv(c->fd, head + c->headerGot, sizeof c->header - c->headerGot, MSG_DONTWAIT);
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kAgain;
        if (got <= 0) return Progress::kClosed;
        c->headerGot += static_cast<size_t>(got);
        if (c->headerGot < sizeof c->header) continue;
        // A frame that is not ours ends the connection.
        const wire::Header& h = c->header;
        if (h.magic != wire::kMagic) return Progress::kClosed;
        if (!c->ready) {
            if (h.kind != wire::kSetup || h.length != sizeof c->setupSize) {
                return Progress::kClosed;
            }
        } else if (h.kind != wire::kPing && h.kind != wire::kTransact) {
            return Progress::kClosed;
        } else if (!c->admitted || !wire::fitsTransaction(h.length)) {
            // From a peer the service does not serve, or larger than any
            // transaction may be: read past, never stored, and refused.
            c->refuse = true;
        } else if (h.length != 0) {
            // Requests in flight to this process share its buffer.
            c->region = arena::allocate(h.length, 0);
            if (c->region < 0) c->refuse = true;
        }
        if (c->staged != 0) {
            // Our clients never send ahead of the reply.
            if (c->staged > h.length) return Progress::kClosed;
            if (!c->refuse) {
                memcpy(arena::base() + c->region, c->stage + sizeof c->header, c->staged);
            }
            c->payloadGot = c->staged;
            c->staged = 0;
        }
    }
    const size_t length = c->header.length;
    while (c->payloadGot < length) {
        uint8_t sink[16 * 1024];
        uint8_t* into;
        size_t room = length - c->payloadGot;
        if (!c->ready) {
            into = reinterpret_cast<uint8_t*>(&c->setupSize) + c->payloadGot;
        } else if (c->refuse) {
            into = sink;
            room = std::min(room, sizeof sink);
        } else {
            into = arena::base() + c->region + c->payloadGot;
        }
        const ssize_t got = recv(c->fd, into, room, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kAgain;
        if (got <= 0) return Progress::kClosed;
        c->payloadGot += static_cast<size_t>(got);
    }
    return Progress::kFrame;
}

// Gives the service its reply's room in the client's buffer.
class Placer final : public Parcel::Placer {
public:
    explicit Placer(Connection* c) : mConn(c) {}
    virtual ~Placer() = default;

    // A reply may ask again after giving up the room it had (a file that
    // grew while read into it); the client then frees that room first. Once
    // the client has had no room, the reply fails.
    uint8_t* place(size_t size, size_t bulkAt) override {
        if (mRefused || mConn->peer == nullptr || !wire::fitsTransaction(size)) return nullptr;
        const uint32_t want[2] = {static_cast<uint32_t>(size), static_cast<uint32_t>(bulkAt)};
        wire::Header room{};
        if (!wire::sendFrame(mConn->fd, wire::kPlace, 0, want, sizeof want) ||
            !wire::readFullyWithin(mConn->fd, &room, sizeof room, kStallMs) ||
            room.magic != wire::kMagic || room.kind != wire::kRoom || room.length != 0) {
            mBroken = true;
            return nullptr;
        }
        if (room.code < 0) {
            mRefused = true;
            return nullptr;
        }
        const size_t offset = static_cast<size_t>(room.code);
        if (offset > mConn->peer->size() || size > mConn->peer->size() - offset) {
            mBroken = true;
            return nullptr;
        }
        mOffset = offset;
        return mConn->peer->base() + offset;
    }

    // A client without a buffer to share takes every reply inline.
    size_t largestInline() const override {
        return mConn->peer != nullptr ? wire::kLargestInline : SIZE_MAX;
    }
    bool refused() const { return mRefused; }
    bool broken() const { return mBroken; }
    size_t offset() const { return mOffset; }

private:
    Connection* const mConn;
    bool mRefused = false;
    bool mBroken = false;
    size_t mOffset = 0;
};

void releaseRequest(void*, const uint8_t*, size_t) {}

// Serves one frame and sends its answer; false when the connection is over.
bool Server::answer(Connection* c) {
    if (!c->ready) {
        // Without a buffer to share, the client takes every reply inline;
        // so does a refused peer, whose memory is not mapped at all.
        if (c->peerFd >= 0 && !c->admitted) {
            close(c->peerFd);
            c->peerFd = -1;
        }
        if (c->peerFd >= 0) {
            c->peer = arena::Peer::map(c->peerFd);
            c->peerFd = -1;
            if (c->peer == nullptr || c->peer->size() < c->setupSize) return false;
        }
        c->ready = true;
        return true;
    }
    const sp<BBinder>& binder = c->reg->binder;
    if (c->header.kind == wire::kPing) {
        return wire::sendFrame(c->fd, wire::kReply, binder->pingBinder(), nullptr, 0);
    }
    const status_t refusal = !c->admitted ? PERMISSION_DENIED : FAILED_TRANSACTION;
    if (c->refuse) return wire::sendFrame(c->fd, wire::kReply, refusal, nullptr, 0);
    Parcel data;
    if (c->region >= 0) {
        // Stays in this process's buffer until freeFrame().
        data.adoptData(arena::base() + c->region, c->header.length, releaseRequest, nullptr);
    }
    Placer placer(c);
    Parcel reply;
    reply.setPlacer(&placer);
    status_t status = binder->transact(static_cast<uint32_t>(c->header.code), data, &reply);
    // The request's room is given back before the reply leaves.
    data.freeData();
    c->freeRegion();
    if (placer.broken()) return false;

    if (!reply.placed()) {
        const size_t size = reply.dataSize();
        if (placer.refused() || !wire::fitsTransaction(size)) {
            // The client had no room for the array written in place, or the
            // reply is larger than any transaction may be.
            return wire::sendFrame(c->fd, wire::kReply, FAILED_TRANSACTION, nullptr, 0);
        }
        if (size <= wire::kLargestInline || c->peer == nullptr) {
            return wire::sendFrame(c->fd, wire::kReply, status, reply);
        }
        // Large: one copy, into the client's buffer.
        const size_t head = size - reply.tail().size() - reply.tailPadding();
        uint8_t* at = placer.place(size, reply.tail().empty() ? 0 : head);
        if (at == nullptr) {
            if (placer.broken()) return false;
            return wire::sendFrame(c->fd, wire::kReply, FAILED_TRANSACTION, nullptr, 0);
        }
        memcpy(at, reply.data(), head);
        if (!reply.tail().empty()) memcpy(at + head, reply.tail().data(), reply.tail().size());
        memset(at + head + reply.tail().size(), 0, reply.tailPadding());
    }
    const uint32_t where[2] = {static_cast<uint32_t>(placer.offset()),
                               static_cast<uint32_t>(reply.dataSize())};
    return wire::sendFrame(c->fd, wire::kPlaced, status, where, sizeof where);
}

// Process-wide table of registrations. Never destroyed: serving threads may
// still be running while the process exits.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Registration>> byName;
};

Registry& registry() {
    static Registry* const sRegistry = new Registry;
    return *sRegistry;
}

uint64_t newInstanceId() {
    uint64_t id = 0;
    while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) || id == 0) {
    }
    return id;
}

// Stops serving `reg`. Its name must already be out of the registry.
void shutdownRegistration(const std::shared_ptr<Registration>& reg) {
    Server::get().stop(reg);
    reg->dir->unlinkIf(reg->name, reg->inode);
    close(reg->listenFd);
}

class HostServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16& name) const override { return checkService(name); }

    sp<IBinder> checkService(const String16& name) const override {
        const std::string n(String8(name).string());
        if (!validName(n)) return nullptr;
        const int saved = errno;
        sp<IBinder> found;
        for (const std::string& path : regdir::clientRegistries()) {
            std::string why;
            if (auto dir = regdir::openForClient(path, &why)) {
                uint64_t id = 0;
                const int fd = wire::connectService(*dir, n, &id, &why);
                if (fd >= 0 && wire::sendSetup(fd)) {
                    found = new BpBinder(std::move(dir), n, id, fd);
                    break;
                }
                if (fd >= 0) close(fd);
            }
            // An untrusted registry or answer counts as "not registered";
            // the caller retries, and the reason is told once.
            if (!why.empty()) regdir::complainOnce(ANDROID_LOG_ERROR, why);
        }
        errno = saved;
        return found;
    }

    status_t addService(const String16& name, const sp<IBinder>& service,
                        bool /*allowIsolated*/) override {
        const std::string n(String8(name).string());
        BBinder* local = service != nullptr ? service->localBinder() : nullptr;
        if (!validName(n) || local == nullptr) return BAD_VALUE;
        std::string why;
        std::shared_ptr<regdir::Dir> dir = regdir::openForService(&why);
        if (dir == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", why.c_str());
            return PERMISSION_DENIED;
        }

        auto reg = std::make_shared<Registration>();
        reg->binder = local;
        reg->instanceId = newInstanceId();
        reg->dir = std::move(dir);
        reg->name = n;
        reg->listenFd = reg->dir->listen(n, &reg->inode);
        if (reg->listenFd < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot listen at %s/%s: %s",
                                reg->dir->path().c_str(), n.c_str(), strerror(errno));
            return UNKNOWN_ERROR;
        }
        // Accepted until none is left, whenever it is readable.
        fcntl(reg->listenFd, F_SETFL, fcntl(reg->listenFd, F_GETFL) | O_NONBLOCK);

        std::shared_ptr<Registration> previous;
        {
            std::lock_guard<std::mutex> lock(registry().lock);
            auto& slot = registry().byName[n];
            previous = std::move(slot);
            slot = reg;
            // Served from under the registry lock so that a concurrent
            // removeService() always finds it being served.
            Server::get().start(reg);
        }
        if (previous) shutdownRegistration(previous);
        return NO_ERROR;
    }
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    static const sp<IServiceManager>* const sManager =
        new sp<IServiceManager>(new HostServiceManager);
    return *sManager;
}

namespace host {

namespace {

// A size from the environment: between a bare header's worth and 256 MiB;
// anything else is a typo.
size_t sizeFromEnv(const char* name, size_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 64 || value > (256ull << 20)) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "ignoring %s=%s (64 to 268435456)", name, text);
        return fallback;
    }
    return static_cast<size_t>(value);
}

}  // namespace

size_t maxTransactionSize() {
    static const size_t sMax = sizeFromEnv("TOLM_BINDER_MAX_TXN", kDefaultMaxTransaction);
    return sMax;
}

size_t transactionBudget() {
    static const size_t sBudget = sizeFromEnv("TOLM_BINDER_BUDGET", kDefaultMaxTransaction);
    return sBudget;
}

size_t transactionBufferInUse() { return arena::inUse(); }

void setThreadPoolMaxThreadCount(size_t threads) {
    Server& server = Server::get();
    std::lock_guard<std::mutex> lock(server.lock());
    if (threads != 0) server.threads = threads;
}

std::string serviceRegistryDir() {
    std::string why;
    const std::shared_ptr<regdir::Dir> dir = regdir::openForService(&why);
    return dir != nullptr ? dir->path() : std::string();
}

status_t removeService(const String16& name) {
    const std::string n(String8(name).string());
    std::shared_ptr<Registration> reg;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().byName.find(n);
        if (it == registry().byName.end()) return NAME_NOT_FOUND;
        reg = std::move(it->second);
        registry().byName.erase(it);
    }
    shutdownRegistration(reg);
    return NO_ERROR;
}

}  // namespace host
}  // namespace android

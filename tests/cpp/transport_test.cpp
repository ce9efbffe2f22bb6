// The stand-in binder as the library relies on it: liveness, death,
// restart as a new binder, concurrent transactions, the size limit, and a
// proxy that never reads past a reply it cannot trust.

#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tolm/BnPriviledgedProcService.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Limits.h"
#include "RootedFs.h"
#include "TolmService.h"
#include "Wire.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "child.h"
#include "harness.h"
#include "raw_frames.h"
#include "raw_service.h"
#include "scripted_service.h"

namespace tolmtest {
namespace {

using android::BBinder;
using android::IBinder;
using android::IPriviledgedProcService;
using android::Parcel;
using android::sp;
using android::status_t;
namespace wire = android::wire;

struct Registered {
    explicit Registered(const sp<IBinder>& binder) {
        EXPECT_EQ(android::defaultServiceManager()->addService(serviceName(), binder),
                  android::NO_ERROR);
    }
    ~Registered() { android::host::removeService(serviceName()); }
};

// A service whose every reply is one byte array of `size` bytes of `fill`.
sp<IBinder> replyingWith(size_t size, uint8_t fill) {
    return new RawService([size, fill](const Parcel&, Parcel* reply) {
        std::vector<uint8_t> bytes(size, fill);
        reply->writeByteArray(bytes.size(), bytes.data());
        return android::NO_ERROR;
    });
}

// The reply of a read, as the stub writes it: result, errno, then `size`
// bytes of `fill`, written in place.
bool writeRead(Parcel* reply, size_t size, uint8_t fill) {
    reply->writeBool(true);
    reply->writeInt32(0);
    uint8_t* at = reply->writeByteArrayInPlace(size);
    if (at == nullptr) return false;
    memset(at, fill, size);
    return true;
}

// The service's socket address; false when its path does not fit.
bool serviceAddress(sockaddr_un* addr) {
    const std::string path = std::string(getenv("TOLM_BINDER_DIR")) + "/" + kServiceName;
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A connection to the service made by hand, before its HELLO; -1 when
// none could be made.
int connectedByHand() {
    sockaddr_un addr;
    if (!serviceAddress(&addr)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The same, connected by a child process of its own, which has gone when
// this returns: the service sees another process for each, and the user
// `as` (root's to become) when given.
int connectedFromAChild(const tolmtest::User* as = nullptr) {
    sockaddr_un addr;
    if (!serviceAddress(&addr)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const pid_t child = fork();
    if (child == 0) {
        if (as != nullptr && (setgroups(0, nullptr) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
                              setresuid(as->uid, as->uid, as->uid) != 0)) {
            _exit(2);
        }
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The same, past its HELLO; -1 when the service closed it unanswered.
int rawConnection() {
    const int fd = connectedByHand();
    char hello[sizeof(wire::Header) + sizeof(uint64_t)];
    if (fd >= 0 &&
        recv(fd, hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Pings by hand; true when the REPLY came.
bool rawPing(int fd) {
    const wire::Header ping{wire::kMagic, wire::kPing, 0, 0};
    wire::Header reply{};
    return send(fd, &ping, sizeof ping, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping) &&
           recv(fd, &reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
           reply.kind == wire::kReply;
}

TEST(TransportTest, LookupOfAnUnregisteredNameGivesNull) { EXPECT_EQ(lookUp(), nullptr); }

// `count` threads, each making one call on `binder` and counting it in
// *failures unless it succeeds.
std::vector<std::thread> callingThreads(const sp<IBinder>& binder, size_t count,
                                        std::atomic<int>* failures) {
    std::vector<std::thread> callers;
    for (size_t i = 0; i < count; ++i) {
        callers.emplace_back([binder, failures] {
            Parcel data, reply;
            if (binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply) !=
                android::NO_ERROR) {
                ++*failures;
            }
        });
    }
    return callers;
}

TEST(TransportTest, BinderDiesWithItsServiceAndStaysDeadWhenTheNameReturns) {
    ServiceRegistration first;
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR);

    first.kill();
    EXPECT_EQ(binder->pingBinder(), android::DEAD_OBJECT);
    EXPECT_EQ(lookUp(), nullptr);

    ServiceRegistration second;
    EXPECT_EQ(binder->pingBinder(), android::DEAD_OBJECT) << "a restarted service is a new binder";
    sp<IBinder> fresh = lookUp();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->pingBinder(), android::NO_ERROR);
}

// A service that refuses its peers while *refusing is true.
class Choosing : public RawService {
public:
    Choosing(std::atomic<bool>* refusing, Answer answer)
        : RawService(std::move(answer)), mRefusing(refusing) {}
    bool onConnect(uid_t, pid_t) override { return !*mRefusing; }

private:
    std::atomic<bool>* const mRefusing;
};

// Where a service's threads are held until the test lets them go: it
// counts those that came, and the test waits for them.
class ThreadGate {
public:
    // Counts this thread in; its count, from 1.
    size_t enter() {
        std::lock_guard<std::mutex> l(mLock);
        const size_t count = ++mEntered;
        mChanged.notify_all();
        return count;
    }
    // Holds this thread until release().
    void hold() {
        std::unique_lock<std::mutex> l(mLock);
        mChanged.wait(l, [&] { return mReleased; });
    }
    size_t entered() {
        std::lock_guard<std::mutex> l(mLock);
        return mEntered;
    }
    // False unless `count` threads in all have come within 30 s.
    bool awaitEntered(size_t count) {
        std::unique_lock<std::mutex> l(mLock);
        return mChanged.wait_for(l, std::chrono::seconds(30), [&] { return mEntered >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mEntered = 0;
    bool mReleased = false;
};

// A service whose first peer is let in only once the test says so.
class HeldAtTheDoor : public RawService {
public:
    HeldAtTheDoor() : RawService([](Parcel*) { return android::NO_ERROR; }) {}
    bool onConnect(uid_t uid, pid_t pid) override {
        if (mDoor.enter() == 1) mDoor.hold();
        return RawService::onConnect(uid, pid);
    }
    // False when no peer came within 30 s: one left in the backlog.
    bool awaitFirstPeer() { return mDoor.awaitEntered(1); }
    void release() { mDoor.release(); }

private:
    ThreadGate mDoor;
};

// The descriptors of the listening sockets this process has open.
std::set<int> listeningSockets() {
    std::set<int> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        int accepting = 0;
        socklen_t len = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0) {
            found.insert(fd);
        }
    }
    return found;
}

TEST(TransportTest, AWithdrawnServiceClosesItsListeningSocketButKeepsItsNumberWhileItIsInUse) {
    // A serving thread still letting a peer in for a withdrawn service goes
    // on to accept on the listening socket's number. Were the number given
    // up, the next descriptor opened would get it (the same name's new
    // listening socket, say), and the new service's callers would be let
    // in for the old one and turned away. Yet the socket itself must close
    // at once: a caller in its backlog would wait for its HELLO forever.
    const auto connectTo = [] {
        const int fd = connectedByHand();
        EXPECT_GE(fd, 0);
        return fd;
    };
    const std::set<int> before = listeningSockets();
    sp<HeldAtTheDoor> old = new HeldAtTheDoor;
    auto oldReg = std::make_unique<Registered>(old);
    int listening = -1;
    for (int fd : listeningSockets()) {
        if (before.count(fd) == 0) listening = fd;
    }
    ASSERT_GE(listening, 0);
    const int early = connectTo();
    ASSERT_TRUE(old->awaitFirstPeer());
    const int waiting = connectTo();  // in the backlog: the thread is held
    oldReg.reset();
    EXPECT_NE(fcntl(listening, F_GETFD), -1) << "the number was given up while in use";
    EXPECT_EQ(listeningSockets().count(listening), 0u) << "the socket still listens";
    EXPECT_TRUE(closedByService(waiting, 10000)) << "a caller in the backlog was left waiting";

    // The new service's first peer is held too, so that its second waits
    // in its backlog while the old service's thread looks for more.
    sp<HeldAtTheDoor> fresh = new HeldAtTheDoor;
    Registered freshReg(fresh);
    const int first = connectTo();
    EXPECT_TRUE(fresh->awaitFirstPeer()) << "the new service's first caller was never let in";
    const int second = connectTo();
    old->release();
    char hello[sizeof(wire::Header) + sizeof(uint64_t)];
    ASSERT_EQ(recv(early, hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));
    EXPECT_TRUE(closedByService(early, 10000)) << "let in by a withdrawn service";
    fresh->release();
    for (int fd : {first, second}) {
        ASSERT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));
        ASSERT_TRUE(sendRawSetup(fd, -1, 0));
        EXPECT_TRUE(rawPing(fd)) << "a caller of the new service was turned away";
        close(fd);
    }
    close(early);
    close(waiting);
}

// Frames a peer sends together are all answered, however they fall
// across the service's reads: a free, then pings, in one write larger than
// one read takes, so that a header is cut between two reads.
TEST(TransportTest, FramesSentTogetherAreAllAnswered) {
    Registered reg(replyingWith(8, 0));
    const int fd = rawConnection();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendRawSetup(fd, -1, 0));
    constexpr int kPings = 40;
    std::vector<uint8_t> frames;
    const auto add = [&frames](const void* bytes, size_t len) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        frames.insert(frames.end(), b, b + len);
    };
    const wire::Header free{wire::kMagic, wire::kFree, 0, sizeof(uint32_t)};
    const uint32_t offset = 0;
    add(&free, sizeof free);
    add(&offset, sizeof offset);
    const wire::Header ping{wire::kMagic, wire::kPing, 0, 0};
    for (int i = 0; i < kPings; ++i) add(&ping, sizeof ping);
    ASSERT_EQ(send(fd, frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    // Only a bound for a broken service: the answers come at once.
    const timeval bound{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    int answered = 0;
    for (wire::Header reply{}; answered < kPings; ++answered) {
        if (recv(fd, &reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) ||
            reply.kind != wire::kReply) {
            break;
        }
    }
    EXPECT_EQ(answered, kPings);
    EXPECT_TRUE(rawPing(fd));
    close(fd);
}

TEST(TransportTest, ProxyReportsADeadServiceAsEpipe) {
    ServiceRegistration reg;
    sp<IPriviledgedProcService> proxy = IPriviledgedProcService::asInterface(lookUp());
    bool answer = true;
    ASSERT_TRUE(proxy->exists("/x", &answer));
    reg.kill();
    errno = 0;
    EXPECT_FALSE(proxy->exists("/x", &answer));
    EXPECT_EQ(errno, EPIPE);
}

TEST(TransportTest, TransactionsOnOneBinderRunConcurrently) {
    // Each transaction waits inside the service until the other one has
    // arrived too; serialised transactions would both time out.
    std::mutex lock;
    std::condition_variable cv;
    int inside = 0;
    sp<IBinder> service = new RawService([&](const Parcel&, Parcel* reply) {
        std::unique_lock<std::mutex> l(lock);
        ++inside;
        cv.notify_all();
        const bool met = cv.wait_for(l, std::chrono::seconds(10), [&] { return inside >= 2; });
        reply->writeBool(met);
        return android::NO_ERROR;
    });
    Registered reg(service);
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    bool met[2] = {false, false};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            Parcel data, reply;
            if (binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply) ==
                android::NO_ERROR) {
                reply.readBool(&met[i]);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(met[0] && met[1]);
}

TEST(TransportTest, ReplyOrRequestOverTheLimitFailsTheTransaction) {
    const size_t limit = android::host::maxTransactionSize();
    Registered reg(replyingWith(limit + 1, 0));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    Parcel small, reply;
    EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, small, &reply),
              android::FAILED_TRANSACTION);
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR) << "a failed transaction is not a death";

    Parcel big;
    std::vector<uint8_t> bytes(limit);
    big.writeByteArray(bytes.size(), bytes.data());
    EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, big, &reply),
              android::FAILED_TRANSACTION);
}

TEST(TransportTest, ProxyRefusesRepliesItCannotTrust) {
    struct Case {
        const char* name;
        std::function<void(Parcel*)> write;
    };
    const Case cases[] = {
        {"empty reply", [](Parcel*) {}},
        {"head only", [](Parcel* r) { r->writeBool(true); }},
        {"count far beyond the data",
         [](Parcel* r) {
             r->writeBool(true);
             r->writeInt32(0);
             r->writeInt32(0x7fffffff);
         }},
        {"negative count",
         [](Parcel* r) {
             r->writeBool(true);
             r->writeInt32(0);
             r->writeInt32(-1);
         }},
        {"entry longer than the reply",
         [](Parcel* r) {
             r->writeBool(true);
             r->writeInt32(0);
             r->writeInt32(1);
             r->writeInt32(1000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sp<IBinder> service = new RawService([&](const Parcel&, Parcel* reply) {
            c.write(reply);
            return android::NO_ERROR;
        });
        Registered reg(service);
        sp<IPriviledgedProcService> proxy = IPriviledgedProcService::asInterface(lookUp());
        ASSERT_NE(proxy, nullptr);
        std::vector<std::vector<char>> list;
        errno = 0;
        EXPECT_FALSE(proxy->lsDir("/", &list));
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_TRUE(list.empty());
    }
}

TEST(TransportTest, ServiceFailureWithoutErrnoStillGivesOne) {
    sp<IBinder> service = new RawService([](const Parcel&, Parcel* reply) {
        reply->writeBool(false);
        reply->writeInt32(0);
        return android::NO_ERROR;
    });
    Registered reg(service);
    sp<IPriviledgedProcService> proxy = IPriviledgedProcService::asInterface(lookUp());
    errno = 0;
    EXPECT_FALSE(proxy->mkdir("/x"));
    EXPECT_EQ(errno, EIO);
}

TEST(TransportTest, PeerThatTheServiceRefusesIsAnsweredButNeverServed) {
    // As on the device: the refused caller finds the service and its pings
    // succeed (so the library's accessor does not loop), but no transaction
    // reaches the service object.
    std::atomic<int> served{0};
    class Refusing : public RawService {
    public:
        using RawService::RawService;
        bool onConnect(uid_t, pid_t) override { return false; }
    };
    Registered reg(new Refusing([&](const Parcel&, Parcel*) {
        ++served;
        return android::NO_ERROR;
    }));
    const sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR);
    Parcel data, reply;
    EXPECT_EQ(binder->transact(1, data, &reply), android::PERMISSION_DENIED);
    bool rst = false;
    errno = 0;
    EXPECT_FALSE(IPriviledgedProcService::asInterface(binder)->isDir("/", &rst));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(served.load(), 0);
}

TEST(TransportTest, ARefusedPeerHoldsNoShareOfTheBudget) {
    // A refused peer that announces a request as large as a transaction and
    // then stalls must not hold the service's buffer meanwhile: the request
    // of a peer that is served still fits.
    std::atomic<bool> refusing{true};
    Registered reg(
        new Choosing(&refusing, [](const Parcel&, Parcel*) { return android::NO_ERROR; }));
    sp<IBinder> refused = lookUp();
    ASSERT_NE(refused, nullptr);
    // By hand on the refused connection: the setup (no buffer of its own),
    // then the head of a request of the largest size, and one byte of it.
    const int raw = rawConnection();
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(sendRawSetup(raw, -1, 0));
    const wire::Header head{wire::kMagic, wire::kTransact, 1,
                            static_cast<uint32_t>(android::host::maxTransactionSize())};
    ASSERT_EQ(write(raw, &head, sizeof head), static_cast<ssize_t>(sizeof head));
    ASSERT_EQ(write(raw, "x", 1), 1);
    // The refused peer's pings still answer, so its request has been read.
    EXPECT_EQ(refused->pingBinder(), android::NO_ERROR);

    refusing = false;
    sp<IBinder> served = lookUp();
    ASSERT_NE(served, nullptr);
    Parcel data, reply;
    std::vector<uint8_t> large(android::host::maxTransactionSize() - 64, 0x5a);
    data.writeByteArray(large.size(), large.data());
    EXPECT_EQ(served->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply), android::NO_ERROR);
    close(raw);
}

constexpr size_t kLarge = 900 * 1024;

TEST(TransportTest, AReplyHeldByItsCallerKeepsItsShareOfTheBudget) {
    // Two replies of 900 KiB cannot both be in flight to one process: the
    // second fails as an oversized one, and fits once the first is freed.
    Registered reg(replyingWith(kLarge, 0x33));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    Parcel data, held;
    ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &held), android::NO_ERROR);
    {
        Parcel second;
        EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &second),
                  android::FAILED_TRANSACTION);
        EXPECT_EQ(binder->pingBinder(), android::NO_ERROR) << "a full budget is not a death";
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(held.readByteVector(&got), android::NO_ERROR);
    EXPECT_EQ(got, std::vector<uint8_t>(kLarge, 0x33));
    held.freeData();
    Parcel third;
    EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &third), android::NO_ERROR);
    third.freeData();
    EXPECT_EQ(android::host::transactionBufferInUse(), 0u) << "a reply's room was never freed";
}

TEST(TransportTest, TwoLargeReadsAtOnceGiveOneEmsgsizeAndLoseNothing) {
    // The first read's reply is placed in this process's buffer and held
    // there until the second read has failed for want of room.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool arrived = false;
        bool placed = false;
        bool secondDone = false;
    };
    auto gate = std::make_shared<Gate>();
    std::atomic<int> calls{0};
    sp<IBinder> service = new RawService([gate, &calls](const Parcel&, Parcel* reply) {
        const int n = ++calls;
        const bool ok = writeRead(reply, kLarge, static_cast<uint8_t>(n));
        if (n == 1) {
            std::unique_lock<std::mutex> l(gate->lock);
            gate->arrived = true;
            gate->placed = ok;
            gate->changed.notify_all();
            gate->changed.wait(l, [&] { return gate->secondDone; });
        }
        return android::NO_ERROR;
    });
    Registered reg(service);

    std::vector<jbyte> first;
    bool firstOk = false;
    std::thread reader = javaThread([&](CheckedEnv& checked) {
        jbyteArray got = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
            checked.env(), priviledgedProcClass(), javaString(checked.real(), "/a"));
        firstOk = got != nullptr;
        if (firstOk) {
            first.resize(static_cast<size_t>(checked.real()->GetArrayLength(got)));
            checked.real()->GetByteArrayRegion(got, 0, static_cast<jsize>(first.size()),
                                               first.data());
        }
    });
    {
        std::unique_lock<std::mutex> l(gate->lock);
        gate->changed.wait(l, [&] { return gate->arrived; });
        EXPECT_TRUE(gate->placed) << "no room for the first reply";
    }
    int secondErr = 0;
    bool secondNull = false;
    std::thread second = javaThread([&](CheckedEnv& checked) {
        secondNull =
            Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                checked.env(), priviledgedProcClass(), javaString(checked.real(), "/b")) == nullptr;
        secondErr = errno;
    });
    second.join();
    {
        std::lock_guard<std::mutex> l(gate->lock);
        gate->secondDone = true;
    }
    gate->changed.notify_all();
    reader.join();
    EXPECT_TRUE(secondNull);
    EXPECT_EQ(secondErr, EMSGSIZE);
    ASSERT_TRUE(firstOk);
    EXPECT_EQ(first, std::vector<jbyte>(kLarge, 1)) << "the held reply changed";

    std::thread third = javaThread([&](CheckedEnv& checked) {
        jbyteArray got = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
            checked.env(), priviledgedProcClass(), javaString(checked.real(), "/c"));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(checked.real()->GetArrayLength(got), static_cast<jsize>(kLarge));
    });
    third.join();
    EXPECT_EQ(android::host::transactionBufferInUse(), 0u);
}

// Two large requests that cannot both have room: the one refused is read
// past, and room that comes back while it is read past changes nothing.
TEST(TransportTest, ARequestRefusedForWantOfRoomIsReadPastWhateverRoomComesBack) {
    sp<IBinder> service = new RawService([](const Parcel&, Parcel* reply) {
        // Holds its request's room a while.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        reply->writeInt32(1);
        return android::NO_ERROR;
    });
    Registered reg(service);
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    std::atomic<int> served{0}, refused{0}, other{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            const std::vector<uint8_t> bytes(600 * 1024, 0x5a);
            while (std::chrono::steady_clock::now() < until) {
                Parcel data, reply;
                data.writeByteArray(bytes.size(), bytes.data());
                const status_t status =
                    binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply);
                if (status == android::NO_ERROR) {
                    ++served;
                } else if (status == android::FAILED_TRANSACTION) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0) << "the two requests never needed room at once";
    EXPECT_EQ(other, 0);
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR);
}

// Eight threads at once each send a request of a quarter of the buffer,
// which the service holds until the test lets them go: four are in flight,
// filling the buffer to its last byte, and the other four are refused and
// read past, as is a small request meanwhile. The four held come back whole
// and every connection serves on. Before, the fourth found no room in a
// buffer cut up by the first three's alignment.
TEST(TransportTest, RequestsThatArriveInPiecesCountInTheBufferOnceWhole) {
    // Eight requests of a quarter of the request buffer each, every one
    // sent in two pieces with a pause between: each is kept aside while it
    // arrives, and counts in the buffer's bound once it is whole. Four are
    // held inside the service, which fills the buffer: the other four are
    // refused. (The test above sends each request whole, and which way a
    // request goes there depends on when its step reads it.)
    const size_t buffer = android::limits::bufferSize();
    if (buffer % 16 != 0) GTEST_SKIP() << "a buffer of " << buffer << " bytes has no whole quarters";
    constexpr int kHeld = 4, kCallers = 8;
    const size_t length = buffer / kHeld;
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int inside = 0;
        bool open = false;
    } gate;
    Registered reg(new RawService([&](const Parcel& data, Parcel* reply) -> status_t {
        std::vector<uint8_t> got;
        if (data.readByteVector(&got) != android::NO_ERROR) return android::BAD_VALUE;
        reply->writeInt32(static_cast<int32_t>(got.size()));
        std::unique_lock<std::mutex> l(gate.lock);
        ++gate.inside;
        gate.changed.notify_all();
        gate.changed.wait_for(l, std::chrono::seconds(20), [&] { return gate.open; });
        return android::NO_ERROR;
    }));
    // A parcel of one byte array: its length, then its bytes.
    std::vector<uint8_t> frame(sizeof(wire::Header) + length, 0x5a);
    const wire::Header head{wire::kMagic, wire::kTransact, IBinder::FIRST_CALL_TRANSACTION,
                            static_cast<uint32_t>(length)};
    const int32_t bytes = static_cast<int32_t>(length - sizeof(int32_t));
    memcpy(frame.data(), &head, sizeof head);
    memcpy(frame.data() + sizeof head, &bytes, sizeof bytes);
    const size_t half = sizeof head + length / 2;
    const timeval bounded{20, 0};
    std::vector<int> fds;
    for (int i = 0; i < kCallers; ++i) {
        const int fd = rawConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendRawSetup(fd, -1, 0));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bounded, sizeof bounded);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded);
        ASSERT_EQ(send(fd, frame.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
        fds.push_back(fd);
    }
    // Each first piece is taken in, as far as its uid's share lets it,
    // before the rest comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::thread> senders;
    for (int fd : fds) {
        senders.emplace_back([&, fd] {
            const size_t rest = frame.size() - half;
            EXPECT_EQ(send(fd, frame.data() + half, rest, MSG_NOSIGNAL), static_cast<ssize_t>(rest));
        });
    }
    for (auto& t : senders) t.join();
    // The refused ones answer at once; the held ones once the gate opens.
    int refused = 0;
    std::vector<bool> answered(kCallers, false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refused < kCallers - kHeld && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < kCallers; ++i) {
            pollfd p{fds[i], POLLIN, 0};
            wire::Header reply{};
            if (answered[i] || poll(&p, 1, 10) != 1) continue;
            ASSERT_EQ(recv(fds[i], &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
            EXPECT_EQ(reply.code, android::FAILED_TRANSACTION) << "caller " << i << " answered, not refused";
            answered[i] = true;
            ++refused;
        }
    }
    {
        std::unique_lock<std::mutex> l(gate.lock);
        gate.changed.wait_for(l, std::chrono::seconds(20), [&] { return gate.inside >= kHeld; });
        EXPECT_EQ(gate.inside, kHeld) << "requests in flight past a full buffer";
        gate.open = true;
    }
    gate.changed.notify_all();
    EXPECT_EQ(refused, kCallers - kHeld) << "requests refused, not " << kCallers - kHeld;
    for (int i = 0; i < kCallers; ++i) {
        wire::Header reply{};
        if (!answered[i]) {
            EXPECT_EQ(recv(fds[i], &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply))
                << "caller " << i << " held and never answered";
        }
        close(fds[i]);
    }
}

TEST(TransportTest, RequestsInFlightFillTheBufferToItsLastByteAndNoFurther) {
    const size_t buffer = android::limits::bufferSize();
    if (buffer % 16 != 0) GTEST_SKIP() << "a buffer of " << buffer << " bytes has no whole quarters";
    constexpr int kHeld = 4, kCallers = 8;
    // A parcel of one byte array: its length, then its bytes.
    const size_t quarter = buffer / kHeld - sizeof(int32_t);
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int inside = 0, refused = 0;
        bool open = false;
    } gate;
    Registered reg(new RawService([&](const Parcel& data, Parcel* reply) -> status_t {
        std::vector<uint8_t> got;
        if (data.readByteVector(&got) != android::NO_ERROR || got.empty()) return android::BAD_VALUE;
        const bool whole =
            std::all_of(got.begin(), got.end(), [&](uint8_t b) { return b == got[0]; });
        reply->writeInt32(whole ? static_cast<int32_t>(got.size()) : -1);
        if (got.size() < quarter) return android::NO_ERROR;
        std::unique_lock<std::mutex> l(gate.lock);
        ++gate.inside;
        gate.changed.notify_all();
        gate.changed.wait_for(l, std::chrono::seconds(20), [&] { return gate.open; });
        return android::NO_ERROR;
    }));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    auto call = [&](size_t size, uint8_t fill, int32_t* answer) {
        Parcel data, reply;
        const std::vector<uint8_t> bytes(size, fill);
        data.writeByteArray(bytes.size(), bytes.data());
        const status_t status = binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply);
        if (status == android::NO_ERROR) reply.readInt32(answer);
        return status;
    };
    std::vector<status_t> status(kCallers, android::UNKNOWN_ERROR);
    std::vector<int32_t> answer(kCallers, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            status[t] = call(quarter, static_cast<uint8_t>(0x40 + t), &answer[t]);
            std::lock_guard<std::mutex> l(gate.lock);
            if (status[t] == android::FAILED_TRANSACTION) ++gate.refused;
            gate.changed.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> l(gate.lock);
        const bool settled = gate.changed.wait_for(l, std::chrono::seconds(20), [&] {
            return gate.inside >= kHeld && gate.refused >= kCallers - kHeld;
        });
        EXPECT_TRUE(settled) << gate.inside << " requests in flight and " << gate.refused
                             << " refused, not " << kHeld << " and " << kCallers - kHeld;
    }
    int32_t small = 0;
    EXPECT_EQ(call(8, 0x7f, &small), android::FAILED_TRANSACTION)
        << "a request past a full buffer was taken in";
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR);
    {
        std::lock_guard<std::mutex> l(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    for (auto& t : callers) t.join();
    for (int t = 0; t < kCallers; ++t) {
        if (status[t] == android::NO_ERROR) {
            EXPECT_EQ(answer[t], static_cast<int32_t>(quarter)) << "caller " << t << "'s request";
        } else {
            EXPECT_EQ(status[t], android::FAILED_TRANSACTION) << "caller " << t;
        }
    }
    // Every connection, those whose requests were refused among them, serves
    // on: one call at a time, each a quarter of the buffer.
    for (int t = 0; t < kCallers; ++t) {
        int32_t got = 0;
        EXPECT_EQ(call(quarter, static_cast<uint8_t>(0x50 + t), &got), android::NO_ERROR);
        EXPECT_EQ(got, static_cast<int32_t>(quarter));
    }
    EXPECT_EQ(android::host::transactionBufferInUse(), 0u) << "a request's room was never freed";
}

TEST(TransportTest, AnArrayWrittenInPlaceArrivesWholeOrCutDown) {
    struct Case {
        size_t size;
        size_t keep;  // what is left after cutting it down
    };
    const Case cases[] = {{kLarge, kLarge}, {kLarge, 1001}, {kLarge, 0}, {100, 100}, {100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " cut to " + std::to_string(c.keep));
        sp<IBinder> service = new RawService([&](const Parcel&, Parcel* reply) -> status_t {
            if (!writeRead(reply, c.size, 0x5c)) return android::NO_MEMORY;
            if (c.keep != c.size) return reply->shrinkByteArrayInPlace(c.keep);
            return android::NO_ERROR;
        });
        Registered reg(service);
        sp<IPriviledgedProcService> proxy = IPriviledgedProcService::asInterface(lookUp());
        ASSERT_NE(proxy, nullptr);
        std::vector<unsigned char> got;
        ASSERT_TRUE(proxy->readTinyFile("/f", &got)) << errno;
        EXPECT_EQ(got, std::vector<unsigned char>(c.keep, 0x5c));
        EXPECT_EQ(android::host::transactionBufferInUse(), 0u);
    }
}

// tolmd's service, with the file being read changed by "another writer"
// at the moment the reply's room is given: after its size was taken, before
// any of it is read.
class ChangedWhileRead : public tolm::TolmService {
public:
    ChangedWhileRead(std::unique_ptr<tolm::RootedFs> fs, std::function<void()> change)
        : TolmService(std::move(fs), {getuid()}), mChange(std::move(change)) {}

    bool readTinyFileInto(const char* path, FileSink* sink) override {
        struct Changing final : FileSink {
            FileSink* to;
            const std::function<void()>* change;
            uint8_t* room(size_t size) override {
                (*change)();
                return to->room(size);
            }
            void took(size_t size) override { to->took(size); }
            void take(std::vector<unsigned char>&& bytes) override { to->take(std::move(bytes)); }
        } changing;
        changing.to = sink;
        changing.change = &mChange;
        return TolmService::readTinyFileInto(path, &changing);
    }

private:
    const std::function<void()> mChange;
};

TEST(TransportTest, AFileChangedWhileReadIntoItsRoomArrivesAsReadToItsEnd) {
    const std::string root = makeTempDir("tolm-changed");
    const std::string file = root + "/f";
    const auto bytesOf = [](size_t size, size_t from) {
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((from + i) * 7 + 1);
        return bytes;
    };
    struct Case {
        const char* what;
        size_t size;   // when its size is taken
        size_t after;  // when it is read
    };
    const size_t tooLarge = android::host::maxTransactionSize() + 1;
    const Case cases[] = {
        {"large, grows: a second room", 100 * 1024, 150 * 1024},
        {"large, one byte more: just past the room", 100 * 1024, 100 * 1024 + 1},
        {"small, grows large: an inline room, then a placed one", 100, 150 * 1024},
        {"large, grows past the limit", 100 * 1024, tooLarge},
        {"large, shrinks", 100 * 1024, 1000},
        {"large, emptied", 100 * 1024, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> all = bytesOf(std::max(c.size, c.after), 0);
        const auto writeFirst = [&](size_t n) {
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(n));
        };
        writeFirst(c.size);
        std::string error;
        std::unique_ptr<tolm::RootedFs> fs = tolm::RootedFs::open(root, &error);
        ASSERT_TRUE(fs) << error;
        sp<IBinder> service = new ChangedWhileRead(std::move(fs), [&] {
            if (c.after < c.size) {
                ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(c.after)), 0);
            } else {
                std::ofstream(file, std::ios::binary | std::ios::app)
                    .write(reinterpret_cast<const char*>(all.data() + c.size),
                           static_cast<std::streamsize>(c.after - c.size));
            }
        });
        Registered reg(service);
        sp<IPriviledgedProcService> proxy = IPriviledgedProcService::asInterface(lookUp());
        ASSERT_NE(proxy, nullptr);
        std::vector<unsigned char> got;
        errno = 0;
        const bool ok = proxy->readTinyFile(file.c_str(), &got);
        if (c.after == tooLarge) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, EMSGSIZE);
        } else {
            ASSERT_TRUE(ok) << errno;
            EXPECT_EQ(got.size(), c.after);
            EXPECT_TRUE(got == std::vector<unsigned char>(all.begin(), all.begin() + c.after));
        }
        EXPECT_EQ(android::host::transactionBufferInUse(), 0u) << "a room was never freed";
        // The connection is still in step.
        bool rst = false;
        EXPECT_TRUE(proxy->exists(file.c_str(), &rst));
        EXPECT_TRUE(rst);
    }
    std::filesystem::remove_all(root);
}

TEST(TransportTest, ADeadBinderClosesItsIdleConnections) {
    const auto openFds = [] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists();
        return n;
    };
    // Six calls held in the service until all six have arrived need six
    // connections, which then wait idle in the binder's pool.
    constexpr int kCalls = 6;
    std::mutex lock;
    std::condition_variable cv;
    int inside = 0;
    sp<IBinder> service = new RawService([&](const Parcel&, Parcel*) {
        std::unique_lock<std::mutex> l(lock);
        ++inside;
        cv.notify_all();
        cv.wait(l, [&] { return inside >= kCalls; });
        return android::NO_ERROR;
    });
    auto reg = std::make_unique<Registered>(service);
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&] {
            Parcel data, reply;
            EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply),
                      android::NO_ERROR);
        });
    }
    for (auto& t : callers) t.join();
    reg.reset();  // the service dies
    // The server's ends are closed with the registration; what is left
    // open is the binder's.
    const size_t withPool = openFds();
    EXPECT_EQ(binder->pingBinder(), android::DEAD_OBJECT);
    EXPECT_LE(openFds() + kCalls, withPool) << "the dead binder still holds its idle connections";
}

TEST(TransportTest, ThreeHundredThreadsInOneProcessAllGetThrough) {
    // Far more callers than the service has threads: they wait in its
    // queue, and none is refused or told the service died.
    clearLog();
    ServiceRegistration reg;
    Script slow;
    slow.delay = std::chrono::milliseconds(20);
    slow.answer = true;
    reg.service().setScript(slow);
    constexpr int kThreads = 300;
    std::atomic<int> failures{0}, lastErrno{0};
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(javaThread([&](CheckedEnv& checked) {
            jbooleanArray rst = checked.real()->NewBooleanArray(1);
            jstring path = javaString(checked.real(), "/x");
            --waiting;
            while (waiting > 0) std::this_thread::yield();
            for (int call = 0; call < 3; ++call) {
                if (!Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists(
                        checked.env(), priviledgedProcClass(), path, rst)) {
                    ++failures;
                    lastErrno = errno;
                }
            }
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0) << "last errno " << lastErrno;
    EXPECT_EQ(reg.service().callCount(), 3u * kThreads);
    // Nor did the accessor ever find the binder dead after its first
    // connection (a refused connection used to look like a death, and the
    // reconnection sleeps a second under the process-wide lock).
    size_t deaths = 0;
    for (const auto& line : logLines()) {
        deaths += line.message == "getPriviledgedProcService: binder not alive. " ? 1 : 0;
    }
    EXPECT_EQ(deaths, 1u) << "the service was taken for dead under load";
}

TEST(TransportTest, ArraysWrittenInPlaceLandAlignedAtEverySize) {
    // The kernel's copies into the caller's buffer are fastest onto a page,
    // and slow when the array starts off a cache line: up to the largest
    // reply, which fills the whole buffer, the array starts on a line at
    // least, and on a page while the buffer is empty.
    const size_t head = 12;  // result, errno and count
    const size_t largest = android::host::maxTransactionSize() - head;
    const size_t sizes[] = {0,           1,           100,         64 * 1024,  1012 * 1024,
                            1013 * 1024, largest - 52, largest - 51, largest - 4, largest};
    size_t size = 0;
    Registered reg(new RawService([&](const Parcel&, Parcel* reply) -> status_t {
        return writeRead(reply, size, 0x6b) ? android::NO_ERROR : android::NO_MEMORY;
    }));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    for (const size_t s : sizes) {
        SCOPED_TRACE(s);
        size = s;
        Parcel data, reply;
        ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply),
                  android::NO_ERROR);
        ASSERT_EQ(reply.dataSize(), head + (s + 3) / 4 * 4);
        bool ok = false;
        int32_t err = 0, count = -1;
        ASSERT_EQ(reply.readBool(&ok), android::NO_ERROR);
        ASSERT_EQ(reply.readInt32(&err), android::NO_ERROR);
        ASSERT_EQ(reply.readInt32(&count), android::NO_ERROR);
        ASSERT_EQ(static_cast<size_t>(count), s);
        const auto* bulk = static_cast<const uint8_t*>(reply.readInplace(s));
        ASSERT_NE(bulk, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bulk) % 4096, 0u);
        EXPECT_EQ(std::count(bulk, bulk + s, 0x6b), static_cast<long>(s));
        EXPECT_EQ(reply.dataAvail(), 0u);
    }
}

TEST(TransportTest, AReplyWrittenPieceByPieceGrowsPastRepliesHeldAndLosesNothing) {
    // A reply is written straight into the caller's buffer as it grows,
    // as a listing's names are. The second call's reply is held just after
    // the first's, which is then freed: the third starts where the first
    // was, cannot grow there past the held one, and moves.
    struct Case {
        int32_t arrays;
        uint8_t fill;
    };
    const Case calls[] = {{3, 0x11}, {3, 0x22}, {200, 0x33}};
    std::atomic<size_t> call{0};
    Registered reg(new RawService([&](const Parcel&, Parcel* reply) -> status_t {
        const Case& c = calls[call++];
        const std::vector<uint8_t> piece(1000, c.fill);
        reply->writeInt32(c.arrays);
        for (int32_t i = 0; i < c.arrays; ++i) reply->writeByteArray(piece.size(), piece.data());
        return android::NO_ERROR;
    }));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    const auto check = [](const Parcel& reply, const Case& c) {
        int32_t count = 0;
        ASSERT_EQ(reply.readInt32(&count), android::NO_ERROR);
        ASSERT_EQ(count, c.arrays);
        for (int32_t i = 0; i < count; ++i) {
            std::vector<uint8_t> got;
            ASSERT_EQ(reply.readByteVector(&got), android::NO_ERROR);
            ASSERT_EQ(got, std::vector<uint8_t>(1000, c.fill)) << "array " << i;
        }
    };
    Parcel data, first, second, third;
    ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &first), android::NO_ERROR);
    ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &second), android::NO_ERROR);
    first.freeData();
    ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &third), android::NO_ERROR);
    check(third, calls[2]);
    check(second, calls[1]);
    third.freeData();
    second.freeData();
    EXPECT_TRUE(binder->pingBinder() == android::NO_ERROR);
    EXPECT_EQ(android::host::transactionBufferInUse(), 0u);
}

TEST(TransportTest, AReplyIsReadInTheOrderWrittenAndNothingLiesAcrossItsSplit) {
    // Stored as a notice says: the array first, then the split bytes that
    // come before it (here its count), as the client adopts a reply.
    const int32_t count = 8;
    std::vector<uint8_t> stored(12, 0x44);
    memcpy(stored.data() + 8, &count, sizeof count);
    Parcel reply;
    reply.adoptData(stored.data(), stored.size(), nullptr, nullptr, sizeof count);
    std::vector<uint8_t> got;
    ASSERT_EQ(reply.readByteVector(&got), android::NO_ERROR);
    EXPECT_EQ(got, std::vector<uint8_t>(8, 0x44));
    // A split that cuts the array (its count and half of it before the
    // split): refused, never read past the data, here into the 4 bytes
    // beyond it.
    std::vector<uint8_t> beyond(16, 0x55);
    memcpy(beyond.data() + 4, &count, sizeof count);
    Parcel cut;
    cut.adoptData(beyond.data(), 12, nullptr, nullptr, 8);
    EXPECT_NE(cut.readByteVector(&got), android::NO_ERROR);
    EXPECT_EQ(cut.dataAvail(), 12u) << "a refused read moved on";
}

TEST(TransportTest, AReplyFreedWhileAnotherCallIsInFlightGivesThatCallItsRoom) {
    // The first call's 900 KiB reply is held while the second call is
    // already inside the service, which waits for room for its own: the
    // free cannot wait for a next call.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool secondInside = false;
    } gate;
    std::atomic<int> calls{0};
    Registered reg(new RawService([&](const Parcel&, Parcel* reply) -> status_t {
        if (++calls == 1)
            return writeRead(reply, kLarge, 0x21) ? android::NO_ERROR : android::NO_MEMORY;
        {
            std::lock_guard<std::mutex> l(gate.lock);
            gate.secondInside = true;
        }
        gate.changed.notify_all();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!writeRead(reply, kLarge, 0x22) && std::chrono::steady_clock::now() < until) {
            reply->freeData();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return android::NO_ERROR;
    }));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    Parcel data, held;
    ASSERT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &held), android::NO_ERROR);
    status_t second = android::UNKNOWN_ERROR;
    std::thread caller([&] {
        Parcel d, reply;
        second = binder->transact(IBinder::FIRST_CALL_TRANSACTION, d, &reply);
    });
    {
        std::unique_lock<std::mutex> l(gate.lock);
        gate.changed.wait(l, [&] { return gate.secondInside; });
    }
    held.freeData();
    caller.join();
    EXPECT_EQ(second, android::NO_ERROR) << "the freed room never reached the service";
}

TEST(TransportTest, ACallerBufferOtherThanASealedMemfdOfTheBudgetsSizeIsRefusedAtSetup) {
    Registered reg(replyingWith(8, 0));
    const size_t budget = android::host::transactionBufferSize();
    const auto memfd = [](size_t size, int seals) {
        const int fd = memfd_create("test-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        if (seals != 0) {
            EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
        }
        return fd;
    };
    constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const auto readOnly = [&] {
        const int fd = memfd(budget, kSealed);
        const int ro = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        close(fd);
        return ro;
    };
    const auto aPipe = [] {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[1]);
        return ends[0];
    };
    struct Case {
        const char* what;
        std::function<int()> make;
        uint64_t said;  // the size SETUP says
        bool refused;
    };
    const Case cases[] = {
        {"sealed, the budget's size", [&] { return memfd(budget, kSealed); }, budget, false},
        {"unsealed", [&] { return memfd(budget, 0); }, budget, true},
        {"free to grow", [&] { return memfd(budget, F_SEAL_SHRINK | F_SEAL_SEAL); }, budget, true},
        {"open to more seals", [&] { return memfd(budget, F_SEAL_SHRINK | F_SEAL_GROW); }, budget,
         true},
        {"sealed against writing", [&] { return memfd(budget, kSealed | F_SEAL_WRITE); }, budget,
         true},
        {"a page larger", [&] { return memfd(budget + 4096, kSealed); }, budget + 4096, true},
        {"1 GiB", [&] { return memfd(size_t{1} << 30, kSealed); }, size_t{1} << 30, true},
        {"saying another size", [&] { return memfd(budget, kSealed); }, budget / 2, true},
        {"read-only", readOnly, budget, true},
        {"a pipe", aPipe, budget, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int raw = rawConnection();
        ASSERT_GE(raw, 0);
        const int buffer = c.make();
        ASSERT_GE(buffer, 0);
        ASSERT_TRUE(sendRawSetup(raw, buffer, c.said));
        close(buffer);
        if (c.refused) {
            EXPECT_TRUE(closedByService(raw, 10 * 1000));
        } else {
            EXPECT_TRUE(rawPing(raw));
        }
        close(raw);
    }
}

// A sealed memfd of the buffer's size, as a caller's reply buffer.
int sealedBuffer() {
    const int fd = memfd_create("test-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(android::host::transactionBufferSize())), 0);
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    return fd;
}

// A connection made by hand that has sent SETUP with a buffer of its own.
struct RawCaller {
    RawCaller() : fd(rawConnection()), buffer(sealedBuffer()) {
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(sendRawSetup(fd, buffer, android::host::transactionBufferSize()));
    }
    ~RawCaller() {
        close(fd);
        close(buffer);
    }
    // Sends a TRANSACT without data; its notice, or a zero size when none came.
    wire::Placed call() const {
        const wire::Header h{wire::kMagic, wire::kTransact, IBinder::FIRST_CALL_TRANSACTION, 0};
        wire::Header reply{};
        wire::Placed placed{};
        if (send(fd, &h, sizeof h, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h) ||
            recv(fd, &reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply) ||
            reply.length != sizeof placed ||
            recv(fd, &placed, sizeof placed, MSG_WAITALL) != static_cast<ssize_t>(sizeof placed)) {
            return {};
        }
        return placed;
    }
    bool sendFree(const std::vector<uint32_t>& offsets, uint32_t length) const {
        const wire::Header h{wire::kMagic, wire::kFree, 0, length};
        std::vector<uint8_t> frame(sizeof h + length, 0);
        memcpy(frame.data(), &h, sizeof h);
        memcpy(frame.data() + sizeof h, offsets.data(),
               std::min<size_t>(length, offsets.size() * sizeof(uint32_t)));
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }
    const int fd;
    const int buffer;
};

bool overlap(const wire::Placed& a, const wire::Placed& b) {
    return a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

TEST(TransportTest, AFreeTakesOnlyTheRepliesItNamesByTheirStart) {
    Registered reg(replyingWith(100, 0x5a));
    RawCaller caller;
    const wire::Placed first = caller.call();
    const wire::Placed second = caller.call();
    ASSERT_NE(first.size, 0u);
    ASSERT_NE(second.size, 0u);
    ASSERT_FALSE(overlap(first, second));
    // Offsets inside a reply, past every reply, and one never given: none
    // of them frees anything, least of all the next live reply.
    ASSERT_TRUE(caller.sendFree({first.offset + 4, second.offset + second.size - 4,
                                 static_cast<uint32_t>(android::host::transactionBufferSize()),
                                 0xffffffffu},
                                4 * sizeof(uint32_t)));
    for (int i = 0; i < 8; ++i) {
        const wire::Placed next = caller.call();
        ASSERT_NE(next.size, 0u) << "reply " << i;
        EXPECT_FALSE(overlap(next, first)) << "reply " << i << " placed over the first";
        EXPECT_FALSE(overlap(next, second)) << "reply " << i << " placed over the second";
    }
    // Its start frees it: the next reply may take its room.
    ASSERT_TRUE(caller.sendFree({first.offset}, sizeof(uint32_t)));
    EXPECT_EQ(caller.call().offset, first.offset);
}

TEST(TransportTest, AFreeFrameOfAPartWordOrOfMoreThanItsMostOffsetsEndsTheConnection) {
    Registered reg(replyingWith(8, 0));
    const std::vector<uint32_t> offsets(wire::kMaxFrees + 1, 0);
    struct Case {
        const char* what;
        uint32_t length;
        bool dropped;
    };
    const Case cases[] = {
        {"the most offsets", wire::kMaxFrees * sizeof(uint32_t), false},
        {"none", 0, false},
        {"one more than the most", (wire::kMaxFrees + 1) * sizeof(uint32_t), true},
        {"a word and a half", 6, true},
        {"three bytes", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawCaller caller;
        ASSERT_TRUE(caller.sendFree(offsets, c.length));
        if (c.dropped) {
            EXPECT_TRUE(closedByService(caller.fd, 10 * 1000));
        } else {
            EXPECT_TRUE(rawPing(caller.fd));
        }
    }
}

TEST(TransportTest, AUidHoldsAtMost32BuffersMappedAndItsNextOnesOnceOneGoes) {
    Registered reg(replyingWith(8, 0));
    const size_t most = android::limits::kBuffersPerUid;
    std::vector<std::unique_ptr<RawCaller>> callers;
    for (size_t i = 0; i < most; ++i) {
        callers.push_back(std::make_unique<RawCaller>());
        ASSERT_TRUE(rawPing(callers.back()->fd)) << "buffer " << i << " refused";
    }
    {
        RawCaller past;
        EXPECT_TRUE(closedByService(past.fd, 10 * 1000)) << "buffer " << most << " was taken";
    }
    // Its buffer is unmapped once its connection is gone; then one more fits.
    callers.front().reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < until) {
        RawCaller again;
        taken = rawPing(again.fd);
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken);
}

// A service of the test's own at the binder's name, that greets and takes
// SETUP as the stand-in's does, then answers every call with `notice`.
class NoticeServer {
public:
    explicit NoticeServer(wire::Placed notice) : mNotice(notice) {
        const std::string path = std::string(getenv("TOLM_BINDER_DIR")) + "/" + kServiceName;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        mListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unlink(path.c_str());
        EXPECT_EQ(bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(mListen, 8), 0);
        mPath = path;
        mThread = std::thread([this] { serve(); });
    }
    ~NoticeServer() {
        shutdown(mListen, SHUT_RDWR);
        mThread.join();
        close(mListen);
        unlink(mPath.c_str());
    }

private:
    void serve() {
        for (;;) {
            const int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const struct {
                wire::Header h;
                uint64_t id;
            } hello{{wire::kMagic, wire::kHello, 1, sizeof(uint64_t)}, 7};
            send(fd, &hello, sizeof hello, MSG_NOSIGNAL);
            uint8_t setup[sizeof(wire::Header) + sizeof(uint64_t)];
            recv(fd, setup, sizeof setup, MSG_WAITALL);  // its descriptor is closed unread
            wire::Header call{};
            while (recv(fd, &call, sizeof call, MSG_WAITALL) == static_cast<ssize_t>(sizeof call)) {
                std::vector<uint8_t> payload(call.length);
                if (call.length != 0) recv(fd, payload.data(), payload.size(), MSG_WAITALL);
                if (call.kind == wire::kFree) continue;
                const struct {
                    wire::Header h;
                    wire::Placed placed;
                } reply{{wire::kMagic, wire::kReply, 0, sizeof(wire::Placed)}, mNotice};
                send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
            }
            close(fd);
        }
    }
    const wire::Placed mNotice;
    int mListen = -1;
    std::string mPath;
    std::thread mThread;
};

TEST(TransportTest, ANoticeOfAReplyPastTheCallersBufferIsNeverAdopted) {
    const auto size = static_cast<uint32_t>(android::host::transactionBufferSize());
    struct Case {
        const char* what;
        wire::Placed notice;
        bool adopted;
    };
    const Case cases[] = {
        {"the whole buffer", {0, size, 0}, true},
        {"its last word", {size - 4, 4, 0}, true},
        {"a word past its end", {size - 4, 8, 0}, false},
        {"starting past its end", {size + 4096, 4, 0}, false},
        {"wrapping around", {8, 0xfffffffcu, 0}, false},
        {"split past its size", {0, 8, 12}, false},
        {"split inside a word", {0, 8, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NoticeServer server(c.notice);
        sp<IBinder> binder = lookUp();
        ASSERT_NE(binder, nullptr);
        Parcel data, reply;
        const status_t status = binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply);
        if (c.adopted) {
            EXPECT_EQ(status, android::NO_ERROR);
            EXPECT_EQ(reply.dataSize(), c.notice.size);
        } else {
            EXPECT_EQ(status, android::FAILED_TRANSACTION);
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
}

TEST(TransportTest, AUidPastItsConnectionCapLosesItsOldestIdleOnesAndABinderCallsOn) {
    // Each connection holds two descriptors here, the service being in this
    // process too.
    const size_t cap = android::limits::kConnectionsPerUid;
    rlimit fds{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &fds), 0);
    if (fds.rlim_max < 2 * cap + 256) GTEST_SKIP() << "needs " << 2 * cap + 256 << " descriptors";
    const rlimit saved = fds;
    fds.rlim_cur = fds.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
    {
        Registered reg(replyingWith(8, 0));
        sp<IBinder> binder = lookUp();
        ASSERT_NE(binder, nullptr);
        ASSERT_EQ(binder->pingBinder(), android::NO_ERROR);  // its connection, now idle
        constexpr size_t kPast = 8;
        std::vector<int> raw;
        for (size_t i = 0; i < cap + kPast; ++i) {
            const int fd = rawConnection();
            ASSERT_GE(fd, 0) << "connection " << i << " closed unanswered";
            ASSERT_TRUE(sendRawSetup(fd, -1, 0));
            ASSERT_TRUE(rawPing(fd)) << "connection " << i;
            raw.push_back(fd);
        }
        // The binder's idle connection was dropped first, unread: the call
        // goes again on a new one.
        Parcel data, reply;
        EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply),
                  android::NO_ERROR);
        size_t closed = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            const bool gone = closedByService(raw[i], 0);
            closed += gone;
            if (i < kPast) {
                EXPECT_TRUE(gone) << "connection " << i << " of the oldest";
            }
        }
        EXPECT_EQ(closed, kPast + 1) << "one more made way for the binder's new connection";
        EXPECT_TRUE(rawPing(raw.back()));
        for (int fd : raw) close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

// Connection `fd` once greeted and set up (no buffer), its reads bounded
// by 10 s, so that a test fails rather than hangs on a connection held up;
// -1, and `fd` closed, when either did not happen.
int greetedAndSetUp(int fd) {
    if (fd < 0) return -1;
    const timeval bounded{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bounded, sizeof bounded);
    char hello[sizeof(wire::Header) + sizeof(uint64_t)];
    if (recv(fd, hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello) ||
        !sendRawSetup(fd, -1, 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A service that serves every user, not only its own.
class ServingEveryone : public RawService {
public:
    using RawService::RawService;
    bool onConnect(uid_t, pid_t) override { return true; }
};

// The service, registered for as long as this lives, holding every call
// inside it until release(); it serves every user.
class HeldCall {
public:
    HeldCall()
        : mReg(new ServingEveryone([this](const Parcel&, Parcel*) {
              mGate.enter();
              mGate.hold();
              return android::NO_ERROR;
          })) {}
    ~HeldCall() { release(); }
    // Calls on raw connection `fd`; false unless the service holds the
    // call within 30 s.
    bool holdOn(int fd) {
        const size_t before = mGate.entered();
        const wire::Header call{wire::kMagic, wire::kTransact, IBinder::FIRST_CALL_TRANSACTION, 0};
        if (send(fd, &call, sizeof call, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof call)) {
            return false;
        }
        return mGate.awaitEntered(before + 1);
    }
    void release() { mGate.release(); }

private:
    ThreadGate mGate;
    Registered mReg;  // last: unregistered first
};

TEST(TransportTest, ACallHeldInItsServiceHoldsUpNoOtherConnection) {
    // Each serving thread waits for the connections of a set of its own,
    // and a new connection joins the set with the fewest: with one call
    // held inside the service, connections are opened until the held one's
    // set must have others (two for each thread, past any left by earlier
    // tests), and each is pinged. All are answered while the call is still
    // held: those in its set by another thread sent to serve them.
    HeldCall held;
    const timeval bounded{10, 0};  // fails, rather than hangs, a ping held up
    const auto open = [&] {
        const int fd = rawConnection();
        if (fd < 0 || !sendRawSetup(fd, -1, 0)) return -1;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bounded, sizeof bounded);
        return fd;
    };
    const int heldFd = open();
    ASSERT_GE(heldFd, 0);
    ASSERT_TRUE(held.holdOn(heldFd));
    std::vector<int> others;
    int unanswered = 0;
    for (size_t i = 0; i < 3 * android::limits::kDefaultThreads; ++i) {
        const int fd = open();
        if (fd < 0 || !rawPing(fd)) ++unanswered;
        if (fd >= 0) others.push_back(fd);
    }
    EXPECT_EQ(unanswered, 0) << "pings held up by a call on another connection";
    held.release();
    wire::Header reply{};
    EXPECT_EQ(recv(heldFd, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.kind, wire::kReply);
    for (int fd : others) close(fd);
    close(heldFd);
}

TEST(TransportTest, ThreadsThatWaitedOnIdleConnectionsServeANewOneWhileTheListenersAreHeld) {
    // While each thread has a connection of its own, the only one of its
    // process, it waits on that connection's socket for its next call.
    // Sixteen idle connections, one a serving thread, each from a process
    // of its own, then a call held inside the service on a seventeenth,
    // which only the listeners' thread is free to take: a new connection
    // can only be let in and answered by a thread that went back from
    // waiting on an idle one.
    const size_t pool = android::limits::kDefaultThreads;
    HeldCall held;
    const auto open = [] { return greetedAndSetUp(connectedFromAChild()); };
    std::vector<int> idle;
    for (size_t i = 0; i < pool; ++i) {
        const int fd = open();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_TRUE(rawPing(fd));
    }
    const int heldFd = open();
    ASSERT_GE(heldFd, 0);
    ASSERT_TRUE(held.holdOn(heldFd));
    const int late = open();
    EXPECT_GE(late, 0) << "a new connection was not let in while one call was held";
    if (late >= 0) {
        EXPECT_TRUE(rawPing(late)) << "a new connection was not answered";
    }
    int unanswered = 0;
    for (int fd : idle) unanswered += rawPing(fd) ? 0 : 1;
    EXPECT_EQ(unanswered, 0) << "idle connections not answered when they called again";
    held.release();
    wire::Header reply{};
    EXPECT_EQ(recv(heldFd, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    for (int fd : idle) close(fd);
    if (late >= 0) close(late);
    close(heldFd);
}

TEST(TransportTest, ANewConnectionIsLetInWhileEveryServingThreadIsHeld) {
    // Letting a connection in takes no serving thread, as opening binder
    // takes none of the service's: the listening sockets have a thread of
    // their own. Every serving thread holds a call inside the service (one
    // uid's share of them, and another user's call on the last), and a new
    // connection still gets its HELLO.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: one uid may hold all serving threads but one, and the "
                        "user tolm-other's call holds the last";
    }
    const tolmtest::User other = tolmtest::ensureUser("tolm-other");
    const size_t pool = android::limits::kDefaultThreads;
    HeldCall held;
    const auto open = [](const tolmtest::User* as) {
        return greetedAndSetUp(as == nullptr ? connectedByHand() : connectedFromAChild(as));
    };
    std::vector<int> holding;
    for (size_t i = 0; i < pool; ++i) {
        const int fd = open(i + 1 < pool ? nullptr : &other);
        ASSERT_GE(fd, 0);
        holding.push_back(fd);
        ASSERT_TRUE(held.holdOn(fd)) << "call " << i << " was not taken in";
    }
    const int late = open(nullptr);
    EXPECT_GE(late, 0) << "a new connection waited for a serving thread to be let in";
    held.release();
    for (int fd : holding) {
        wire::Header reply{};
        EXPECT_EQ(recv(fd, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(reply.kind, wire::kReply);
        close(fd);
    }
    if (late >= 0) {
        EXPECT_TRUE(rawPing(late)) << "the new connection was not answered";
        close(late);
    }
}

TEST(TransportTest, OneUidNeverHoldsEveryServingThread) {
    // As many calls as the pool has threads, each held inside the service:
    // one waits until another ends, so a thread is left for other users.
    const size_t pool = android::limits::kDefaultThreads;
    std::mutex lock;
    std::condition_variable changed;
    size_t inside = 0;
    bool release = false;
    Registered reg(new RawService([&](const Parcel&, Parcel*) {
        std::unique_lock<std::mutex> l(lock);
        ++inside;
        changed.notify_all();
        changed.wait(l, [&] { return release; });
        return android::NO_ERROR;
    }));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers = callingThreads(binder, pool, &failures);
    {
        std::unique_lock<std::mutex> l(lock);
        EXPECT_TRUE(
            changed.wait_for(l, std::chrono::seconds(30), [&] { return inside >= pool - 1; }));
        EXPECT_FALSE(changed.wait_for(l, std::chrono::seconds(1), [&] { return inside >= pool; }))
            << "one uid held every thread";
        release = true;
    }
    changed.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(inside, pool) << "the waiting call was served once a thread was free";
}

TEST(TransportTest, ASetupThatWaitedForAThreadPastItsTimeIsStillServed) {
    // A SETUP sent whole while its uid's threads are all held waits unread
    // for one: that time is the service's, never counted against the peer,
    // however long it is and wherever the next thread frees up.
    const size_t share = android::limits::kDefaultThreads - 1;
    std::mutex lock;
    std::condition_variable changed;
    size_t inside = 0;
    size_t leave = 0;  // how many of the held calls may return
    Registered reg(new RawService([&](const Parcel&, Parcel*) {
        std::unique_lock<std::mutex> l(lock);
        ++inside;
        changed.notify_all();
        changed.wait(l, [&] { return leave > 0; });
        --leave;
        return android::NO_ERROR;
    }));
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers = callingThreads(binder, share, &failures);
    const auto letOut = [&](size_t n) {
        {
            std::lock_guard<std::mutex> l(lock);
            leave += n;
        }
        changed.notify_all();
    };
    {
        std::unique_lock<std::mutex> l(lock);
        EXPECT_TRUE(
            changed.wait_for(l, std::chrono::seconds(30), [&] { return inside >= share; }));
    }
    const int late = rawConnection();
    EXPECT_GE(late, 0);
    EXPECT_TRUE(sendRawSetup(late, -1, 0));
    {
        // Past its time to send SETUP, with none of its uid's threads free.
        std::unique_lock<std::mutex> l(lock);
        EXPECT_FALSE(changed.wait_for(l, android::limits::kSetupTimeout + std::chrono::seconds(1),
                                      [&] { return inside > share; }));
    }
    // One call returns: its thread is the one the late SETUP waited for.
    letOut(1);
    EXPECT_TRUE(rawPing(late)) << "dropped for the time it waited for a thread";
    letOut(share);
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 0);
    close(late);
}

TEST(TransportTest, DescriptorsCrossOnlyInSetupAndARefusedPeersBufferIsNeverMapped) {
    // Whatever a peer passes is closed by the service on a thread of its
    // own; past SETUP, passing one at all ends the connection.
    std::atomic<bool> refusing{false};
    Registered reg(
        new Choosing(&refusing, [](const Parcel&, Parcel*) { return android::NO_ERROR; }));
    const size_t budget = android::host::transactionBufferSize();
    const auto buffer = [&](const char* name) {
        const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(budget)), 0);
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
        return fd;
    };
    const auto mapped = [](const char* name) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find(std::string("memfd:") + name) != std::string::npos) return true;
        }
        return false;
    };

    // Served: its buffer is mapped at SETUP; a descriptor with a ping after
    // that ends the connection.
    const int served = rawConnection();
    ASSERT_GE(served, 0);
    const int mine = buffer("served-buffer");
    ASSERT_TRUE(sendRawSetup(served, mine, budget));
    ASSERT_TRUE(rawPing(served));
    EXPECT_TRUE(mapped("served-buffer"));
    const wire::Header ping{wire::kMagic, wire::kPing, 0, 0};
    ASSERT_TRUE(sendWithDescriptor(served, &ping, sizeof ping, mine));
    EXPECT_TRUE(closedByService(served, 10 * 1000)) << "a descriptor outside SETUP was taken";
    close(served);
    close(mine);

    // Refused: its SETUP's buffer is closed unmapped, and it is still answered.
    refusing = true;
    const int refused = rawConnection();
    ASSERT_GE(refused, 0);
    const int theirs = buffer("refused-buffer");
    ASSERT_TRUE(sendRawSetup(refused, theirs, budget));
    close(theirs);
    EXPECT_TRUE(rawPing(refused));
    EXPECT_FALSE(mapped("refused-buffer"));
    close(refused);
}


// Large requests from one uid, sent on three connections a piece at a time
// in turn, as three threads of one process write at once: each is answered
// (done, or refused for want of room), none waits for good. Before, each
// was charged what had arrived and none could end while the others held
// the uid's share: all three stalled until their frames timed out.
TEST(TransportTest, LargeRequestsOfOneUidSentInTurnAreAllAnswered) {
    Registered reg(new RawService([](const Parcel&, Parcel* reply) {
        reply->writeInt32(1);
        return android::NO_ERROR;
    }));
    constexpr int kRequests = 3;
    constexpr size_t kPiece = 64 * 1024;
    std::vector<uint8_t> frame(sizeof(wire::Header) + 900 * 1024, 0x6b);
    const wire::Header head{wire::kMagic, wire::kTransact, 1,
                            static_cast<uint32_t>(frame.size() - sizeof(wire::Header))};
    memcpy(frame.data(), &head, sizeof head);
    std::vector<int> fds;
    std::vector<size_t> sent(kRequests, 0);
    std::vector<bool> answered(kRequests, false);
    for (int i = 0; i < kRequests; ++i) {
        const int fd = rawConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendRawSetup(fd, -1, 0));
        fds.push_back(fd);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int left = kRequests;
    while (left > 0 && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < kRequests; ++i) {
            if (sent[i] < frame.size()) {
                const size_t n = std::min(kPiece, frame.size() - sent[i]);
                const ssize_t got = send(fds[i], frame.data() + sent[i], n, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (got > 0) sent[i] += static_cast<size_t>(got);
            } else if (!answered[i]) {
                pollfd p{fds[i], POLLIN, 0};
                wire::Header reply{};
                if (poll(&p, 1, 0) == 1 &&
                    recv(fds[i], &reply, sizeof reply, MSG_WAITALL) == sizeof reply) {
                    EXPECT_EQ(reply.kind, wire::kReply);
                    answered[i] = true;
                    --left;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_TRUE(answered[i]) << "request " << i << ": " << sent[i] << " of " << frame.size()
                                 << " bytes taken, no answer in 20 s";
        close(fds[i]);
    }
}

// A frame parked for want of its uid's share still ends 10 s after its
// first byte, although the share stays full. Before, parking cleared its
// time: with two large frames always holding the share (each sent again
// when it timed out), it stayed parked for good.
TEST(TransportTest, AParkedFrameEndsTenSecondsAfterItsFirstByte) {
    Registered reg(new RawService([](const Parcel&, Parcel*) { return android::NO_ERROR; }));
    const size_t largest = android::host::maxTransactionSize();
    // Frames of the largest size, all but their last byte sent.
    const std::vector<uint8_t> almost(largest - 1, 0x48);
    const auto holder = [&] {
        const int fd = rawConnection();
        const wire::Header large{wire::kMagic, wire::kTransact, 1, static_cast<uint32_t>(largest)};
        if (fd < 0 || !sendRawSetup(fd, -1, 0) ||
            send(fd, &large, sizeof large, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof large) ||
            send(fd, almost.data(), almost.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(almost.size())) {
            ADD_FAILURE() << "no holder";
        }
        return fd;
    };
    std::atomic<bool> stop{false};
    int holders[2] = {holder(), holder()};
    std::thread keeper([&] {
        while (!stop) {
            for (int& fd : holders) {
                if (closedByService(fd, 50)) {
                    close(fd);
                    fd = holder();
                }
            }
        }
    });
    const int parked = rawConnection();
    ASSERT_GE(parked, 0);
    ASSERT_TRUE(sendRawSetup(parked, -1, 0));
    ASSERT_TRUE(rawPing(parked));
    const wire::Header small{wire::kMagic, wire::kTransact, 1, 4096};
    const char some[16] = {};
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(send(parked, &small, sizeof small, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof small));
    ASSERT_EQ(send(parked, some, sizeof some, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof some));
    EXPECT_TRUE(closedByService(parked, 25 * 1000)) << "still open after 25 s";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    stop = true;
    keeper.join();
    EXPECT_GE(took.count(), 9500) << "ended before its time";
    EXPECT_LE(took.count(), 11500) << "ended that long after its first byte";
    close(parked);
    for (int fd : holders) close(fd);
}

// A parked connection still sees its peer close: its socket goes at once,
// not when its frame's time is up.
TEST(TransportTest, AParkedConnectionWhosePeerClosesGoesAtOnce) {
    Registered reg(new RawService([](const Parcel&, Parcel*) { return android::NO_ERROR; }));
    const size_t largest = android::host::maxTransactionSize();
    const std::vector<uint8_t> almost(largest - 1, 0x48);
    const wire::Header large{wire::kMagic, wire::kTransact, 1, static_cast<uint32_t>(largest)};
    std::vector<int> holders;
    for (int i = 0; i < 2; ++i) {
        const int fd = rawConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendRawSetup(fd, -1, 0));
        ASSERT_EQ(send(fd, &large, sizeof large, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof large));
        ASSERT_EQ(send(fd, almost.data(), almost.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(almost.size()));
        holders.push_back(fd);
    }
    const auto openFds = [] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists();
        return n;
    };
    const int parked = rawConnection();
    ASSERT_GE(parked, 0);
    ASSERT_TRUE(sendRawSetup(parked, -1, 0));
    ASSERT_TRUE(rawPing(parked));
    const wire::Header small{wire::kMagic, wire::kTransact, 1, 4096};
    const char some[16] = {};
    ASSERT_EQ(send(parked, &small, sizeof small, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof small));
    ASSERT_EQ(send(parked, some, sizeof some, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof some));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // parked by now
    const size_t before = openFds();
    close(parked);
    // Ours went at once; the service's, within a few ticks (it is parked
    // for 9 s more otherwise).
    size_t now = openFds();
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         now > before - 2 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = openFds();
    }
    EXPECT_LE(now, before - 2) << "the service still holds the parked connection";
    for (int fd : holders) close(fd);
}

// Eight Java threads each write 1,000,000 bytes at the same moment, ten
// times over: every call comes back, done or failed with EMSGSIZE (no room
// in the service's buffer, as on the device). Before, the writes of a
// round could all stall for good.
TEST(TransportTest, EightThreadsWritingAMegabyteAtOnceAllComeBackEveryRound) {
    const std::string root = makeTempDir("tolm-megabytes");
    std::string error;
    std::unique_ptr<tolm::RootedFs> fs = tolm::RootedFs::open(root, &error);
    ASSERT_TRUE(fs) << error;
    Registered reg(new tolm::TolmService(std::move(fs), {getuid()}));
    constexpr int kThreads = 8;
    constexpr jsize kBytes = 1000 * 1000;
    struct Round {
        std::mutex lock;
        std::condition_variable done;
        int back = 0, written = 0;
        std::map<int, int> failed;  // errno -> calls
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        auto r = std::make_shared<Round>();
        for (int t = 0; t < kThreads; ++t) {
            const std::string path = root + "/w" + std::to_string(t);
            javaThread([r, path](CheckedEnv& checked) {
                JNIEnv* env = checked.real();
                jbyteArray data = env->NewByteArray(kBytes);
                const bool ok = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
                    checked.env(), priviledgedProcClass(), javaString(env, path), JNI_FALSE, data);
                const int err = ok ? 0
                                   : Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(
                                         checked.env(), priviledgedProcClass());
                std::lock_guard<std::mutex> l(r->lock);
                ++r->back;
                if (ok) {
                    ++r->written;
                } else {
                    ++r->failed[err];
                }
                r->done.notify_all();
            }).detach();
        }
        std::unique_lock<std::mutex> l(r->lock);
        const bool all = r->done.wait_for(l, std::chrono::seconds(30), [&] { return r->back == kThreads; });
        ASSERT_TRUE(all) << r->back << " of " << kThreads << " calls came back in 30 s";
        printf("round %d: %d written, %d failed\n", round + 1, r->written, kThreads - r->written);
        for (const auto& f : r->failed) {
            EXPECT_EQ(f.first, EMSGSIZE) << f.second << " calls failed with errno " << f.first;
        }
        EXPECT_GE(r->written, 1) << "no write of the round was done";
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tolmtest

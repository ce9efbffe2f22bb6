// The stand-in binder as the library relies on it: liveness, death,
// restart as a new binder, concurrent transactions, the size limit, and a
// proxy that never reads past a reply it cannot trust.

#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <tolm/BnPriviledgedProcService.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "harness.h"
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

struct Registered {
    explicit Registered(const sp<IBinder>& binder) {
        EXPECT_EQ(android::defaultServiceManager()->addService(serviceName(), binder),
                  android::NO_ERROR);
    }
    ~Registered() { android::host::removeService(serviceName()); }
};

TEST(TransportTest, LookupOfAnUnregisteredNameGivesNull) { EXPECT_EQ(lookUp(), nullptr); }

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
    sp<IBinder> service = new RawService([&](const Parcel&, Parcel* reply) {
        std::vector<uint8_t> big(limit + 1);
        reply->writeByteArray(big.size(), big.data());
        return android::NO_ERROR;
    });
    Registered reg(service);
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

}  // namespace
}  // namespace tolmtest

// A service that answers wrongly or not at all: the bridge returns failure
// with an error number, never crashes and never reads past what it got.
// Also: calls in flight while another thread's call replaces the proxy.

#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "PriviledgedProcService.h"
#include "bridge_fixture.h"
#include "raw_service.h"

namespace tolmtest {
namespace {

using android::Parcel;
using android::sp;
using android::status_t;

void ok(Parcel* r) {
    r->writeBool(true);
    r->writeInt32(0);
}

TEST(MisbehavingServiceTest, BadRepliesGiveFailureWithAnErrorNumber) {
    struct Case {
        const char* name;
        std::function<status_t(Parcel*)> answer;
        int err;
        // Unreadable whatever the operation; otherwise it is a bad listing
        // that may well be a valid answer to another operation.
        bool generic = true;
    };
    const size_t limit = android::host::maxTransactionSize();
    const Case cases[] = {
        {"empty reply", [](Parcel*) { return android::NO_ERROR; }, EBADMSG},
        {"truncated head",
         [](Parcel* r) {
             r->writeBool(true);
             return android::NO_ERROR;
         },
         EBADMSG},
        {"head without results",
         [](Parcel* r) {
             ok(r);
             return android::NO_ERROR;
         },
         EBADMSG},
        {"absurd count",
         [](Parcel* r) {
             ok(r);
             r->writeInt32(0x7ffffff0);
             return android::NO_ERROR;
         },
         EBADMSG, false},
        {"absurd length",
         [](Parcel* r) {
             ok(r);
             r->writeInt32(1);
             r->writeInt32(0x7ffffff0);
             return android::NO_ERROR;
         },
         EBADMSG, false},
        {"negative length",
         [](Parcel* r) {
             ok(r);
             r->writeInt32(-8);
             return android::NO_ERROR;
         },
         EBADMSG, false},
        {"over the transaction limit",
         [limit](Parcel* r) {
             ok(r);
             std::vector<uint8_t> big(limit);
             r->writeByteArray(big.size(), big.data());
             return android::NO_ERROR;
         },
         EMSGSIZE},
        {"transport error status", [](Parcel*) { return android::UNKNOWN_ERROR; }, EBADMSG},
        {"failure without errno",
         [](Parcel* r) {
             r->writeBool(false);
             r->writeInt32(0);
             return android::NO_ERROR;
         },
         EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            android::defaultServiceManager()->addService(serviceName(), new RawService(c.answer)),
            android::NO_ERROR);
        CheckedEnv checked(attachedEnv());
        JNIEnv* real = checked.real();
        jclass cls = priviledgedProcClass();
        jstring path = javaString(real, "/p");

        errno = kWrongErrno;
        EXPECT_EQ(
            Java_com_quelta_corbalinex_common_PriviledgedProc_nativeLsDir(checked.env(), cls, path),
            nullptr);
        EXPECT_EQ(errno, c.err);
        if (c.generic) {
            errno = kWrongErrno;
            EXPECT_EQ(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                          checked.env(), cls, path),
                      nullptr);
            EXPECT_EQ(errno, c.err);
            jbooleanArray rst = real->NewBooleanArray(1);
            errno = kWrongErrno;
            EXPECT_FALSE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsDir(
                checked.env(), cls, path, rst));
            EXPECT_EQ(errno, c.err);
        }
        for (const auto& v : checked.violations()) ADD_FAILURE() << v;
        android::host::removeService(serviceName());
    }
}

TEST(MisbehavingServiceTest, ServiceThatNeverAnswersFailsTheCallWhenItDies) {
    // Shared with the service's thread, which outlives the call it hangs.
    struct Gate {
        std::mutex lock;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> arrived{0};
        std::atomic<bool> left{false};
    };
    auto gate = std::make_shared<Gate>();
    ASSERT_EQ(android::defaultServiceManager()->addService(
                  serviceName(), new RawService([gate](Parcel*) {
                      ++gate->arrived;
                      std::unique_lock<std::mutex> l(gate->lock);
                      gate->released.wait(l, [&] { return gate->release; });
                      gate->left = true;
                      return android::NO_ERROR;
                  })),
              android::NO_ERROR);
    // The first call connects (a ping, no transaction), so the hang is in
    // the operation itself.
    getPriviledgedProcService();

    int err = 0;
    jboolean result = JNI_TRUE;
    std::thread caller = javaThread([&](CheckedEnv& checked) {
        result = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(
            checked.env(), priviledgedProcClass(), javaString(checked.real(), "/never"));
        err = errno;
    });
    while (gate->arrived == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    android::host::removeService(serviceName());  // the service process dies
    caller.join();
    EXPECT_EQ(result, JNI_FALSE);
    EXPECT_EQ(err, EPIPE);
    {
        std::lock_guard<std::mutex> l(gate->lock);
        gate->release = true;
    }
    gate->released.notify_all();
    for (int i = 0; i < 500 && !gate->left; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(MisbehavingServiceTest, ProxyInUseOutlivesItsReplacementInTheCache) {
    // One call is in flight on the cached proxy when another thread finds
    // that proxy's binder dead (its pings fail for a moment) and replaces
    // sService. The call's answer arrives afterwards, on the old proxy: had the caller held no reference of its own, that
    // proxy would be freed by then (AddressSanitizer reports it).
    ServiceRegistration reg;
    Script slow;
    slow.delay = std::chrono::milliseconds(2500);
    slow.answer = true;
    reg.service().setScript(slow);
    const android::wp<android::IPriviledgedProcService> old = getPriviledgedProcService();

    jboolean result = JNI_FALSE;
    jboolean answer = JNI_FALSE;
    std::thread caller = javaThread([&](CheckedEnv& checked) {
        jbooleanArray rst = checked.real()->NewBooleanArray(1);
        result = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists(
            checked.env(), priviledgedProcClass(), javaString(checked.real(), "/slow"), rst);
        checked.real()->GetBooleanArrayRegion(rst, 0, 1, &answer);
    });
    // The call holds the proxy's only connection; any other use of the
    // binder needs a new one.
    ASSERT_TRUE(reg.service().waitForCalls(1, std::chrono::seconds(10)));

    reg.service().failPings(true);
    std::thread replacer([] { getPriviledgedProcService(); });  // ping fails, lookups retry
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reg.service().failPings(false);
    replacer.join();  // sService now holds a new proxy
    EXPECT_NE(getPriviledgedProcService(), old.promote());

    caller.join();
    EXPECT_EQ(result, JNI_TRUE);
    EXPECT_EQ(answer, JNI_TRUE);
    EXPECT_EQ(old.promote(), nullptr) << "the old proxy is released once its last call ends";
}

TEST(MisbehavingServiceTest, CallsKeepWorkingWhileTheProxyIsReplacedAgainAndAgain) {
    // Threads keep calling while the service is replaced a hundred times;
    // every call ends, and every failure has an error number.
    auto sm = android::defaultServiceManager();
    ASSERT_EQ(sm->addService(serviceName(), new ScriptedService), android::NO_ERROR);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, failures{0}, noErrno{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.push_back(javaThread([&](CheckedEnv& checked) {
            jbooleanArray rst = checked.real()->NewBooleanArray(1);
            jstring path = javaString(checked.real(), "/x");
            while (!stop) {
                errno = 0;  // so that a failure without a number counts
                if (!Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists(
                        checked.env(), priviledgedProcClass(), path, rst)) {
                    ++failures;
                    if (errno == 0) ++noErrno;
                }
                ++calls;
            }
        }));
    }
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A new service takes the name and the old one dies at once, so
        // the reconnect never has to wait.
        ASSERT_EQ(sm->addService(serviceName(), new ScriptedService), android::NO_ERROR);
        getPriviledgedProcService();  // replaces sService right away
    }
    stop = true;
    for (auto& t : threads) t.join();
    android::host::removeService(serviceName());
    EXPECT_GT(calls, failures);
    EXPECT_EQ(noErrno, 0);
    printf("proxy replaced 100 times under %ld calls, %ld failed\n", calls.load(), failures.load());
}

}  // namespace
}  // namespace tolmtest

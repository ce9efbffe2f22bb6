// The process-wide connection: its log lines, the wait for a late service,
// reconnection after a restart, and the lock that makes other callers wait.
// Every test here runs in a fresh process (ctest), so the first call of the
// process is the first call of the test.

#include <binder/IBinder.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utils/RefBase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "PriviledgedProcService.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "harness.h"
#include "scripted_service.h"

// Every sleep() of the process, the library's included, counted: the
// definition here takes the place of the C library's.
std::atomic<int> gSleeps{0};

// Counts before it sleeps, so a wait still in progress is already included. C linkage and global
// scope are needed for the definition to stand in for the library function.
extern "C" unsigned int sleep(unsigned int seconds) {
    ++gSleeps;
    using Sleep = unsigned int (*)(unsigned int);
    // RTLD_NEXT finds the next definition after this one; calling sleep() by name here would
    // recurse without end. The lookup is made once, and the initialisation of a local static is
    // thread-safe.
    static const auto real = reinterpret_cast<Sleep>(dlsym(RTLD_NEXT, "sleep"));
    return real(seconds);
}

namespace tolmtest {
namespace {

using android::IPriviledgedProcService;
using android::sp;
using android::wp;

// These texts are compared whole, so the trailing space in each one counts.
constexpr const char* kNull = "getPriviledgedProcService: sService == NULL. ";
constexpr const char* kNotNull = "getPriviledgedProcService: sService != NULL. ";
constexpr const char* kAlive = "getPriviledgedProcService: binder alive. ";
constexpr const char* kNotAlive = "getPriviledgedProcService: binder not alive. ";
constexpr const char* kRetry = "Failed to get PriviledgedProcService binder. ";

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. In a shared process an earlier test
        // could already have filled the connection's cache.
        if (!inProcessOfItsOwn()) GTEST_SKIP() << "ran in a process of its own";
        clearLog();
    }
};

// Reduces the log to priority and text, so that a test can compare it with a literal list, order
// included.
std::vector<std::pair<int, std::string>> lines() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& l : logLines()) out.emplace_back(l.priority, l.message);
    return out;
}

// The first lookup finds a registered service at once: the wait of a
// second is for a lookup that failed, and is made under the lock.
TEST_F(ConnectionTest, FirstCallConnectsAndSecondOnlyPings) {
    ServiceRegistration reg;
    sp<IPriviledgedProcService>& first = getPriviledgedProcService();
    ASSERT_NE(first, nullptr);
    // Even a first connection logs the "not alive" warning: an empty cache is reported first, and
    // then treated like a dead binder.
    EXPECT_EQ(lines(), (std::vector<std::pair<int, std::string>>{{ANDROID_LOG_INFO, kNull},
                                                                 {ANDROID_LOG_WARN, kNotAlive}}));
    EXPECT_EQ(gSleeps, 0) << "waited before its first lookup";
    clearLog();
    sp<IPriviledgedProcService>& second = getPriviledgedProcService();
    EXPECT_EQ(&first, &second) << "the accessor returns the cache itself";
    EXPECT_EQ(lines(), (std::vector<std::pair<int, std::string>>{{ANDROID_LOG_INFO, kNotNull},
                                                                 {ANDROID_LOG_INFO, kAlive}}));
}

TEST_F(ConnectionTest, WaitsForALateServiceRetryingOnceASecond) {
    std::atomic<bool> returned{false};
    sp<IPriviledgedProcService> got;
    // `got` is written on this thread and read by the test only after join(), so it needs no lock;
    // `returned` is read while the thread runs and is therefore atomic.
    std::thread caller([&] {
        got = getPriviledgedProcService();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(returned) << "returned before the service was registered";
    ServiceRegistration reg;
    caller.join();
    ASSERT_NE(got, nullptr);
    // Only the success of the call matters; the answer itself is not checked.
    bool answer = false;
    EXPECT_TRUE(got->exists("/", &answer)) << "the proxy reaches the late service";

    const auto all = lines();
    const auto retries = std::count(all.begin(), all.end(),
                                    std::make_pair(int{ANDROID_LOG_ERROR}, std::string(kRetry)));
    // Lookups a second apart fall at about 0, 1, 2 and 3 seconds, so three or four should fail
    // before the service is registered. The lower bound leaves room for a slow start.
    EXPECT_GE(retries, 2);
    EXPECT_LE(retries, 4);
    // The test waits with sleep_for and not with sleep(), so the counter reflects the library's
    // waits.
    EXPECT_EQ(gSleeps, retries) << "one wait of a second after each failed lookup, no other";
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], std::make_pair(int{ANDROID_LOG_INFO}, std::string(kNull)));
    EXPECT_EQ(all[1], std::make_pair(int{ANDROID_LOG_WARN}, std::string(kNotAlive)));
}

TEST_F(ConnectionTest, RestartedServiceIsReconnectedAndTheOldProxyReleased) {
    auto first = std::make_unique<ServiceRegistration>();
    // A weak pointer, because a strong one held here would keep the old proxy alive and defeat the
    // promote() check below.
    wp<IPriviledgedProcService> old = getPriviledgedProcService();
    first.reset();  // the service dies
    // Registered before the next lookup, so that lookup succeeds and no wait is due.
    ServiceRegistration second;
    clearLog();

    sp<IPriviledgedProcService> now = getPriviledgedProcService();
    // The cache still holds a proxy, but its ping fails: this is the reconnecting path, not the
    // first connection.
    EXPECT_EQ(lines(), (std::vector<std::pair<int, std::string>>{{ANDROID_LOG_INFO, kNotNull},
                                                                 {ANDROID_LOG_WARN, kNotAlive}}));
    EXPECT_EQ(old.promote(), nullptr) << "the old proxy is still referenced";
    EXPECT_EQ(gSleeps, 0) << "waited before looking the restarted service up";
    bool answer = false;
    EXPECT_TRUE(now->exists("/", &answer));
    // Shows that the call went to the new service, and went there once.
    EXPECT_EQ(second.service().callCount(), 1u);
}

TEST_F(ConnectionTest, OtherCallersWaitOnTheLockWhileTheFirstWaitsForTheService) {
    std::atomic<int> returned{0};
    std::vector<std::string> secondThreadLog;
    std::thread first([&] {
        getPriviledgedProcService();
        ++returned;
    });
    // Gives the first thread time to enter the accessor and take the lock before the second one
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::thread second([&] {
        getPriviledgedProcService();
        // Read on the thread itself, as it returns only that thread's messages.
        secondThreadLog = logMessagesOfThisThread();
        ++returned;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(returned, 0);
    ServiceRegistration reg;
    first.join();
    second.join();
    EXPECT_EQ(returned, 2);
    // The second caller found the first one's proxy and only pinged it.
    EXPECT_EQ(secondThreadLog, (std::vector<std::string>{kNotNull, kAlive}));
}

TEST_F(ConnectionTest, BridgeHoldsItsOwnReferenceForTheWholeOperation) {
    ServiceRegistration reg;
    Script slow;
    // Keeps the operation running long enough for the reference count to be read in the middle of
    // it.
    slow.delay = std::chrono::milliseconds(1500);
    slow.answer = true;
    reg.service().setScript(slow);
    const android::sp<IPriviledgedProcService> proxy = getPriviledgedProcService();
    // The count at rest includes this test's own reference, so the checks below compare against it
    // and not against a fixed number.
    const int32_t idle = proxy->getStrongCount();

    std::thread caller = javaThread([](CheckedEnv& checked) {
        jbooleanArray rst = checked.real()->NewBooleanArray(1);
        jstring path = javaString(checked.real(), "/");
        EXPECT_TRUE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists(
            checked.env(), priviledgedProcClass(), path, rst));
    });
    // Waits for the call to arrive at the service, not for a guessed time, so the bridge is known
    // to be inside the operation.
    ASSERT_TRUE(reg.service().waitForCalls(1, std::chrono::seconds(10)));
    // The extra reference is the bridge's own. If it used the cached one directly, a reconnection
    // by another caller could release the proxy during the call.
    EXPECT_EQ(proxy->getStrongCount(), idle + 1) << "the caller holds no reference of its own";
    caller.join();
    // The bridge's reference must be gone once the call has returned, or each operation would leak
    // one.
    EXPECT_EQ(proxy->getStrongCount(), idle);
}

}  // namespace
}  // namespace tolmtest

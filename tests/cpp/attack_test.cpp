// A root tolmd under hostile peers: while each attack runs, an allowed
// caller's exists() (through the library in this process's JVM) must be
// answered, none failing, and tolmd must stay alive with its descriptors,
// memory and log bounded. The attacks run in `attacker`, as the system user
// tolm-other (whom tolmd refuses) or tolm-app (whom it serves); both are
// created when missing. Needs root.
//
// TOLM_ATTACK_MEASURE=1 runs each attack longer and prints a row of figures
// per attack (latencies quiet and during, tolmd's descriptors and RSS).

#include <binder/HostBinder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "harness.h"
#include "raw_service.h"

namespace tolmtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Only separates "answered" from "frozen": the attacks named in the table
// below kept callers waiting 5 s to for ever.
constexpr auto kAnswered = milliseconds(2500);
// What tolmd may hold beyond its quiet figures while an attack runs.
constexpr long kMoreRssKib = 64 * 1024;
constexpr size_t kMoreLogBytes = 64 * 1024;
// The connections the callers below may leave open in tolmd: the
// library keeps up to 8 idle ones for its next calls.
constexpr size_t kCallersFds = 12;
// A file whose replies need more than a small reply frame.
constexpr size_t kLargeFile = 900 * 1024;

bool measuring() { return getenv("TOLM_ATTACK_MEASURE") != nullptr; }

long rssKibOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// One call's outcome as the allowed caller saw it.
struct Call {
    std::chrono::microseconds took;
    int error;  // 0 when it succeeded
};

// p50, p99 and the longest of the calls' times, in milliseconds.
std::string percentiles(std::vector<Call> calls) {
    if (calls.empty()) return "none";
    std::vector<double> ms;
    for (const Call& c : calls) ms.push_back(static_cast<double>(c.took.count()) / 1000);
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    char text[96];
    snprintf(text, sizeof text, "%.2f / %.2f / %.0f ms", at(0.5), at(0.99), ms.back());
    return text;
}

// Calls from Java threads of this process until told to stop: exists() on
// a file beneath tolmd's root, or writes of `writeBytes` each (a replace).
class Callers {
public:
    Callers(const std::string& path, int threads, size_t writeBytes, milliseconds pause) {
        for (int t = 0; t < threads; ++t) {
            ++mRunning;
            mThreads.emplace_back(
                [=] { run(path + (writeBytes ? std::to_string(t) : ""), writeBytes, pause); });
        }
    }
    ~Callers() {
        stop();
        for (auto& t : mThreads) t.join();
    }

    void stop() { mStop = true; }
    // Whether every thread is back within `bound`.
    bool finishWithin(milliseconds bound) {
        stop();
        std::unique_lock<std::mutex> lock(mLock);
        return mDone.wait_for(lock, bound, [&] { return mRunning == 0; });
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }

private:
    void run(const std::string& path, size_t writeBytes, milliseconds pause) {
        JNIEnv* real = attachedEnv();
        {
            CheckedEnv frame(real);
            jstring jpath = javaString(real, path);
            jbyteArray data =
                writeBytes ? real->NewByteArray(static_cast<jsize>(writeBytes)) : nullptr;
            jbooleanArray rst = real->NewBooleanArray(1);
            while (!mStop) {
                CheckedEnv checked(real);
                const auto start = Clock::now();
                const bool ok =
                    writeBytes != 0
                        ? Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
                              checked.env(), priviledgedProcClass(), jpath, JNI_FALSE, data)
                        : Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists(
                              checked.env(), priviledgedProcClass(), jpath, rst);
                const auto took =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
                const int error =
                    ok ? 0
                       : Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(
                             checked.env(), priviledgedProcClass());
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    mCalls.push_back({took, ok ? 0 : error != 0 ? error : -1});
                }
                std::this_thread::sleep_for(pause);
            }
        }
        JavaVM* vm = nullptr;
        real->GetJavaVM(&vm);
        vm->DetachCurrentThread();
        std::lock_guard<std::mutex> lock(mLock);
        --mRunning;
        mDone.notify_all();
    }

    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::condition_variable mDone;
    int mRunning = 0;
    std::vector<Call> mCalls;
    std::vector<std::thread> mThreads;
};

enum class Who { kRefused, kAllowed };

struct Attack {
    const char* name;
    Who who;
    const char* attacker;  // the attacker's ATTACK
    rlim_t spareFds = 0;   // tolmd's descriptor limit: what it holds quiet, plus these
    bool hugePages = false;
    bool stopsService = false;  // tolmd SIGSTOPped while large writes are on their way
    // The most the attacker may find sent to it and unread (it says "N bytes
    // unread"): what tolmd and the kernel hold for it; 0 when not measured.
    size_t maxUnread = 0;
    // The most descriptors tolmd may hold beyond its quiet count while the
    // attack runs; 0 when not checked.
    size_t maxMoreFds = 0;
};

// What one uid's replies not yet taken may come to: its share of staged
// bytes (twice the transaction limit), and a notice on each connection.
size_t unreadShare(size_t connections) {
    return 2 * android::host::maxTransactionSize() + connections * 64;
}

const Attack kAttacks[] = {
    {"ConnectCloseFlood", Who::kRefused, "connect-flood"},
    {"PingsWhoseRepliesAreNeverRead", Who::kRefused, "ping-flood"},
    {"LingeringSocketInAnUnfinishedSetup", Who::kRefused, "lingering-setup"},
    {"IdleConnectionsUntilOutOfDescriptors", Who::kRefused, "idle-connections", 48},
    {"HugePageBufferWithItsPagesPunchedOut", Who::kAllowed, "punched-huge-pages", 0, true},
    {"GigabyteBufferWithRepliesAtFreshOffsets", Who::kAllowed, "gigabyte-buffer"},
    {"ReaderTakingOneByteAtATimeOn17Connections", Who::kAllowed, "slow-reader"},
    {"LargestRequestAnnouncedStalledAndAnnouncedAgain", Who::kAllowed, "stalled-largest-request"},
    {"ServiceStoppedWhileLargeWritesArePartlyReceived", Who::kAllowed, "write-across-a-stop", 0,
     false, true},
    {"EmptyFreeFramesStreamedOn16Connections", Who::kRefused, "free-flood"},
    {"FreesOfBogusOffsetsStreamedOn16Connections", Who::kAllowed, "free-flood-offsets"},
    // The closes that wait count against the uid: 64 at most, then the
    // callers' own connections.
    {"SocketsWhoseCloseBlocksPassedInManySetups", Who::kAllowed, "lingering-closes", 0, false,
     false, 0, 64 + kCallersFds + 16},
    {"InlineRepliesNeverReadOn256Connections", Who::kAllowed, "unread-inline-replies", 0, false,
     false, unreadShare(256)},
    // A refused peer's socket holds a few pages of notices at most.
    {"PingsNeverReadOn128Connections", Who::kRefused, "unread-pings", 0, false, false,
     128 * 1024},
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class AttackTest : public ::testing::TestWithParam<Attack> {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: runs tolmd as root and its attackers as the users "
                            "tolm-app and tolm-other";
        }
        mApp = ensureUser("tolm-app");
        mOther = ensureUser("tolm-other");
        // Everything the attackers run or reach lives where they can enter.
        mStage = makeStage("tolm-attack",
                           {TOLM_TEST_ATTACKER, TOLM_TEST_LIB_TOLM, TOLM_TEST_LIB_BINDER});
        ASSERT_FALSE(mStage.empty());
        ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
        std::ofstream(root() + "/large") << std::string(kLargeFile, 'a');
        // Names enough for a listing larger than a small reply.
        for (int i = 0; i < 600; ++i) {
            std::ofstream(root() + "/" + std::string(200, 'n') + std::to_string(i));
        }
        // This process's library finds tolmd there too.
        setenv("TOLM_BINDER_DIR", registry().c_str(), 1);
    }

    void TearDown() override {
        mAttacker.reset();
        mTolmd.reset();
        if (mHugePagesBefore >= 0) {
            std::ofstream("/proc/sys/vm/nr_hugepages") << mHugePagesBefore;
        }
        if (!mStage.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + mStage + "'").c_str()), 0);
        }
    }

    std::string bin() const { return mStage + "/bin"; }
    std::string root() const { return mStage + "/root"; }
    std::string registry() const { return mStage + "/registry"; }
    std::string log() const { return mStage + "/tolmd.err"; }
    std::vector<std::string> env() const {
        std::vector<std::string> env = {"TOLM_BINDER_DIR=" + registry(), "LD_LIBRARY_PATH=" + bin(),
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // The sanitizer lanes' settings; AddressSanitizer's quarantine of
        // freed memory (256 MiB by default) would count as tolmd's own.
        std::string asan = "ASAN_OPTIONS=";
        for (std::string& setting : sanitizerEnv()) {
            if (setting.rfind(asan, 0) == 0) {
                asan = setting + ":";
            } else {
                env.push_back(std::move(setting));
            }
        }
        env.push_back(asan + "quarantine_size_mb=8");
        return env;
    }

    // A few huge pages for the attacker to take, when the machine can give
    // them; false when it cannot.
    bool offerHugePages() {
        std::ifstream("/proc/sys/vm/nr_hugepages") >> mHugePagesBefore;
        std::ofstream("/proc/sys/vm/nr_hugepages") << mHugePagesBefore + 2;
        long now = -1;
        std::ifstream("/proc/sys/vm/nr_hugepages") >> now;
        return now >= mHugePagesBefore + 2;
    }

    void startTolmd() {
        mTolmd = tolmtest::startTolmd(
            {"--root", root(), "--allow-uid", "0", "--allow-uid", std::to_string(mApp.uid)},
            {nullptr, env(), log()});
        ASSERT_TRUE(mTolmd->alive()) << "tolmd did not start";
    }

    User mApp, mOther;
    std::string mStage;
    long mHugePagesBefore = -1;
    std::unique_ptr<Child> mTolmd, mAttacker;
};

TEST_P(AttackTest, AllowedCallerIsAnsweredAndTolmdHoldsOut) {
    const Attack& attack = GetParam();
    if (attack.hugePages && !offerHugePages()) {
        GTEST_SKIP() << "no huge pages on this machine, and none could be set aside";
    }
    startTolmd();
    const std::string exists = root() + "/large";
    const auto window = measuring() ? seconds(20) : seconds(8);

    // Quiet: one caller, whose connection stays in the library's pool.
    std::vector<Call> quiet;
    {
        Callers callers(exists, 1, 0, milliseconds(measuring() ? 20 : 5));
        std::this_thread::sleep_for(measuring() ? seconds(4) : milliseconds(300));
        ASSERT_TRUE(callers.finishWithin(seconds(10)));
        quiet = callers.calls();
    }
    for (const Call& c : quiet) {
        ASSERT_EQ(c.error, 0) << "failed before any attack";
    }
    const size_t quietFds = openFdsOf(mTolmd->pid());
    const long quietRss = rssKibOf(mTolmd->pid());
    if (attack.spareFds != 0) {
        const rlimit fds{quietFds + attack.spareFds, quietFds + attack.spareFds};
        ASSERT_EQ(prlimit(mTolmd->pid(), RLIMIT_NOFILE, &fds, nullptr), 0);
    }
    const size_t quietLog = slurp(log()).size();

    const bool refused = attack.who == Who::kRefused;
    mAttacker = std::make_unique<Child>(
        std::vector<std::string>{bin() + "/attacker", registry() + "/" + kServiceName,
                                 attack.attacker, exists},
        ChildOptions{refused ? &mOther : &mApp, env(), mStage + "/attacker.err"});
    const std::string said = mAttacker->line(seconds(60));
    ASSERT_EQ(said.rfind("ready", 0), 0u)
        << "the attack did not start: " << said << mAttacker->err();
    if (attack.maxUnread != 0) {
        const size_t at = said.find(" bytes unread");
        ASSERT_NE(at, std::string::npos) << said;
        const size_t from = said.rfind(' ', at - 1) + 1;
        const size_t unread = std::stoul(said.substr(from, at - from));
        EXPECT_LE(unread, attack.maxUnread) << "sent to the attacker and held for it: " << said;
    }

    // During: four callers, so that some need connections of their own; with
    // the service stopped, large writes on their way as well.
    size_t maxFds = 0;
    long maxRss = 0;
    bool died = false;
    auto sample = [&] {
        died = died || !mTolmd->alive();
        maxFds = std::max(maxFds, openFdsOf(mTolmd->pid()));
        maxRss = std::max(maxRss, rssKibOf(mTolmd->pid()));
    };
    std::unique_ptr<Callers> writers;
    Callers callers(exists, 4, 0, milliseconds(10));
    auto bound = kAnswered;
    if (attack.stopsService) {
        // Four writes of 120 KiB in flight and the attacker's 256 KiB one
        // stay within tolmd's transaction buffer, with room for the small
        // calls: the row is about the stop. Calls beyond what the buffer
        // holds fail with EMSGSIZE, as they do on the device.
        writers = std::make_unique<Callers>(root() + "/written", 4, 120 * 1024, milliseconds(0));
        std::this_thread::sleep_for(seconds(1));
        const auto stopped = seconds(11);
        ASSERT_EQ(kill(mTolmd->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(stopped);
        kill(mTolmd->pid(), SIGCONT);
        bound += stopped;  // a call in flight meanwhile waits for the service
        const std::string outcome = mAttacker->line(seconds(20));
        EXPECT_EQ(outcome, "answered") << "the write sent across the stop was not answered";
    }
    for (const auto end = Clock::now() + window; Clock::now() < end;) {
        sample();
        std::this_thread::sleep_for(milliseconds(200));
    }
    const size_t duringLog = slurp(log()).size() - quietLog;
    // Calls still waiting are released by ending the attack, then, failing
    // that, by a new service (the library waits for one to register when
    // the service is gone); their times count as they are.
    const auto finished = [&](seconds within) {
        const bool mine = callers.finishWithin(within);
        return (!writers || writers->finishWithin(within)) && mine;
    };
    if (!finished(seconds(5))) {
        mAttacker.reset();
        if (!finished(seconds(20))) {
            mTolmd.reset();
            startTolmd();
            ASSERT_TRUE(finished(seconds(30))) << "calls still held by a new service";
        }
    }
    std::vector<Call> during = callers.calls();
    if (writers) {
        for (const Call& c : writers->calls()) during.push_back(c);
    }

    std::map<int, int> failures;
    milliseconds longest{0};
    for (const Call& c : during) {
        if (c.error != 0) ++failures[c.error];
        longest = std::max(longest, std::chrono::duration_cast<milliseconds>(c.took));
    }
    std::string failed;
    size_t failedCalls = 0;
    for (const auto& f : failures) {
        failedCalls += static_cast<size_t>(f.second);
        failed += " " + std::to_string(f.second) + " with errno " + std::to_string(f.first) + ";";
    }
    printf(
        "attack %s by %s user (%s): quiet %s (%zu calls); during %s (%zu calls, longest %lld ms,%s "
        "%zu failed); tolmd %zu fds (%zu quiet), %ld MiB RSS (%ld quiet), %zu log bytes%s\n",
        attack.name, refused ? "a refused" : "an allowed", said.c_str(), percentiles(quiet).c_str(),
        quiet.size(), percentiles(during).c_str(), during.size(),
        static_cast<long long>(longest.count()), failed.c_str(), failedCalls, maxFds, quietFds,
        maxRss / 1024, quietRss / 1024, duringLog, died ? "; tolmd died" : "");

    if (measuring()) {
        printf("| %s | %s | %s | %s (%zu calls, %zu failed) | %zu fds, %ld MiB%s |\n", attack.name,
               refused ? "refused" : "allowed", percentiles(quiet).c_str(),
               percentiles(during).c_str(), during.size(), failedCalls, maxFds, maxRss / 1024,
               died ? "; died" : "");
    }
    EXPECT_FALSE(died) << "tolmd died during the attack";
    EXPECT_TRUE(failures.empty()) << "calls failed:" << failed;
    EXPECT_LE(longest.count(), bound.count()) << "an allowed call waited that many ms";
    EXPECT_GE(during.size(), 4u) << "the allowed callers were hardly answered";
    EXPECT_LE(maxRss, quietRss + kMoreRssKib) << "tolmd's memory grew from " << quietRss << " KiB";
    EXPECT_LE(duringLog, kMoreLogBytes) << "tolmd's log grew by " << duringLog << " bytes";
    if (attack.maxMoreFds != 0) {
        EXPECT_LE(maxFds, quietFds + attack.maxMoreFds) << "tolmd's descriptors piled up";
    }

    // Once the attacker is gone, so is everything it held.
    mAttacker.reset();
    size_t fds = openFdsOf(mTolmd->pid());
    for (const auto end = Clock::now() + seconds(10);
         fds > quietFds + kCallersFds && Clock::now() < end;) {
        std::this_thread::sleep_for(milliseconds(100));
        fds = openFdsOf(mTolmd->pid());
    }
    EXPECT_TRUE(mTolmd->alive()) << "tolmd is gone";
    EXPECT_LE(fds, quietFds + kCallersFds) << "descriptors left behind after the attack ended";
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace tolmtest

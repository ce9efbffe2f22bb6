// The processes a test starts go with it: a tolmd started through the
// harness is gone once its test process has been killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "harness.h"

extern char** environ;

namespace tolmtest {
namespace {

// Whether `pid` still runs: neither gone nor a zombie left to be reaped.
bool running(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The test process of the test below: starts tolmd, says its pid, and
// waits to be killed.
TEST(ChildTest, HoldsATolmdUntilKilled) {
    if (getenv("TOLM_TEST_HOLD") == nullptr) {
        GTEST_SKIP() << "the test process that TolmdGoesWhenItsTestProcessIsKilled starts";
    }
    auto tolmd = startTolmd({});
    ASSERT_TRUE(tolmd->alive());
    printf("tolmd %d\n", static_cast<int>(tolmd->pid()));
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));  // killed long before
}

TEST(ChildTest, TolmdGoesWhenItsTestProcessIsKilled) {
    std::vector<std::string> env = {"TOLM_TEST_HOLD=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    Child holder(commandForTest("ChildTest.HoldsATolmdUntilKilled"), {nullptr, env, ""});

    pid_t tolmd = 0;
    for (int i = 0; i < 100 && tolmd == 0; ++i) {
        const std::string line = holder.line(std::chrono::seconds(60));
        if (line.empty() && !holder.alive()) break;
        if (line.rfind("tolmd ", 0) == 0) tolmd = static_cast<pid_t>(std::stoi(line.substr(6)));
    }
    ASSERT_GT(tolmd, 0) << "the test process did not start tolmd:\n" << holder.err();
    ASSERT_TRUE(running(tolmd));

    ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
    const int status = holder.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The kernel signals tolmd as its parent dies; it is gone, or a zombie
    // for whoever reaps orphans, within moments.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running(tolmd) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(running(tolmd)) << "tolmd " << tolmd << " outlived its test process";
    if (running(tolmd)) kill(tolmd, SIGKILL);
}

}  // namespace
}  // namespace tolmtest

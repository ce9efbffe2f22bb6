// The real tolmd process: who it lets in, how it stops, what it leaves
// reachable, and peers that send nothing or absurd frames.

#include <android-base/unique_fd.h>
#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IPriviledgedProcService.h"
#include "PriviledgedProcService.h"
#include "Wire.h"
#include "child.h"
#include "harness.h"
#include "raw_frames.h"
#include "raw_service.h"
#include "service_operations.h"

extern char** environ;

namespace tolmtest {
namespace {

using android::IBinder;
using android::sp;
namespace wire = android::wire;

std::string socketPath() { return std::string(getenv("TOLM_BINDER_DIR")) + "/" + kServiceName; }

int rawConnection() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath();
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

bool answers() {
    sp<IBinder> binder = lookUp();
    if (binder == nullptr || binder->pingBinder() != android::NO_ERROR) return false;
    bool rst = false;
    return android::IPriviledgedProcService::asInterface(binder)->isDir("/", &rst) && rst;
}

TEST(TolmdTest, PeerWhoseUidItDoesNotAllowGetsEaccesFromEveryCallAndOneLogLine) {
    const uid_t other = geteuid() + 4242;
    auto tolmd = startTolmd({"--allow-uid", std::to_string(other)});
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR);
    const sp<android::IPriviledgedProcService> service =
        android::IPriviledgedProcService::asInterface(binder);
    // In a directory of the test's own, with a file to read: a refusal that
    // let a call through would show.
    const std::string dir = makeTempDir("tolm-refused");
    std::ofstream(dir + "/made-by-client") << "x";
    {
        const ServiceOperations operations(*service, dir);
        for (const auto& call : operations.all()) {
            errno = 0;
            EXPECT_FALSE(call.second()) << call.first;
            EXPECT_EQ(errno, EACCES) << call.first;
        }
    }
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    EXPECT_EQ(binder->pingBinder(), android::NO_ERROR) << "still answered after the refusals";
    binder.clear();
    tolmd->stop();
    // The calls went over one connection, refused once.
    const std::string log = tolmd->err();
    EXPECT_EQ(count(log, "refused peer uid " + std::to_string(geteuid())), 1u) << log;
}

TEST(TolmdTest, EveryRefusedCallerIsAnsweredHoweverManyHoldConnections) {
    // Refused callers that keep their connections (an app's proxies do) are
    // all answered: none is cut off and left to take the service for dead
    // or missing.
    auto tolmd = startTolmd({"--allow-uid", std::to_string(geteuid() + 4242)});
    std::vector<sp<IBinder>> held;
    for (int i = 0; i < 40; ++i) {
        sp<IBinder> binder = lookUp();
        ASSERT_NE(binder, nullptr) << "refused caller " << i << " found no service";
        EXPECT_EQ(binder->pingBinder(), android::NO_ERROR) << i;
        bool rst = false;
        errno = 0;
        EXPECT_FALSE(android::IPriviledgedProcService::asInterface(binder)->isDir("/", &rst)) << i;
        EXPECT_EQ(errno, EACCES) << i;
        held.push_back(binder);
    }
}

// Reads at the edges of what one reply can hold, by a client with a buffer
// to share and by one without (a file-size limit below the buffer's size
// keeps it private, so every reply must reach it inline).
void readsUpToTheLargestFile(bool sharedBuffer) {
    const std::string root = makeTempDir("tolm-largest");
    // What a reply can carry besides its head: result, errno and length.
    const size_t largest = android::host::maxTransactionSize() - 12;
    for (const size_t size : {size_t{300000}, largest, largest + 1}) {
        std::ofstream(root + "/" + std::to_string(size)) << std::string(size, 'z');
    }
    if (!sharedBuffer) {
        const rlimit fsize{512 * 1024, RLIM_INFINITY};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &fsize), 0);
    }
    auto tolmd = startTolmd({"--root", root});
    const sp<android::IPriviledgedProcService> service =
        android::IPriviledgedProcService::asInterface(lookUp());
    ASSERT_NE(service, nullptr);
    for (const size_t size : {size_t{300000}, largest}) {
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(service->readTinyFile((root + "/" + std::to_string(size)).c_str(), &bytes))
            << size << ": " << strerror(errno);
        EXPECT_EQ(bytes, std::vector<unsigned char>(size, 'z')) << size;
    }
    std::vector<unsigned char> bytes;
    errno = 0;
    EXPECT_FALSE(service->readTinyFile((root + "/" + std::to_string(largest + 1)).c_str(), &bytes));
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(TolmdTest, ReadsUpToTheLargestFileIntoTheCallersBuffer) { readsUpToTheLargestFile(true); }

TEST(TolmdTest, ReadsUpToTheLargestFileInlineForACallerWithoutASharedBuffer) {
    readsUpToTheLargestFile(false);
}

TEST(TolmdTest, ACallEndsOnceTolmdIsGoneThoughItsSocketsLiveOnElsewhere) {
    // As when a service forked a child that kept its descriptors: its end
    // of every connection, and its listening socket, outlive it, so its
    // callers never read an end of stream. Binder tells callers of their
    // service's death all the same; so must the stand-in.
    auto tolmd = startTolmd({});
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    ASSERT_EQ(binder->pingBinder(), android::NO_ERROR);  // its connection, idle now
    const android::base::unique_fd pidfd(
        static_cast<int>(syscall(SYS_pidfd_open, tolmd->pid(), 0)));
    if (!pidfd.ok()) GTEST_SKIP() << "no pidfd_open here: " << strerror(errno);
    std::vector<android::base::unique_fd> copies;  // of each socket tolmd holds
    const std::string fds = "/proc/" + std::to_string(tolmd->pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        const int target = std::stoi(entry.path().filename().string());
        android::base::unique_fd copy(
            static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), target, 0)));
        if (!copy.ok() && (errno == EPERM || errno == ENOSYS)) {
            GTEST_SKIP() << "cannot take tolmd's descriptors here: " << strerror(errno);
        }
        struct stat st {};
        if (copy.ok() && fstat(copy.get(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            copies.push_back(std::move(copy));
        }
    }
    ASSERT_GE(copies.size(), 2u) << "tolmd's listening socket and its connection";
    ASSERT_EQ(kill(tolmd->pid(), SIGKILL), 0);
    tolmd->wait();

    std::promise<android::status_t> pinged;
    std::future<android::status_t> ping = pinged.get_future();
    std::thread caller([&] { pinged.set_value(binder->pingBinder()); });
    const bool ended = ping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    copies.clear();  // an end of stream at last, for a caller still waiting
    caller.join();
    EXPECT_TRUE(ended) << "the call waited on for a service that was gone";
    EXPECT_EQ(ping.get(), android::DEAD_OBJECT);
}

TEST(TolmdTest, StopsOnSigtermAndWithdrawsItsRegistration) {
    auto tolmd = startTolmd({});
    sp<IBinder> binder = lookUp();
    ASSERT_NE(binder, nullptr);
    const int status = tolmd->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st {};
    EXPECT_NE(lstat(socketPath().c_str(), &st), 0) << "socket left behind";
    EXPECT_EQ(binder->pingBinder(), android::DEAD_OBJECT);
}

TEST(TolmdTest, RegistryAndSocketAreOpenToOtherUsersOnlyForARootTolmd) {
    // Root's tolmd admits its peers itself; anyone else's is its own alone.
    auto tolmd = startTolmd({});
    struct stat dir {
    }, sock{};
    ASSERT_EQ(lstat(getenv("TOLM_BINDER_DIR"), &dir), 0);
    ASSERT_EQ(lstat(socketPath().c_str(), &sock), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    if (geteuid() == 0) {
        EXPECT_EQ(dir.st_mode & 0777, 0755u);
        EXPECT_EQ(sock.st_mode & 0777, 0666u);
    } else {
        EXPECT_EQ(dir.st_mode & 077, 0u);
        EXPECT_EQ(sock.st_mode & 077, 0u);
    }
}

TEST(TolmdTest, RegistryWhosePathIsLongerThanASocketAddressWorks) {
    // A socket address holds 108 bytes; the registry is reached through its
    // open descriptor, whatever the length of its path.
    const std::string top = makeTempDir("tolm-long");
    std::string dir = top;
    while (dir.size() < 300) {
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    }
    const std::string registry = dir + "/registry";
    const std::string saved = getenv("TOLM_BINDER_DIR");
    setenv("TOLM_BINDER_DIR", registry.c_str(), 1);
    {
        auto tolmd = startTolmd({});
        EXPECT_TRUE(answers());
        EXPECT_EQ(tolmd->stop(), 0);
    }
    setenv("TOLM_BINDER_DIR", saved.c_str(), 1);
    struct stat st {};
    EXPECT_NE(lstat((registry + "/zerv.tolm").c_str(), &st), 0) << "socket left behind";
    EXPECT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

TEST(TolmdTest, SilentAndAbsurdPeersDoNotStopOthers) {
    auto tolmd = startTolmd({});
    const int silent = rawConnection();
    // A frame header that announces 2 GiB and then stops sending.
    const int absurd = rawConnection();
    const wire::Header header{wire::kMagic, wire::kTransact, 1, 0x80000000u};
    ASSERT_EQ(write(absurd, &header, sizeof header), static_cast<ssize_t>(sizeof header));
    // Bytes that are no frame at all.
    const int garbage = rawConnection();
    ASSERT_EQ(write(garbage, "GET / HTTP/1.0\r\n\r\n", 18), 18);

    EXPECT_TRUE(answers()) << "another client is blocked";
    close(silent);
    close(absurd);
    close(garbage);
    EXPECT_TRUE(answers());
}

// A replace interrupted by a crash between naming its temporary file and
// renaming it leaves the file and its record; the next tolmd removes both.
TEST(TolmdTest, RemovesLeftoverTemporariesOfInterruptedReplacesAtStart) {
    const std::string root = makeTempDir("tolm-leftovers");
    const std::string records = std::string(getenv("TOLM_BINDER_DIR")) + "/zerv.tolm.temporaries";
    ASSERT_EQ(mkdir(records.c_str(), 0700), 0);
    const std::string temp = root + "/.file.tolm-00000000deadbeef";
    ASSERT_EQ(system(("echo half > " + temp + " && echo kept > " + root + "/file && printf %s " +
                      temp + " > " + records + "/00000000deadbeef")
                         .c_str()),
              0);
    auto tolmd = startTolmd({"--root", root});
    struct stat st {};
    EXPECT_NE(lstat(temp.c_str(), &st), 0) << "leftover not removed";
    EXPECT_EQ(lstat((root + "/file").c_str(), &st), 0);
    EXPECT_EQ(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "record kept";

    sp<android::IPriviledgedProcService> service =
        android::IPriviledgedProcService::asInterface(lookUp());
    ASSERT_NE(service, nullptr);
    char bytes[] = "new";
    EXPECT_TRUE(service->writeTinyFile((root + "/file").c_str(), false, bytes, 3));
    EXPECT_EQ(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "record left";
    EXPECT_EQ(system(("test \"$(ls -A " + root + ")\" = file").c_str()), 0) << "temporary left";
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(TolmdTest, PeersThatStallBeforeOrWithinAFrameAreDropped) {
    auto tolmd = startTolmd({});
    // HELLO: its header and the registration's instance id.
    char hello[sizeof(wire::Header) + sizeof(uint64_t)];
    // One never sends its setup.
    const int silent = rawConnection();
    ASSERT_EQ(recv(silent, hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));
    // One sets up (without a buffer to share), then stops halfway through
    // the header of its first request.
    const int stalled = rawConnection();
    ASSERT_EQ(recv(stalled, hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));
    ASSERT_TRUE(sendRawSetup(stalled, -1, 1 << 20));
    const wire::Header first{wire::kMagic, wire::kTransact, 0, 0};
    ASSERT_EQ(write(stalled, &first, sizeof first / 2), static_cast<ssize_t>(sizeof first / 2));

    for (int fd : {silent, stalled}) {
        // Only a bound for a broken service; the drop comes well before it.
        const timeval bound{120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char more;
        EXPECT_EQ(recv(fd, &more, 1, 0), 0) << "a stalled peer was not dropped";
        close(fd);
    }
    EXPECT_TRUE(answers());
}

// The descriptors tolmd has open once it is quiet: the closes of earlier
// connections take effect on its own threads.
size_t settledFdsOf(pid_t pid) {
    size_t open = openFdsOf(pid);
    for (int same = 0; same < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = openFdsOf(pid);
        same = now == open ? same + 1 : 0;
        open = now;
    }
    return open;
}

// The descriptor limit under which `pid` has exactly `free` numbers left.
// A limit counts numbers, not open descriptors: one open above it (one the
// process inherited, say) leaves a number free below it.
rlim_t limitLeavingFree(pid_t pid, int free) {
    std::set<int> open;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stoi(e.path().filename().string()));
    }
    int n = 0;
    for (int left = free;; ++n) {
        if (open.count(n) == 0 && left-- == 0) break;
    }
    return static_cast<rlim_t>(n);
}

// Lowers `pid`'s descriptor limit to its lowest free descriptor number, once
// the closes of earlier connections have taken effect, so that it can open
// nothing more; its limit before goes to *saved.
void leaveNoDescriptor(pid_t pid, rlimit* saved) {
    settledFdsOf(pid);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, saved), 0);
    const rlimit none{limitLeavingFree(pid, 0), saved->rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
}

// Huge pages free on this machine (HugePages_Free).
long freeHugePages() {
    std::ifstream info("/proc/meminfo");
    std::string key;
    long value = 0;
    while (info >> key >> value) {
        if (key == "HugePages_Free:") return value;
        info.ignore(256, '\n');
    }
    return 0;
}

TEST(TolmdTest, AHugePageBufferOfTheBuffersSizeIsRefusedAtSetup) {
    // A huge-page memfd passes the size check only when the buffer's size
    // is a whole number of huge pages. Punched out, its pages would turn
    // tolmd's writes into SIGBUS: it is refused for what it is.
    constexpr size_t kHuge = 2 * 1024 * 1024;
    android::base::unique_fd buffer(
        memfd_create("tolm-test-huge", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
    if (!buffer.ok() || ftruncate(buffer.get(), kHuge) != 0 ||
        fcntl(buffer.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        GTEST_SKIP() << "no sealed huge-page memfd here: " << strerror(errno);
    }
    // Without a free huge page tolmd could not map it anyway, and the test
    // would see nothing: one more is asked of the kernel for the test.
    long before = -1;
    if (freeHugePages() < 1) {
        std::ifstream("/proc/sys/vm/nr_hugepages") >> before;
        std::ofstream("/proc/sys/vm/nr_hugepages") << before + 1;
        if (freeHugePages() < 1) {
            std::ofstream("/proc/sys/vm/nr_hugepages") << before;
            GTEST_SKIP() << "no free huge page (needs root to ask for one)";
        }
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TOLM_BINDER_BUFFER_SIZE=" + std::to_string(kHuge));
    {
        tolmtest::ChildOptions options;
        options.env = env;
        auto tolmd = startTolmd({}, options);
        const int conn = rawConnection();
        ASSERT_GE(conn, 0);
        char hello[sizeof(wire::Header) + sizeof(uint64_t)];
        ASSERT_EQ(recv(conn, hello, sizeof hello, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof hello));
        ASSERT_TRUE(sendRawSetup(conn, buffer.get(), kHuge));
        EXPECT_TRUE(closedByService(conn, 10 * 1000)) << "a huge-page buffer was taken";
        close(conn);
        // An ordinary one of that size is taken.
        const int plain = rawConnection();
        ASSERT_GE(plain, 0);
        ASSERT_EQ(recv(plain, hello, sizeof hello, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof hello));
        android::base::unique_fd ordinary(
            memfd_create("tolm-test-plain", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        ASSERT_EQ(ftruncate(ordinary.get(), kHuge), 0);
        ASSERT_EQ(fcntl(ordinary.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
                  0);
        ASSERT_TRUE(sendRawSetup(plain, ordinary.get(), kHuge));
        const wire::Header ping{wire::kMagic, wire::kPing, 0, 0};
        wire::Header reply{};
        EXPECT_EQ(send(plain, &ping, sizeof ping, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ping));
        EXPECT_EQ(recv(plain, &reply, sizeof reply, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof reply));
        close(plain);
    }
    if (before >= 0) std::ofstream("/proc/sys/vm/nr_hugepages") << before;
}

// A SETUP whose buffer the kernel could not hand over (tolmd had no
// descriptor left to take it in) ends its connection. Served as if it had
// no buffer, the caller would get inline replies where it reads notices of
// where its replies lie.
TEST(TolmdTest, ASetupWhoseBufferCouldNotArriveEndsItsConnection) {
    auto tolmd = startTolmd({});
    ASSERT_TRUE(answers());
    const int conn = rawConnection();
    char hello[sizeof(wire::Header) + sizeof(uint64_t)];
    ASSERT_EQ(recv(conn, hello, sizeof hello, MSG_WAITALL), static_cast<ssize_t>(sizeof hello));

    // A buffer as it must be: a sealed memfd of the budget's size.
    const size_t size = android::host::transactionBufferSize();
    const int buffer = memfd_create("tolm-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(buffer, 0);
    ASSERT_EQ(ftruncate(buffer, static_cast<off_t>(size)), 0);
    ASSERT_EQ(fcntl(buffer, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);

    // From now on tolmd has no descriptor number left for it.
    rlimit saved{};
    ASSERT_NO_FATAL_FAILURE(leaveNoDescriptor(tolmd->pid(), &saved));

    // The end may come before the ping is sent (under an emulator, whose
    // own work needs descriptors too, even before the SETUP is).
    const wire::Header ping{wire::kMagic, wire::kPing, 0, 0};
    const bool sent =
        sendRawSetup(conn, buffer, size) &&
        send(conn, &ping, sizeof ping, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping);
    if (!sent) {
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    } else {
        // Only a bound for a broken service; the end comes at once.
        const timeval bound{60, 0};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char answer[64];
        const ssize_t got = recv(conn, answer, sizeof answer, 0);
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET))
            << "a connection whose buffer was lost on the way was served (" << got << " bytes)";
    }
    close(conn);
    close(buffer);
    ASSERT_EQ(prlimit(tolmd->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_TRUE(answers());
}

// User and system time of a process, in clock ticks.
long cpuTicksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

TEST(TolmdTest, SilentPeersMakeWayWhenDescriptorsRunShort) {
    auto tolmd = startTolmd({});
    ASSERT_TRUE(answers());
    // Room for three descriptors more: a caller's connection and the two a
    // call can hold at once (a walk beneath the root holds a directory and
    // what it opens in it). Far too few to keep any for the calls: each new
    // connection makes the last silent peer (let in, greeted, no SETUP sent)
    // go before it is greeted itself, long before its deadline.
    settledFdsOf(tolmd->pid());
    const rlim_t limit = limitLeavingFree(tolmd->pid(), 3);
    const rlimit fds{limit, limit};
    ASSERT_EQ(prlimit(tolmd->pid(), RLIMIT_NOFILE, &fds, nullptr), 0);
    std::vector<int> silent;
    char hello[sizeof(wire::Header) + sizeof(uint64_t)];
    for (int i = 0; i < 4; ++i) {
        silent.push_back(rawConnection());
        ASSERT_EQ(recv(silent.back(), hello, sizeof hello, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof hello));
        if (i > 0) {
            EXPECT_TRUE(closedByService(silent[i - 1], 0)) << "silent peer " << i - 1 << " kept";
        }
    }
    // A caller's connection, its buffer and its call get what they need.
    errno = 0;
    EXPECT_TRUE(answers()) << strerror(errno);
    EXPECT_TRUE(closedByService(silent.back(), 0));
    for (int fd : silent) close(fd);
}

TEST(TolmdTest, OutOfDescriptorsItWaitsWithoutSpinningAndServesAgain) {
    auto tolmd = startTolmd({});
    ASSERT_TRUE(answers());
    // No descriptor number left below the limit: a caller waits in the
    // listen backlog.
    rlimit saved{};
    ASSERT_NO_FATAL_FAILURE(leaveNoDescriptor(tolmd->pid(), &saved));
    const long before = cpuTicksOf(tolmd->pid());
    std::atomic<bool> answered{false};
    std::thread caller([&] { answered = answers(); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long spent = cpuTicksOf(tolmd->pid()) - before;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK)) << "tolmd spun while out of descriptors";
    EXPECT_NE(tolmd->err().find("cannot accept: Too many open files; pausing"), std::string::npos)
        << "the caller was let in: the test did not run out of descriptors";
    // Descriptors again: the waiting caller is served.
    ASSERT_EQ(prlimit(tolmd->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    caller.join();
    EXPECT_TRUE(answered);
}

// One app process of the test below: a burst of 24 threads.
TEST(TolmdTest, BurstOfOneAppProcess) {
    if (getenv("TOLM_TEST_BURST") == nullptr) {
        GTEST_SKIP() << "one of the app processes that BurstsFromManyProcesses... starts";
    }
    constexpr int kThreads = 24, kCalls = 20;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int c = 0; c < kCalls; ++c) {
                bool rst = false;
                // The exported accessor, as an app calls it; the service
                // never dies here, so the cache stays put.
                const sp<android::IPriviledgedProcService> service = getPriviledgedProcService();
                if (!service->isDir("/", &rst) || !rst) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
}

TEST(TolmdTest, BurstsFromManyProcessesAndSilentPeersAllGetThrough) {
    // Nine app processes, each a burst of 24 threads, while another peer
    // holds 200 connections that say nothing: every call is served, in
    // turn, by tolmd's pool of threads.
    auto tolmd = startTolmd({});
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) silent.push_back(rawConnection());
    std::vector<std::string> args;
    if (const char* wrapper = getenv("TOLM_TEST_WRAPPER")) {
        std::istringstream in(wrapper);
        for (std::string w; in >> w;) args.push_back(w);
    }
    args.push_back(::testing::internal::GetArgvs()[0]);
    args.push_back("--gtest_filter=TolmdTest.BurstOfOneAppProcess");
    std::vector<std::string> env = {"TOLM_TEST_BURST=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < 9; ++p) {
        children.push_back(std::make_unique<Child>(args, ChildOptions{nullptr, env, ""}));
    }
    for (const auto& child : children) {
        std::string out;
        const int status = child->wait(&out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "calls failed in an app process (status " << status << "):\n"
            << out << child->err();
    }
    for (int fd : silent) close(fd);
}

}  // namespace
}  // namespace tolmtest

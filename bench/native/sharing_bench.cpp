// What the sharing of binder's transaction buffers does to small calls, as
// an app sees it through the proxy and tolmd:
//
// - reads near the largest size in one thread of an app while another of
//   its threads appends 13 bytes at a time: how many appends fail with
//   EMSGSIZE (their reply found no room in the app's buffer), and how many
//   of those were applied all the same;
// - another app looping replaces of 1,040,100 bytes: how many of this
//   app's small calls fail with EMSGSIZE (their request found no room in
//   tolmd's buffer).
//
// Rows: name, value, unit (tab-separated).
//
//   sharing_bench DIR [SLACK]   (tolmd must be serving zerv.tolm beneath DIR;
//                                the file read is SLACK bytes, 0 by default,
//                                below the largest readable size)

#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <new>
#include <thread>
#include <vector>

#include "IPriviledgedProcService.h"

namespace {

constexpr size_t kLargeReplace = 1040100;
constexpr int kAppends = 3000;
constexpr int kSmallCalls = 5000;

android::sp<android::IPriviledgedProcService> service() {
    auto binder = android::defaultServiceManager()->getService(android::String16("zerv.tolm"));
    if (binder == nullptr) {
        fprintf(stderr, "sharing_bench: zerv.tolm is not registered\n");
        exit(1);
    }
    return android::IPriviledgedProcService::asInterface(binder);
}

// What the other app has done, in memory both processes share.
struct Replaces {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::atomic<int> lastErrno{0};
};

// Loops replaces of kLargeReplace bytes once a byte comes on `go`, until
// killed: the other app.
[[noreturn]] void replacer(const std::string& dir, int go, Replaces* replaces) {
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(1);
    auto proxy = service();
    std::vector<char> bytes(kLargeReplace, 'r');
    const std::string path = dir + "/sharing-replaced";
    for (;;) {
        if (proxy->writeTinyFile(path.c_str(), false, bytes.data(),
                                 static_cast<int32_t>(bytes.size()))) {
            ++replaces->done;
        } else {
            replaces->lastErrno = errno;
            ++replaces->failed;
        }
    }
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: sharing_bench DIR [SLACK]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t slack = argc == 3 ? strtoul(argv[2], nullptr, 10) : 0;
    // The other app is a process of its own, forked before this one talks
    // to the service.
    int go[2];
    if (pipe(go) != 0) return 1;
    void* shared =
        mmap(nullptr, sizeof(Replaces), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    auto* replaces = new (shared) Replaces;
    const pid_t other = fork();
    if (other == 0) {
        close(go[1]);
        replacer(dir, go[0], replaces);
    }
    close(go[0]);
    auto proxy = service();

    // Reads near the largest size beside 13-byte appends, in one app.
    const size_t largest = android::host::maxTransactionSize() - 12;
    if (slack >= largest) return 2;
    const std::string big = dir + "/sharing-big", small = dir + "/sharing-appended";
    {
        // Too large for a write through the service, which must carry a
        // path beside it: written here.
        FILE* file = fopen(big.c_str(), "w");
        const std::vector<char> bytes(largest - slack, 'b');
        if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            fclose(file) != 0) {
            perror("sharing_bench: writing the large file");
            return 1;
        }
    }
    proxy->remove(small.c_str());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<unsigned char> bytes;
        while (!stop.load()) proxy->readTinyFile(big.c_str(), &bytes);
    });
    int acknowledged = 0, refused = 0, otherwise = 0;
    for (int i = 0; i < kAppends; ++i) {
        if (proxy->writeTinyFile(small.c_str(), true, const_cast<char*>("0123456789ab\n"), 13)) {
            ++acknowledged;
        } else if (errno == EMSGSIZE) {
            ++refused;
        } else {
            ++otherwise;
        }
    }
    stop = true;
    reader.join();
    const long applied = sizeOf(small) / 13;
    printf("appends beside reads of %zu bytes\t%d\tcalls\n", largest - slack, kAppends);
    printf("appends refused with EMSGSIZE\t%d\tcalls\n", refused);
    printf("appends failed otherwise\t%d\tcalls\n", otherwise);
    printf("appends applied\t%ld\tcalls\n", applied);
    printf("refused appends applied all the same\t%ld\tcalls\n", applied - acknowledged);

    // Another app's large replaces beside this app's small calls.
    if (write(go[1], "g", 1) != 1) return 1;
    sleep(1);
    int failedSize = 0, failedOther = 0;
    const std::string exists = dir + "/sharing-big";
    for (int i = 0; i < kSmallCalls; ++i) {
        bool answer = false;
        if (proxy->exists(exists.c_str(), &answer)) continue;
        if (errno == EMSGSIZE) {
            ++failedSize;
        } else {
            ++failedOther;
        }
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    printf("small calls beside another app's large replaces\t%d\tcalls\n", kSmallCalls);
    printf("small calls refused with EMSGSIZE\t%d\tcalls\n", failedSize);
    printf("small calls failed otherwise\t%d\tcalls\n", failedOther);
    printf("share refused\t%.1f\t%%\n", 100.0 * failedSize / kSmallCalls);
    printf("large replaces done meanwhile\t%d\tcalls\n", replaces->done.load());
    printf("large replaces failed meanwhile (last errno %d)\t%d\tcalls\n",
           replaces->lastErrno.load(), replaces->failed.load());
    proxy->remove(big.c_str());
    proxy->remove(small.c_str());
    proxy->remove((dir + "/sharing-replaced").c_str());
    return 0;
}

// The stand-in transport's round trip against the physical limit of this
// machine: a bare Unix-socket ping-pong with a process of its own, with the
// same message sizes. The two take turns call by call; figures are medians
// over rounds with the first and third quartiles, and ratios are those of
// the per-round ratios.
//
// Three pairs: a ping to tolmd; a transaction the size of exists() to a
// service that does nothing, in a process of its own (the transport alone);
// and a real exists() to tolmd (transport, proxy and the service's work).
//
// Then how fast this machine copies 900 KiB by where the destination lands
// within a page, and where a block of that size from malloc lands: a copy
// into a destination just past a page boundary can be several times slower,
// so a transport's figures depend on where its buffers are placed.
//
// Rows: name, median, unit, q1, q3 (tab-separated).
//
//   transport_bench DIR        (tolmd must be serving zerv.tolm beneath DIR)

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IPriviledgedProcService.h"

namespace {

constexpr int kRounds = 41;
constexpr int kBatch = 1000;
constexpr size_t kCopySize = 900 * 1024;

bool writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A child that answers each `request` bytes with `reply` bytes.
struct Echo {
    int fd;
    pid_t pid;
    size_t request, reply;

    Echo(size_t req, size_t rep) : request(req), reply(rep) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            std::vector<char> in(request), out(reply);
            while (readAll(sv[1], in.data(), in.size()) &&
                   writeAll(sv[1], out.data(), out.size())) {
            }
            _exit(0);
        }
        close(sv[1]);
        fd = sv[0];
    }
    ~Echo() {
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    void roundTrip() {
        std::vector<char> out(request), in(reply);
        if (!writeAll(fd, out.data(), out.size()) || !readAll(fd, in.data(), in.size())) abort();
    }
};


// The p-quantile, interpolated between the nearest ranks.
double quantile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double pos = p * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

void row(const char* name, const char* what, const std::vector<double>& v, double scale,
         const char* unit) {
    printf("%s.%s\t%.4f\t%s\t%.4f\t%.4f\n", name, what, quantile(v, 0.5) * scale, unit,
           quantile(v, 0.25) * scale, quantile(v, 0.75) * scale);
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

// Nanoseconds per call of each side, per round; the two take turns call by
// call, each call timed on its own.
void compare(const char* name, Echo& bare, const std::function<void()>& transport) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> b, t;
    for (int i = 0; i < 500; ++i) {
        bare.roundTrip();
        transport();
    }
    for (int r = 0; r < kRounds; ++r) {
        Clock::duration inBare{}, inTransport{};
        for (int i = 0; i < kBatch; ++i) {
            for (int j = 0; j < 2; ++j) {
                const bool bareTurn = (j == 0) == (i % 2 == 0);
                const auto start = Clock::now();
                if (bareTurn) {
                    bare.roundTrip();
                    inBare += Clock::now() - start;
                } else {
                    transport();
                    inTransport += Clock::now() - start;
                }
            }
        }
        b.push_back(std::chrono::duration<double, std::nano>(inBare).count() / kBatch);
        t.push_back(std::chrono::duration<double, std::nano>(inTransport).count() / kBatch);
    }
    char full[64];
    snprintf(full, sizeof full, "transport.%s", name);
    row(full, "stand_in", t, 1e-3, "us/call");
    row(full, "bare_socket", b, 1e-3, "us/call");
    row(full, "ratio", ratios(t, b), 1, "x");
    fflush(stdout);
}

// 900 KiB copied into a destination `offset` bytes into a page, by `how`,
// against the same into a page-aligned one: memcpy from a page-aligned
// source (the library's own copies), and pread from a file in the page
// cache (the kernel's copy, as a receive or the service's read does).
void copies(const char* how, const std::function<void(char*)>& copy) {
    constexpr size_t kPage = 4096;
    constexpr int kCopies = 100;
    const size_t offsets[] = {0, 16, 64, 2048};
    constexpr size_t kCount = sizeof offsets / sizeof offsets[0];
    auto* dst = static_cast<char*>(aligned_alloc(kPage, kCopySize + kPage));
    if (dst == nullptr) abort();
    memset(dst, 2, kCopySize + kPage);
    std::vector<double> t[kCount];
    for (int r = 0; r < kRounds; ++r) {
        for (size_t j = 0; j < kCount; ++j) {
            const size_t k = r % 2 == 0 ? j : kCount - 1 - j;
            char* to = dst + offsets[k];
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kCopies; ++i) {
                copy(to);
                asm volatile("" : : "r"(to) : "memory");
            }
            t[k].push_back(std::chrono::duration<double, std::micro>(
                               std::chrono::steady_clock::now() - start)
                               .count() /
                           kCopies);
        }
    }
    char name[48];
    snprintf(name, sizeof name, "copy.900KiB.%s", how);
    for (size_t k = 0; k < kCount; ++k) {
        char what[32];
        snprintf(what, sizeof what, "dst_page_offset_%zu", offsets[k]);
        row(name, what, t[k], 1, "us/copy");
    }
    for (size_t k = 1; k < kCount; ++k) {
        char what[40];
        snprintf(what, sizeof what, "dst_page_offset_%zu.ratio", offsets[k]);
        row(name, what, ratios(t[k], t[0]), 1, "x");
    }
    free(dst);
    fflush(stdout);
}

// Where malloc puts a block of 900 KiB in a process that has not yet freed
// one (glibc: a fresh mapping, the block just past its header); once one is
// freed, glibc raises its mapping threshold and later blocks come from a heap.
std::vector<double> mallocLanding() {
    constexpr size_t kPage = 4096;
    std::vector<double> landing;
    std::vector<void*> held;
    for (int i = 0; i < 9; ++i) {
        held.push_back(malloc(kCopySize));
        landing.push_back(static_cast<double>(reinterpret_cast<uintptr_t>(held.back()) % kPage));
    }
    for (void* p : held) free(p);
    return landing;
}

void copies(const char* dir) {
    constexpr size_t kPage = 4096;
    auto* src = static_cast<char*>(aligned_alloc(kPage, kCopySize));
    if (src == nullptr) abort();
    memset(src, 1, kCopySize);
    copies("memcpy", [&](char* to) { memcpy(to, src, kCopySize); });
    free(src);
    const std::string file = std::string(dir) + "/read-900";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        copies("pread", [&](char* to) {
            if (pread(fd, to, kCopySize, 0) != static_cast<ssize_t>(kCopySize)) abort();
        });
        close(fd);
    }
    fflush(stdout);
}

}  // namespace

// Answers every transaction with an exists()-sized reply, doing nothing.
class Noop : public android::BBinder {
    android::status_t onTransact(uint32_t, const android::Parcel&, android::Parcel* reply,
                                 uint32_t) override {
        reply->writeBool(true);
        reply->writeInt32(0);
        reply->writeBool(true);
        return android::NO_ERROR;
    }
};

int main(int argc, char** argv) {
    const std::vector<double> landing = mallocLanding();
    // The no-op service's process, forked before this one starts threads.
    const pid_t noop = fork();
    if (noop == 0) {
        android::defaultServiceManager()->addService(android::String16("bench.noop"), new Noop);
        pause();
        _exit(0);
    }
    if (argc != 2) {
        fprintf(stderr, "usage: transport_bench DIR\n");
        return 2;
    }
    const char* dir = argv[1];
    auto binder = android::defaultServiceManager()->getService(android::String16("zerv.tolm"));
    if (binder == nullptr) {
        fprintf(stderr, "transport_bench: zerv.tolm is not registered\n");
        return 1;
    }
    auto proxy = android::IPriviledgedProcService::asInterface(binder);
    android::sp<android::IBinder> noopBinder;
    for (int i = 0; i < 200 && noopBinder == nullptr; ++i) {
        noopBinder = android::defaultServiceManager()->getService(android::String16("bench.noop"));
        if (noopBinder == nullptr) usleep(10000);
    }
    if (noopBinder == nullptr) abort();
    // A ping is a bare 16-byte header each way.
    Echo pingSized(16, 16);
    compare("ping", pingSized, [&] {
        if (binder->pingBinder() != android::NO_ERROR) abort();
    });
    // exists(DIR): the interface token, the path and the answer.
    android::Parcel probe;
    probe.writeInterfaceToken(android::IPriviledgedProcService::descriptor);
    probe.writeCString(dir);
    Echo existsSized(16 + probe.dataSize(), 16 + 12);
    compare("transaction", existsSized, [&] {
        android::Parcel reply;
        if (noopBinder->transact(android::IBinder::FIRST_CALL_TRANSACTION, probe, &reply) !=
            android::NO_ERROR) {
            abort();
        }
    });
    compare("exists", existsSized, [&] {
        bool answer = false;
        if (!proxy->exists(dir, &answer)) abort();
    });
    kill(noop, SIGTERM);
    waitpid(noop, nullptr, 0);
    copies(dir);
    row("copy.900KiB", "malloc_page_offset", landing, 1, "B");
    return 0;
}

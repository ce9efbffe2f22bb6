// The stand-in transport's round trip against the physical limit of this
// machine: a bare Unix-socket ping-pong with a process of its own, with the
// same message sizes. Rounds interleave the two; figures are medians.
//
// Three pairs: a ping to tolmd; a transaction the size of exists() to a
// service that does nothing, in a process of its own (the transport alone);
// and a real exists() to tolmd (transport, proxy and the service's work).
//
//   transport_bench DIR        (tolmd must be serving zerv.tolm beneath DIR)

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "IPriviledgedProcService.h"

namespace {

constexpr int kRounds = 15;
constexpr int kBatch = 5000;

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

template <typename F>
double nsPerCall(F f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           kBatch;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void compare(const char* name, Echo& bare, const std::function<void()>& transport) {
    std::vector<double> b, t, ratio;
    for (int i = 0; i < 500; ++i) {
        bare.roundTrip();
        transport();
    }
    for (int r = 0; r < kRounds; ++r) {
        b.push_back(nsPerCall([&] { bare.roundTrip(); }));
        t.push_back(nsPerCall(transport));
        ratio.push_back(t.back() / b.back());
    }
    printf("transport.%s.stand_in\t%.3f\tus/call\n", name, median(t) / 1000);
    printf("transport.%s.bare_socket\t%.3f\tus/call\n", name, median(b) / 1000);
    printf("transport.%s.ratio\t%.3f\tx\n", name, median(ratio));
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
    return 0;
}

// tolmd's own work per call, without the transport: requests handed to its
// stub in this process (as the transport hands them on), for an exists(), a
// read of 64 KiB and a listing of 10,000 names. Each figure is the median
// over rounds of the time per call within a round, with the first and third
// quartiles; the CPU time is this process's, per call.
//
// Rows: name, median, unit, q1, q3 (tab-separated).
//
//   tolmd_cost [DIR]      (a scratch folder, made and filled if missing)

#include <binder/Parcel.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "RootedFs.h"
#include "TolmService.h"

namespace {

constexpr int kRounds = 21;

double now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void prepare(const std::string& root) {
    mkdir(root.c_str(), 0755);
    close(open((root + "/exists").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string read64 = root + "/read-64";
    const int fd = open(read64.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::vector<char> bytes(64 * 1024, 'x');
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(fd);
    const std::string list = root + "/list-10000";
    if (mkdir(list.c_str(), 0755) == 0) {
        for (int i = 1; i <= 10000; ++i) {
            char name[32];
            snprintf(name, sizeof name, "/n%06d.dat", i);
            close(open((list + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
}

void quartiles(std::vector<double> v, double* q1, double* median, double* q3) {
    std::sort(v.begin(), v.end());
    *q1 = v[v.size() / 4];
    *median = v[v.size() / 2];
    *q3 = v[v.size() * 3 / 4];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : "/tmp/tolm-cost";
    prepare(root);
    std::string error;
    std::unique_ptr<tolm::RootedFs> fs = tolm::RootedFs::open(root, &error);
    if (!fs) {
        fprintf(stderr, "tolmd_cost: %s\n", error.c_str());
        return 1;
    }
    const android::sp<tolm::TolmService> service =
        new tolm::TolmService(std::move(fs), {geteuid()});
    using Bn = android::BnPriviledgedProcService;
    const struct {
        const char* name;
        uint32_t code;
        std::string path;
        int batch;
    } calls[] = {
        {"tolmd exists", Bn::EXISTS, root + "/exists", 20000},
        {"tolmd read 64 KiB", Bn::READ_TINY_FILE, root + "/read-64", 2000},
        {"tolmd list 10000", Bn::LS_DIR, root + "/list-10000", 100},
    };
    for (const auto& call : calls) {
        std::vector<double> wall, cpu;
        for (int round = 0; round < kRounds; ++round) {
            const double w0 = now(CLOCK_MONOTONIC), c0 = now(CLOCK_PROCESS_CPUTIME_ID);
            for (int i = 0; i < call.batch; ++i) {
                android::Parcel data, reply;
                data.writeInterfaceToken(android::IPriviledgedProcService::descriptor);
                data.writeCString(call.path.c_str());
                bool ok = false;
                if (service->dispatch(call.code, data, &reply) != android::NO_ERROR ||
                    reply.readBool(&ok) != android::NO_ERROR || !ok) {
                    fprintf(stderr, "tolmd_cost: %s failed\n", call.name);
                    return 1;
                }
            }
            wall.push_back((now(CLOCK_MONOTONIC) - w0) / call.batch);
            cpu.push_back((now(CLOCK_PROCESS_CPUTIME_ID) - c0) / call.batch);
        }
        double q1, median, q3;
        quartiles(wall, &q1, &median, &q3);
        printf("%s\t%.2f\tus\t%.2f\t%.2f\n", call.name, median, q1, q3);
        quartiles(cpu, &q1, &median, &q3);
        printf("%s cpu\t%.2f\tus\t%.2f\t%.2f\n", call.name, median, q1, q3);
    }
    return 0;
}

// tolmd: the stand-in privileged file service. Registers "zerv.tolm" and
// serves the file operations beneath one root directory to the peers whose
// uid it allows.
//
//   tolmd [--root DIR] [--allow-uid UID]...
//
// --root defaults to "/", --allow-uid to tolmd's own uid. Stops cleanly on
// SIGTERM or SIGINT, withdrawing its registration.

#include <android/log.h>
#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <tolm/BnPriviledgedProcService.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include "RootedFs.h"

namespace {

constexpr const char* kTag = "tolmd";
constexpr const char* kServiceName = "zerv.tolm";

// What a reply spends besides the payload: result, errno and one length.
constexpr size_t kReplyOverhead = 12;

class TolmService : public android::BnPriviledgedProcService {
public:
    TolmService(std::unique_ptr<tolm::RootedFs> fs, std::set<uid_t> allowed)
        : mFs(std::move(fs)), mAllowed(std::move(allowed)) {}

    bool onConnect(uid_t uid, pid_t pid) override {
        if (mAllowed.count(uid) != 0) return true;
        __android_log_print(ANDROID_LOG_WARN, kTag, "refused peer uid %u pid %d",
                            static_cast<unsigned>(uid), static_cast<int>(pid));
        return false;
    }

    bool exists(const char* path, bool* rst) override { return mFs->exists(path, rst); }
    bool isFile(const char* path, bool* rst) override { return mFs->isFile(path, rst); }
    bool isDir(const char* path, bool* rst) override { return mFs->isDir(path, rst); }
    bool remove(const char* path) override { return mFs->remove(path); }
    bool mkdir(const char* path) override { return mFs->mkdir(path); }
    bool move(const char* oldPath, const char* newPath) override {
        return mFs->move(oldPath, newPath);
    }
    bool lsDir(const char* path, std::vector<std::vector<char>>* list) override {
        return mFs->lsDir(path, list, android::host::maxTransactionSize());
    }
    bool readTinyFile(const char* path, std::vector<unsigned char>* data) override {
        return mFs->readTinyFile(path, data, android::host::maxTransactionSize() - kReplyOverhead);
    }
    bool writeTinyFile(const char* path, bool flag, char* data, int32_t size) override {
        if (size < 0) {
            errno = EINVAL;
            return false;
        }
        return mFs->writeTinyFile(path, flag, data, static_cast<size_t>(size));
    }

private:
    const std::unique_ptr<tolm::RootedFs> mFs;
    const std::set<uid_t> mAllowed;
};

[[noreturn]] void usage(const char* why) {
    fprintf(stderr, "tolmd: %s\nusage: tolmd [--root DIR] [--allow-uid UID]...\n", why);
    exit(2);
}

uid_t parseUid(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value >= static_cast<unsigned long>(-1) ||
        static_cast<uid_t>(value) != value) {
        usage("--allow-uid takes a numeric uid");
    }
    return static_cast<uid_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = "/";
    std::set<uid_t> allowed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--allow-uid" && i + 1 < argc) {
            allowed.insert(parseUid(argv[++i]));
        } else if (arg == "--help" || arg == "-h") {
            usage("serves zerv.tolm");
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    if (allowed.empty()) allowed.insert(geteuid());

    // Signals are taken by sigwait() below, never by a serving thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<tolm::RootedFs> fs = tolm::RootedFs::open(root, &error);
    if (!fs) {
        fprintf(stderr, "tolmd: cannot serve %s\n", error.c_str());
        return 1;
    }
    const std::string served = fs->root();
    const android::String16 name(kServiceName);
    const android::status_t status = android::defaultServiceManager()->addService(
        name, new TolmService(std::move(fs), std::move(allowed)));
    if (status != android::NO_ERROR) {
        fprintf(stderr, "tolmd: cannot register %s (status %d)\n", kServiceName, status);
        return 1;
    }
    printf("tolmd: serving %s beneath %s\n", kServiceName, served.c_str());
    fflush(stdout);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    android::host::removeService(name);
    printf("tolmd: stopped by signal %d\n", sig);
    return 0;
}

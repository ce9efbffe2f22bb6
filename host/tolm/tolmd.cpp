// tolmd: the stand-in privileged file service. Registers "zerv.tolm" and
// serves the file operations beneath one root directory to the peers whose
// uid it allows.
//
//   tolmd [--root DIR] [--allow-uid UID]... [--confine auto|kernel|walk]
//         [--threads N] [--unprotected-hardlinks]
//
// --root defaults to "/", --allow-uid to tolmd's own uid. --confine picks
// how paths are kept beneath the root (see RootedFs); auto uses openat2()
// where the kernel has it. --threads sets how many calls are served at once
// (16 by default, as binder's pool; the rest wait). Removes the temporary
// files that replaces interrupted by a crash left behind. Stops cleanly on
// SIGTERM or SIGINT, withdrawing its registration.
//
// As root it refuses to serve while the kernel lets users link files they
// do not own (fs.protected_hardlinks is 0): any user allowed here could
// then link any file of the file system, /etc/shadow say, into the root
// and read or write it through tolmd. --unprotected-hardlinks serves all
// the same (for tests that make such a system).

#include <android/log.h>
#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "RootedFs.h"
#include "TolmService.h"

namespace {

constexpr const char* kServiceName = "zerv.tolm";
constexpr const char* kTag = "tolmd";

[[noreturn]] void usage(const char* why) {
    fprintf(
        stderr,
        "tolmd: %s\nusage: tolmd [--root DIR] [--allow-uid UID]... [--confine auto|kernel|walk] "
        "[--threads N] [--unprotected-hardlinks]\n",
        why);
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

struct Options {
    std::string root = "/";
    std::set<uid_t> allowed;
    tolm::RootedFs::Confinement confinement = tolm::RootedFs::Confinement::kAuto;
    bool unprotectedHardlinks = false;
};

tolm::RootedFs::Confinement parseConfinement(const std::string& how) {
    if (how == "kernel") return tolm::RootedFs::Confinement::kKernel;
    if (how == "walk") return tolm::RootedFs::Confinement::kWalk;
    if (how != "auto") usage("--confine takes auto, kernel or walk");
    return tolm::RootedFs::Confinement::kAuto;
}

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--root" && hasValue) {
            options.root = argv[++i];
        } else if (arg == "--allow-uid" && hasValue) {
            options.allowed.insert(parseUid(argv[++i]));
        } else if (arg == "--confine" && hasValue) {
            options.confinement = parseConfinement(argv[++i]);
        } else if (arg == "--threads" && hasValue) {
            char* end = nullptr;
            const long n = strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 1024) usage("--threads takes 1 to 1024");
            android::host::setThreadPoolMaxThreadCount(static_cast<size_t>(n));
        } else if (arg == "--unprotected-hardlinks") {
            options.unprotectedHardlinks = true;
        } else if (arg == "--help" || arg == "-h") {
            usage("serves zerv.tolm");
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    if (options.allowed.empty()) options.allowed.insert(geteuid());
    return options;
}

// The stop signals, blocked in every thread: sigwait() takes them.
sigset_t blockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit, a write fails with EFBIG instead of killing us.
    signal(SIGXFSZ, SIG_IGN);
    return stop;
}

// The named temporary files of replaces in flight are recorded beside the
// registration, so that those a crash leaves behind are found again here
// without searching the served tree.
void removeLeftoverTemporaries(tolm::RootedFs* fs) {
    const std::string registry = android::host::serviceRegistryDir();
    if (registry.empty()) return;  // registering fails and says why
    std::string error;
    const int removed =
        fs->keepTemporaryRecords(registry + "/" + kServiceName + ".temporaries", &error);
    if (removed < 0) {
        fprintf(stderr, "tolmd: keeping no records of temporary files: %s\n", error.c_str());
    } else if (removed > 0) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "removed %d leftover temporary files", removed);
    }
}

// Whether the kernel keeps users from linking files they cannot write
// (fs.protected_hardlinks); a reason in *why when it does not or cannot
// tell.
bool hardlinksProtected(std::string* why) {
    constexpr const char* kSysctl = "/proc/sys/fs/protected_hardlinks";
    FILE* file = fopen(kSysctl, "re");
    int value = -1;
    if (file != nullptr) {
        if (fscanf(file, "%d", &value) != 1) value = -1;
        fclose(file);
    }
    if (value > 0) return true;
    *why = value == 0 ? "fs.protected_hardlinks is 0"
                      : std::string("cannot read fs.protected_hardlinks (") + kSysctl + ")";
    return false;
}

}  // namespace

// Every connection holds a descriptor, an app's idle ones included: take
// as many as the system lets this process have.
void raiseDescriptorLimit() {
    rlimit fds{};
    if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
        fds.rlim_cur = fds.rlim_max;
        setrlimit(RLIMIT_NOFILE, &fds);
    }
}

int main(int argc, char** argv) {
    Options options = parseArguments(argc, argv);
    sigset_t stop = blockStopSignals();
    raiseDescriptorLimit();

    std::string error;
    if (geteuid() == 0 && !options.unprotectedHardlinks && !hardlinksProtected(&error)) {
        fprintf(stderr,
                "tolmd: refusing to serve as root: %s, so any user allowed here could link any "
                "file of the file system into the served folder and have tolmd read or write it; "
                "set it to 1 (sysctl fs.protected_hardlinks=1), or pass --unprotected-hardlinks\n",
                error.c_str());
        return 1;
    }
    std::unique_ptr<tolm::RootedFs> fs =
        tolm::RootedFs::open(options.root, &error, options.confinement);
    if (!fs) {
        fprintf(stderr, "tolmd: cannot serve %s\n", error.c_str());
        return 1;
    }
    removeLeftoverTemporaries(fs.get());
    const std::string served = fs->root();
    const bool walk = fs->confinement() == tolm::RootedFs::Confinement::kWalk;
    const android::String16 name(kServiceName);
    const android::status_t status = android::defaultServiceManager()->addService(
        name, new tolm::TolmService(std::move(fs), std::move(options.allowed)));
    if (status != android::NO_ERROR) {
        fprintf(stderr, "tolmd: cannot register %s (status %d)\n", kServiceName, status);
        return 1;
    }
    printf("tolmd: serving %s beneath %s (%s confinement)\n", kServiceName, served.c_str(),
           walk ? "walking" : "kernel");
    fflush(stdout);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    android::host::removeService(name);
    printf("tolmd: stopped by signal %d\n", sig);
    return 0;
}

// The stand-in service manager: a registry directory with one listening
// socket per service name, and the table of this process's registrations.
// Serving them is Server.cpp's job.

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <utils/String8.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Arena.h"
#include "BpBinder.h"
#include "Limits.h"
#include "Registry.h"
#include "Server.h"
#include "Wire.h"

namespace android {

namespace {

using server::Registration;

constexpr const char* kTag = "hostbinder";

bool validName(const std::string& name) {
    return !name.empty() && name.size() <= regdir::kMaxNameLength && name[0] != '.' &&
           name.find('/') == std::string::npos;
}

// Process-wide table of registrations. Never destroyed: serving threads may
// still be running while the process exits.
struct Registrations {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Registration>> byName;
};

Registrations& registrations() {
    static Registrations* const sRegistrations = new Registrations;
    return *sRegistrations;
}

uint64_t newInstanceId() {
    uint64_t id = 0;
    while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) || id == 0) {
    }
    return id;
}

// Stops serving `reg`. Its name must already be out of the table of registrations.
void shutdownRegistration(const std::shared_ptr<Registration>& reg) {
    server::stop(reg);
    reg->dir->unlinkIf(reg->name, reg->inode);
}

class HostServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16& name) const override { return checkService(name); }

    sp<IBinder> checkService(const String16& name) const override {
        const std::string n(String8(name).string());
        if (!validName(n)) return nullptr;
        const int saved = errno;
        sp<IBinder> found;
        for (const std::string& path : regdir::clientRegistries()) {
            std::string why;
            if (auto dir = regdir::openForClient(path, &why)) {
                uint64_t id = 0;
                uint32_t threads = 0;
                android::base::unique_fd fd = wire::connectService(*dir, n, &id, &threads, &why);
                if (fd.ok()) {
                    found = new BpBinder(std::move(dir), n, id, threads, std::move(fd));
                    break;
                }
            }
            // An untrusted registry or answer counts as "not registered";
            // the caller retries, and the reason is told once.
            if (!why.empty()) regdir::complainOnce(ANDROID_LOG_ERROR, why);
        }
        errno = saved;
        return found;
    }

    status_t addService(const String16& name, const sp<IBinder>& service,
                        bool /*allowIsolated*/) override {
        const std::string n(String8(name).string());
        BBinder* local = service != nullptr ? service->localBinder() : nullptr;
        if (!validName(n) || local == nullptr) return BAD_VALUE;
        std::string why;
        std::shared_ptr<regdir::Dir> dir = regdir::openForService(&why);
        if (dir == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", why.c_str());
            return PERMISSION_DENIED;
        }

        auto reg = std::make_shared<Registration>();
        reg->binder = local;
        reg->instanceId = newInstanceId();
        reg->dir = std::move(dir);
        reg->name = n;
        reg->listenFd = reg->dir->listen(n, &reg->inode);
        if (!reg->listenFd.ok()) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot listen at %s/%s: %s",
                                reg->dir->path().c_str(), n.c_str(), strerror(errno));
            return UNKNOWN_ERROR;
        }
        // Accepted until none is left, whenever it is readable.
        fcntl(reg->listenFd.get(), F_SETFL, fcntl(reg->listenFd.get(), F_GETFL) | O_NONBLOCK);

        std::shared_ptr<Registration> previous;
        {
            std::lock_guard<std::mutex> lock(registrations().lock);
            auto& slot = registrations().byName[n];
            previous = std::move(slot);
            slot = reg;
            // Served from under the table's lock so that a concurrent
            // removeService() always finds it being served.
            server::start(reg);
        }
        if (previous) shutdownRegistration(previous);
        return NO_ERROR;
    }
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    static const sp<IServiceManager>* const sManager =
        new sp<IServiceManager>(new HostServiceManager);
    return *sManager;
}

namespace host {

size_t maxTransactionSize() { return limits::maxTransaction(); }

size_t transactionBufferSize() { return limits::bufferSize(); }

size_t transactionBufferInUse() { return arena::inUse(); }

void setThreadPoolMaxThreadCount(size_t threads) { server::setThreads(threads); }

std::string serviceRegistryDir() {
    std::string why;
    const std::shared_ptr<regdir::Dir> dir = regdir::openForService(&why);
    return dir != nullptr ? dir->path() : std::string();
}

status_t removeService(const String16& name) {
    const std::string n(String8(name).string());
    std::shared_ptr<Registration> reg;
    {
        std::lock_guard<std::mutex> lock(registrations().lock);
        auto it = registrations().byName.find(n);
        if (it == registrations().byName.end()) return NAME_NOT_FOUND;
        reg = std::move(it->second);
        registrations().byName.erase(it);
    }
    shutdownRegistration(reg);
    return NO_ERROR;
}

}  // namespace host
}  // namespace android

// The stand-in service manager: a registry directory with one listening
// socket per service name, and the threads that serve registered binders.

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/String8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "BpBinder.h"
#include "Registry.h"
#include "Wire.h"

namespace android {

namespace {

constexpr const char* kTag = "hostbinder";
constexpr size_t kDefaultMaxTransaction = 1024 * 1024 - 8 * 1024;
constexpr size_t kMaxConnectionsPerService = 128;
// Peers that the service refused and that still hold a connection open.
constexpr size_t kMaxRefusedConnectionsPerService = 16;

bool validName(const std::string& name) {
    return !name.empty() && name.size() <= regdir::kMaxNameLength && name[0] != '.' &&
           name.find('/') == std::string::npos;
}

// One service registered by this process.
struct Registration {
    sp<BBinder> binder;
    uint64_t instanceId = 0;
    std::shared_ptr<regdir::Dir> dir;
    std::string name;
    int listenFd = -1;
    ino_t inode = 0;
    std::thread acceptor;

    std::mutex lock;     // guards the ones below
    std::set<int> open;  // connections being served
    size_t refused = 0;  // of which this many are of refused peers
    bool stopped = false;
};

// Process-wide table of registrations. Never destroyed: serving threads may
// still be running while the process exits.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Registration>> byName;
};

Registry& registry() {
    static Registry* const sRegistry = new Registry;
    return *sRegistry;
}

uint64_t newInstanceId() {
    uint64_t id = 0;
    while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) || id == 0) {
    }
    return id;
}

// Reads and drops `length` bytes.
bool discard(int fd, size_t length) {
    char sink[16 * 1024];
    while (length != 0) {
        const size_t chunk = std::min(length, sizeof sink);
        if (!wire::readFully(fd, sink, chunk)) return false;
        length -= chunk;
    }
    return true;
}

// Whether a refused peer may keep its connection: a few may, so that they
// learn of the refusal from their calls; more are cut at once.
bool holdRefused(Registration& reg) {
    std::lock_guard<std::mutex> lock(reg.lock);
    if (reg.refused >= kMaxRefusedConnectionsPerService) return false;
    ++reg.refused;
    return true;
}

void serveConnection(std::shared_ptr<Registration> reg, int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool admitted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                          reg->binder->onConnect(peer.uid, peer.pid);
    // As on the device, a peer that the service does not serve still reaches
    // it: pings are answered, and every transaction fails with
    // PERMISSION_DENIED without reaching the service object.
    const bool held = admitted || holdRefused(*reg);
    if (held && wire::sendFrame(fd, wire::kHello, 0, &reg->instanceId, sizeof reg->instanceId)) {
        const size_t maxSize = host::maxTransactionSize();
        std::vector<uint8_t> payload;
        for (;;) {
            wire::Header header{};
            if (!wire::readFully(fd, &header, sizeof header)) break;
            // A frame that is not ours ends the connection.
            if (header.magic != wire::kMagic ||
                (header.kind != wire::kPing && header.kind != wire::kTransact)) {
                break;
            }
            // One larger than any transaction may be is read past, never
            // stored, and refused.
            if (header.length > maxSize) {
                if (!discard(fd, header.length) ||
                    !wire::sendFrame(fd, wire::kReply, FAILED_TRANSACTION, nullptr, 0)) {
                    break;
                }
                continue;
            }
            payload.resize(header.length);
            if (!wire::readFully(fd, payload.data(), payload.size())) break;

            status_t status;
            Parcel reply;
            if (header.kind == wire::kPing) {
                status = reg->binder->pingBinder();
            } else if (!admitted) {
                status = PERMISSION_DENIED;
            } else {
                Parcel data;
                data.setData(payload.data(), payload.size());
                status = reg->binder->transact(static_cast<uint32_t>(header.code), data, &reply);
                if (reply.dataSize() > maxSize) {
                    status = FAILED_TRANSACTION;
                    reply.freeData();
                }
            }
            if (!wire::sendFrame(fd, wire::kReply, status, reply)) break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(reg->lock);
        reg->open.erase(fd);
        if (held && !admitted) --reg->refused;
    }
    close(fd);
}

void acceptLoop(std::shared_ptr<Registration> reg) {
    for (;;) {
        const int fd = accept4(reg->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(reg->lock);
        if (reg->stopped) {
            if (fd >= 0) close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                usleep(10 * 1000);
            }
            continue;
        }
        if (reg->open.size() >= kMaxConnectionsPerService) {
            close(fd);
            continue;
        }
        reg->open.insert(fd);
        wire::sizeBuffers(fd);
        std::thread(serveConnection, reg, fd).detach();
    }
}

// Stops serving `reg`. Its name must already be out of the registry.
void shutdownRegistration(const std::shared_ptr<Registration>& reg) {
    {
        std::lock_guard<std::mutex> lock(reg->lock);
        reg->stopped = true;
        shutdown(reg->listenFd, SHUT_RDWR);  // wakes accept()
        for (int fd : reg->open) shutdown(fd, SHUT_RDWR);
    }
    reg->acceptor.join();
    reg->dir->unlinkIf(reg->name, reg->inode);
    close(reg->listenFd);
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
                const int fd = wire::connectService(*dir, n, &id, &why);
                if (fd >= 0) {
                    found = new BpBinder(std::move(dir), n, id, fd);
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
        if (reg->listenFd < 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot listen at %s/%s: %s",
                                reg->dir->path().c_str(), n.c_str(), strerror(errno));
            return UNKNOWN_ERROR;
        }

        std::shared_ptr<Registration> previous;
        {
            std::lock_guard<std::mutex> lock(registry().lock);
            auto& slot = registry().byName[n];
            previous = std::move(slot);
            slot = reg;
            // Started under the registry lock so that a concurrent
            // removeService() always finds a joinable acceptor.
            reg->acceptor = std::thread(acceptLoop, reg);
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

size_t maxTransactionSize() {
    static const size_t sMax = [] {
        const char* text = getenv("TOLM_BINDER_MAX_TXN");
        if (text == nullptr || *text == '\0') return kDefaultMaxTransaction;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = strtoull(text, &end, 10);
        // Between a bare header's worth and 256 MiB; anything else is a typo.
        if (errno != 0 || *end != '\0' || value < 64 || value > (256ull << 20)) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "ignoring TOLM_BINDER_MAX_TXN=%s (64 to 268435456)", text);
            return kDefaultMaxTransaction;
        }
        return static_cast<size_t>(value);
    }();
    return sMax;
}

std::string serviceRegistryDir() {
    std::string why;
    const std::shared_ptr<regdir::Dir> dir = regdir::openForService(&why);
    return dir != nullptr ? dir->path() : std::string();
}

status_t removeService(const String16& name) {
    const std::string n(String8(name).string());
    std::shared_ptr<Registration> reg;
    {
        std::lock_guard<std::mutex> lock(registry().lock);
        auto it = registry().byName.find(n);
        if (it == registry().byName.end()) return NAME_NOT_FOUND;
        reg = std::move(it->second);
        registry().byName.erase(it);
    }
    shutdownRegistration(reg);
    return NO_ERROR;
}

}  // namespace host
}  // namespace android

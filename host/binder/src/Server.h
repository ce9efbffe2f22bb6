// The serving side of this process's registrations: a pool of threads
// waiting in one epoll set for new connections and requests (Server.cpp).
#pragma once

#include <android-base/unique_fd.h>
#include <binder/Binder.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace android {

namespace regdir {
class Dir;
}

namespace server {

// One service registered by this process.
struct Registration {
    sp<BBinder> binder;
    uint64_t instanceId = 0;
    std::shared_ptr<regdir::Dir> dir;
    std::string name;
    // Its number is given up only with the last holder of the registration,
    // never while a serving thread may still accept on it.
    android::base::unique_fd listenFd;
    ino_t inode = 0;
    uint64_t id = 0;  // its key in the server's tables
    std::atomic<bool> stopped{false};
};

// Starts serving `reg` (and the pool, the first time).
void start(const std::shared_ptr<Registration>& reg);
// Stops accepting for `reg` and cuts its connections.
void stop(const std::shared_ptr<Registration>& reg);
// Threads of the pool; takes effect before the first start().
void setThreads(size_t threads);

}  // namespace server
}  // namespace android

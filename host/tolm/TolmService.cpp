#include "TolmService.h"

#include <android/log.h>
#include <binder/HostBinder.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

namespace tolm {

namespace {

constexpr const char* kTag = "tolmd";

// What a listing or a file may take at most: a reply can never carry more,
// so nothing larger is ever read. Whether the reply built from it fits is
// the stub's to tell.
size_t maxTransaction() { return android::host::maxTransactionSize(); }

// A refused uid is logged at most once in this interval, however often it
// connects: the next line says how many were refused in between.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
// Uids remembered at most; past it, the oldest entries are forgotten.
constexpr size_t kRememberedUids = 1024;

void logRefusal(uid_t uid, pid_t pid) {
    using Clock = std::chrono::steady_clock;
    struct Said {
        Clock::time_point at;
        unsigned unsaid = 0;
    };
    static std::mutex sLock;
    static auto* const sSaid = new std::map<uid_t, Said>;
    const Clock::time_point now = Clock::now();
    unsigned unsaid;
    {
        std::lock_guard<std::mutex> lock(sLock);
        auto it = sSaid->find(uid);
        if (it != sSaid->end() && now - it->second.at < kRefusalLogInterval) {
            ++it->second.unsaid;
            return;
        }
        if (it == sSaid->end()) {
            if (sSaid->size() >= kRememberedUids) {
                auto oldest = sSaid->begin();
                for (auto i = sSaid->begin(); i != sSaid->end(); ++i) {
                    if (i->second.at < oldest->second.at) oldest = i;
                }
                sSaid->erase(oldest);
            }
            it = sSaid->emplace(uid, Said{}).first;
        }
        unsaid = it->second.unsaid;
        it->second = {now, 0};
    }
    if (unsaid == 0) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "refused peer uid %u pid %d",
                            static_cast<unsigned>(uid), static_cast<int>(pid));
    } else {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "refused peer uid %u pid %d (and %u more of it since the last line)",
                            static_cast<unsigned>(uid), static_cast<int>(pid), unsaid);
    }
}

}  // namespace

TolmService::TolmService(std::unique_ptr<RootedFs> fs, std::set<uid_t> allowed)
    : mFs(std::move(fs)), mAllowed(std::move(allowed)) {}

bool TolmService::onConnect(uid_t uid, pid_t pid) {
    if (mAllowed.count(uid) != 0) return true;
    logRefusal(uid, pid);
    return false;
}

bool TolmService::exists(const char* path, bool* rst) { return mFs->exists(path, rst); }
bool TolmService::isFile(const char* path, bool* rst) { return mFs->isFile(path, rst); }
bool TolmService::isDir(const char* path, bool* rst) { return mFs->isDir(path, rst); }
bool TolmService::remove(const char* path) { return mFs->remove(path); }
bool TolmService::mkdir(const char* path) { return mFs->mkdir(path); }

bool TolmService::move(const char* oldPath, const char* newPath) {
    return mFs->move(oldPath, newPath);
}

bool TolmService::lsDir(const char* path, std::vector<std::vector<char>>* list) {
    return mFs->lsDir(path, list, maxTransaction());
}

bool TolmService::lsDirInto(const char* path, NameSink* sink) {
    return mFs->lsDirInto(path, maxTransaction(), sink);
}

bool TolmService::readTinyFile(const char* path, std::vector<unsigned char>* data) {
    return mFs->readTinyFile(path, data, maxTransaction());
}

bool TolmService::readTinyFileInto(const char* path, FileSink* sink) {
    return mFs->readTinyFileInto(path, maxTransaction(), sink);
}

bool TolmService::writeTinyFile(const char* path, bool flag, char* data, int32_t size) {
    if (size < 0) {
        errno = EINVAL;
        return false;
    }
    return mFs->writeTinyFile(path, flag, data, static_cast<size_t>(size));
}

}  // namespace tolm

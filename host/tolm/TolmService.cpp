#include "TolmService.h"

#include <android/log.h>
#include <binder/HostBinder.h>

#include <cerrno>

namespace tolm {

namespace {

constexpr const char* kTag = "tolmd";

// What a listing or a file may take at most: a reply can never carry more,
// so nothing larger is ever read. Whether the reply built from it fits is
// the stub's to tell.
size_t budget() { return android::host::maxTransactionSize(); }

}  // namespace

TolmService::TolmService(std::unique_ptr<RootedFs> fs, std::set<uid_t> allowed)
    : mFs(std::move(fs)), mAllowed(std::move(allowed)) {}

bool TolmService::onConnect(uid_t uid, pid_t pid) {
    if (mAllowed.count(uid) != 0) return true;
    __android_log_print(ANDROID_LOG_WARN, kTag, "refused peer uid %u pid %d",
                        static_cast<unsigned>(uid), static_cast<int>(pid));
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
    return mFs->lsDir(path, list, budget());
}

bool TolmService::lsDirInto(const char* path, NameSink* sink) {
    return mFs->lsDirInto(path, budget(), sink);
}

bool TolmService::readTinyFile(const char* path, std::vector<unsigned char>* data) {
    return mFs->readTinyFile(path, data, budget());
}

bool TolmService::readTinyFileInto(const char* path, FileSink* sink) {
    return mFs->readTinyFileInto(path, budget(), sink);
}

bool TolmService::writeTinyFile(const char* path, bool flag, char* data, int32_t size) {
    if (size < 0) {
        errno = EINVAL;
        return false;
    }
    return mFs->writeTinyFile(path, flag, data, static_cast<size_t>(size));
}

}  // namespace tolm

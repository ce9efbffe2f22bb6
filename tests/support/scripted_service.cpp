/*
 * Stands in for the real service with answers a test sets in advance. Each operation passes
 * through begin, which records the call and takes a copy of the current script, then fills its
 * output from that copy and ends in finish, which sets the result and errno. The calls and the
 * script share one lock, so tests may read or change them while service threads run.
 * ServiceRegistration puts such a service under the name the library looks up and takes it away
 * again.
 */
#include "scripted_service.h"

#include <binder/HostBinder.h>
#include <binder/IServiceManager.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "raw_service.h"

namespace tolmtest {

// Affects calls that begin afterwards; one already in its delay keeps the script it copied.
void ScriptedService::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mLock);
    mScript = std::move(script);
}

std::vector<Call> ScriptedService::calls() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
}

size_t ScriptedService::callCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls.size();
}

// Counts all calls recorded so far, not new ones: with two already made, waiting for 2 returns
// true at once. False means the time ran out first.
bool ScriptedService::waitForCalls(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    return mArrived.wait_for(lock, timeout, [&] { return mCalls.size() >= count; });
}

// Records the call before the delay, so waitForCalls can return while the call is still in
// progress.
Script ScriptedService::begin(Call call) {
    Script script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(std::move(call));
        script = mScript;
    }
    mArrived.notify_all();
    // Sleeps with the lock released; otherwise a delayed call would hold up other calls, setScript
    // and the readers.
    if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
    return script;
}

// Sets errno as the last step, so nothing in between can overwrite it. On success errno is left
// alone.
bool ScriptedService::finish(const Script& script) {
    if (!script.result) errno = script.err;
    return script.result;
}

bool ScriptedService::exists(const char* path, bool* rst) {
    const Script s = begin({"exists", path});
    // Written only on success, so after a failure the caller's value is whatever it was before.
    if (s.result) *rst = s.answer;
    return finish(s);
}

bool ScriptedService::isFile(const char* path, bool* rst) {
    const Script s = begin({"isFile", path});
    if (s.result) *rst = s.answer;
    return finish(s);
}

bool ScriptedService::isDir(const char* path, bool* rst) {
    const Script s = begin({"isDir", path});
    if (s.result) *rst = s.answer;
    return finish(s);
}

bool ScriptedService::remove(const char* path) { return finish(begin({"remove", path})); }

bool ScriptedService::mkdir(const char* path) { return finish(begin({"mkdir", path})); }

bool ScriptedService::move(const char* oldPath, const char* newPath) {
    return finish(begin({"move", oldPath, newPath}));
}

bool ScriptedService::lsDir(const char* path, std::vector<std::vector<char>>* list) {
    const Script s = begin({"lsDir", path});
    if (s.result) *list = s.listing;
    return finish(s);
}

bool ScriptedService::readTinyFile(const char* path, std::vector<unsigned char>* data) {
    const Script s = begin({"readTinyFile", path});
    if (s.result) *data = s.contents;
    return finish(s);
}

bool ScriptedService::writeTinyFile(const char* path, bool flag, char* data, int32_t size) {
    Call call{"writeTinyFile", path};
    call.flag = flag;
    // Copies the bytes before the scribble below, so the recorded call keeps what arrived even
    // when the caller's buffer is overwritten.
    call.data.assign(data, data + size);
    const Script s = begin(std::move(call));
    if (s.scribble && size > 0) memset(data, 0x5a, static_cast<size_t>(size));
    return finish(s);
}

ServiceRegistration::ServiceRegistration() : mService(new ScriptedService) {
    if (android::defaultServiceManager()->addService(serviceName(), mService) !=
        android::NO_ERROR) {
        abort();
    }
    mRegistered = true;
}

ServiceRegistration::~ServiceRegistration() { kill(); }

// May be called more than once: a test can kill the service midway and the destructor then does
// nothing. The flag is cleared before the name is removed.
void ServiceRegistration::kill() {
    if (!mRegistered) return;
    mRegistered = false;
    android::host::removeService(serviceName());
}

}  // namespace tolmtest

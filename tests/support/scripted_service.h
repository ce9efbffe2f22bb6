// A service of the test's own, registered as "zerv.tolm" through the
// stand-in binder, so the library under test reaches it across the real
// transport. The test sets what each operation answers and sees what the
// service was asked.
#pragma once

#include <tolm/BnPriviledgedProcService.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tolmtest {

struct Script {
    bool result = true;   // what every operation returns
    bool answer = false;  // the yes/no answer of the queries
    int err = 0;          // errno left after a false result
    std::chrono::milliseconds delay{0};
    std::vector<std::vector<char>> listing;
    std::vector<unsigned char> contents;
    bool scribble = false;  // overwrite the write buffer it is handed
};

struct Call {
    Call(std::string o, std::string p, std::string n = {})
        : op(std::move(o)), path(std::move(p)), newPath(std::move(n)) {}

    std::string op;
    std::string path;
    std::string newPath;
    bool flag = false;
    std::vector<char> data;
};

class ScriptedService : public android::BnPriviledgedProcService {
public:
    void setScript(Script script);
    std::vector<Call> calls() const;
    size_t callCount() const;
    // While set, pings fail, as they do for a service that is not alive;
    // calls already under way go on.
    void failPings(bool fail) { mFailPings = fail; }
    android::status_t pingBinder() override {
        return mFailPings ? android::DEAD_OBJECT : BnPriviledgedProcService::pingBinder();
    }

    // Waits until `count` calls have arrived; false on timeout.
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout);

    bool exists(const char* path, bool* rst) override;
    bool remove(const char* path) override;
    bool lsDir(const char* path, std::vector<std::vector<char>>* list) override;
    bool isFile(const char* path, bool* rst) override;
    bool isDir(const char* path, bool* rst) override;
    bool move(const char* oldPath, const char* newPath) override;
    bool mkdir(const char* path) override;
    bool writeTinyFile(const char* path, bool flag, char* data, int32_t size) override;
    bool readTinyFile(const char* path, std::vector<unsigned char>* data) override;

private:
    // Records the call and gives the script to follow.
    Script begin(Call call);
    bool finish(const Script& script);

    std::atomic<bool> mFailPings{false};
    mutable std::mutex mLock;
    std::condition_variable mArrived;
    Script mScript;
    std::vector<Call> mCalls;
};

// Registers a fresh ScriptedService for the lifetime of this object; kill()
// withdraws it as if its process had died.
class ServiceRegistration {
public:
    ServiceRegistration();
    ~ServiceRegistration();
    ScriptedService& service() { return *mService; }
    void kill();

private:
    android::sp<ScriptedService> mService;
    bool mRegistered = false;
};

}  // namespace tolmtest

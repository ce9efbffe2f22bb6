// The privileged file service as tolmd serves it: the operations of
// IPriviledgedProcService on a RootedFs, for the peers whose uid it allows.
#pragma once

#include <tolm/BnPriviledgedProcService.h>

#include <memory>
#include <set>

#include "RootedFs.h"

namespace tolm {

class TolmService : public android::BnPriviledgedProcService {
public:
    TolmService(std::unique_ptr<RootedFs> fs, std::set<uid_t> allowed);

    // Admits allowed uids; logs and refuses everyone else.
    bool onConnect(uid_t uid, pid_t pid) override;

    bool exists(const char* path, bool* rst) override;
    bool remove(const char* path) override;
    bool lsDir(const char* path, std::vector<std::vector<char>>* list) override;
    // The names straight into the reply, without a vector of their own each.
    bool lsDirInto(const char* path, NameSink* sink) override;
    bool isFile(const char* path, bool* rst) override;
    bool isDir(const char* path, bool* rst) override;
    bool move(const char* oldPath, const char* newPath) override;
    bool mkdir(const char* path) override;
    bool writeTinyFile(const char* path, bool flag, char* data, int32_t size) override;
    bool readTinyFile(const char* path, std::vector<unsigned char>* data) override;
    // Straight into the reply's room in the caller's memory.
    bool readTinyFileInto(const char* path, FileSink* sink) override;

    // Gives a request to onTransact directly, as the transport would.
    android::status_t dispatch(uint32_t code, const android::Parcel& data, android::Parcel* reply) {
        return onTransact(code, data, reply, 0);
    }

private:
    const std::unique_ptr<RootedFs> mFs;
    const std::set<uid_t> mAllowed;
};

}  // namespace tolm

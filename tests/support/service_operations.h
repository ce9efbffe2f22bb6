// Every operation of IPriviledgedProcService, in slot order but for the
// changes, which come last (a refused remove of the directory itself must
// not hide the others): one table for the tests and clients that go through
// them all. Header only, for the clients built without the test support.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "IPriviledgedProcService.h"

namespace tolmtest {

// The nine operations on `dir` (queries, listing, remove) and on a child of
// it (read, write, mkdir, move), with the buffers they fill.
class ServiceOperations {
public:
    using Operation = std::pair<const char*, std::function<bool()>>;

    ServiceOperations(android::IPriviledgedProcService& service, std::string dir)
        : mDir(std::move(dir)), mChild(mDir + "/made-by-client"), mMoved(mChild + ".moved") {
        auto* s = &service;
        mAll = {
            {"exists", [this, s] { return s->exists(mDir.c_str(), &mAnswer); }},
            {"isFile", [this, s] { return s->isFile(mDir.c_str(), &mAnswer); }},
            {"isDir", [this, s] { return s->isDir(mDir.c_str(), &mAnswer); }},
            {"lsDir", [this, s] { return s->lsDir(mDir.c_str(), &mList); }},
            {"readTinyFile", [this, s] { return s->readTinyFile(mChild.c_str(), &mData); }},
            {"writeTinyFile",
             [this, s] { return s->writeTinyFile(mChild.c_str(), false, &mByte, 1); }},
            {"mkdir", [this, s] { return s->mkdir(mChild.c_str()); }},
            {"move", [this, s] { return s->move(mChild.c_str(), mMoved.c_str()); }},
            {"remove", [this, s] { return s->remove(mDir.c_str()); }},
        };
    }
    ServiceOperations(const ServiceOperations&) = delete;
    ServiceOperations& operator=(const ServiceOperations&) = delete;

    const std::vector<Operation>& all() const { return mAll; }

private:
    const std::string mDir, mChild, mMoved;
    bool mAnswer = false;
    std::vector<std::vector<char>> mList;
    std::vector<unsigned char> mData;
    char mByte = 'x';
    std::vector<Operation> mAll;
};

}  // namespace tolmtest

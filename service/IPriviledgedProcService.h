// The privileged file service as this library uses it. The closed service
// library supplies the proxy behind it and IPriviledgedProcService::asInterface;
// the service registers as "zerv.tolm".
//
// The slot order of the operations is part of the binary interface with that
// library: never reorder, insert or remove one.
//
// Every operation returns true on success. After false, errno holds the
// reason. Paths and the write buffer are used only during the call. A path
// is NUL-terminated bytes, as a file system takes them. What each operation
// does with it, and which names a listing holds, is the service's to decide:
// the library hands on the bytes the caller's path stands for, and gives the
// caller the names the service sent.
#pragma once

// The platform's <binder/IInterface.h> uses std::unique_ptr without
// including <memory> itself.
#include <memory>

#include <binder/IInterface.h>

#include <cstdint>
#include <vector>

namespace android {

class IPriviledgedProcService : public IInterface {
public:
    DECLARE_META_INTERFACE(PriviledgedProcService)

    // True when the question was answered; the answer is then in *rst.
    virtual bool exists(const char* path, bool* rst) = 0;
    virtual bool remove(const char* path) = 0;
    // Fills *list (passed empty) with one entry per name the service lists;
    // each entry holds the name's bytes followed by a NUL.
    virtual bool lsDir(const char* path, std::vector<std::vector<char>>* list) = 0;
    virtual bool isFile(const char* path, bool* rst) = 0;
    virtual bool isDir(const char* path, bool* rst) = 0;
    virtual bool move(const char* oldPath, const char* newPath) = 0;
    virtual bool mkdir(const char* path) = 0;
    // `flag` is passed on as the caller gave it; the service decides what it
    // selects (tolmd, the stand-in: appending when true, replacing when
    // false). `data` may be scribbled on by the proxy; callers discard what
    // it holds afterwards.
    virtual bool writeTinyFile(const char* path, bool flag, char* data, int32_t size) = 0;
    // Fills *data (passed empty) with the whole file.
    virtual bool readTinyFile(const char* path, std::vector<unsigned char>* data) = 0;
};

}  // namespace android

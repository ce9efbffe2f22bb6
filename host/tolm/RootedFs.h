// File operations confined beneath one directory, with the semantics an app
// expects of java.io.File. Paths are absolute, as they are on the machine;
// a path must lie lexically beneath the root, and its resolution may not
// leave the root through ".." or a symlink. Absolute symlinks count as
// leaving (unless the root is "/").
//
// Every operation returns true on success; on failure, false with errno:
//   EINVAL   the path is not absolute;
//   EACCES   the path or its resolution leaves the root, or it names the root
//            itself where the root's own entry would change;
//   EMSGSIZE a file or listing larger than `limit` bytes of reply;
//   otherwise the errno of the failed system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tolm {

class RootedFs {
public:
    // How a path is kept beneath the root. kKernel hands the whole
    // resolution to openat2() with RESOLVE_BENEATH; kWalk resolves one
    // component at a time itself (for kernels and emulators without
    // openat2), holding a descriptor for every directory on the way, never
    // opening "..", and expanding symlinks by reading them. Both refuse the
    // same paths.
    enum class Confinement { kAuto, kKernel, kWalk };

    // Opens the root; null with a reason in *error when it is unusable.
    // kAuto takes kKernel where openat2() works, kWalk otherwise.
    static std::unique_ptr<RootedFs> open(const std::string& root, std::string* error,
                                          Confinement confinement = Confinement::kAuto);
    ~RootedFs();

    const std::string& root() const { return mRoot; }
    Confinement confinement() const { return mConfinement; }

    // Missing paths answer no; other failures fail.
    bool exists(const char* path, bool* answer);
    bool isFile(const char* path, bool* answer);
    bool isDir(const char* path, bool* answer);

    // A file, a symlink or an empty directory.
    bool remove(const char* path);
    bool mkdir(const char* path);
    // One rename(): replaces an existing target as rename() does.
    bool move(const char* oldPath, const char* newPath);

    // The names in a directory, "." and ".." left out, each followed by a
    // NUL. Fails with EMSGSIZE when the names need more than `limit` bytes
    // of reply (see replyBytesForListing).
    bool lsDir(const char* path, std::vector<std::vector<char>>* names, size_t limit);
    // A regular file's whole contents, at most `limit` bytes.
    bool readTinyFile(const char* path, std::vector<unsigned char>* bytes, size_t limit);
    // Appends (append true) or replaces the contents. A replace writes a
    // temporary file beside the target, syncs it and renames it over the
    // target, so the old contents stay whole until the new ones are in
    // place. A failed append is cut back to the old length.
    bool writeTinyFile(const char* path, bool append, const char* bytes, size_t size);

private:
    RootedFs(std::string root, int rootFd, Confinement confinement);

    // The path relative to the root ("." for the root itself).
    bool relative(const char* path, std::string* rel) const;
    // Opens `rel` beneath the root; -1 with errno on failure.
    int openBeneath(const std::string& rel, int flags, mode_t mode = 0) const;
    int openByKernel(const std::string& rel, int flags, mode_t mode) const;
    int openByWalk(const std::string& rel, int flags, mode_t mode) const;
    // Opens the directory holding the path's last component and gives the
    // component's name.
    int openParent(const char* path, int flags, std::string* name) const;
    bool query(const char* path, bool* answer, mode_t type);

    const std::string mRoot;
    const int mRootFd;
    const Confinement mConfinement;
    std::vector<std::string> mRootParts;
};

}  // namespace tolm

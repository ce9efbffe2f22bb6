// Queries and changes of names: exists, isFile, isDir, remove, mkdir, move.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FsSupport.h"
#include "RootedFs.h"

namespace tolm {

using namespace fs;

bool RootedFs::query(const char* path, bool* answer, mode_t type) {
    std::string rel;
    if (!relative(path, &rel)) {
        if (errno != ENOENT) return false;
        *answer = false;  // an empty path, which names nothing
        return true;
    }
    const unique_fd fd = openBeneath(rel, O_PATH);
    if (!fd.ok()) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        *answer = false;
        return true;
    }
    // That it opens is the whole answer to exists(); the others look at
    // what it is.
    struct stat st {};
    if (type != 0 && fstat(fd, &st) != 0) return false;
    *answer = type == 0 || (st.st_mode & S_IFMT) == type;
    return true;
}

bool RootedFs::exists(const char* path, bool* answer) { return query(path, answer, 0); }
bool RootedFs::isFile(const char* path, bool* answer) { return query(path, answer, S_IFREG); }
bool RootedFs::isDir(const char* path, bool* answer) { return query(path, answer, S_IFDIR); }

// Each change is acknowledged only once the folders whose entries it
// changed are synced: a power cut after the answer keeps it. A failed sync
// fails the call with its error, although the change itself was made; it
// is never tried again into a success.

bool RootedFs::remove(const char* path) {
    std::string name;
    const unique_fd dir = openParent(path, O_RDONLY, &name);
    if (!dir.ok()) return false;
    const bool removed = unlinkat(dir, name.c_str(), 0) == 0 ||
                         (errno == EISDIR && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0);
    return removed && fsync(dir) == 0;
}

bool RootedFs::mkdir(const char* path) {
    std::string name;
    const unique_fd dir = openParent(path, O_RDONLY, &name);
    return dir.ok() && mkdirat(dir, name.c_str(), 0777) == 0 && fsync(dir) == 0;
}

bool RootedFs::move(const char* oldPath, const char* newPath) {
    std::string oldName, newName;
    const unique_fd oldDir = openParent(oldPath, O_RDONLY, &oldName);
    if (!oldDir.ok()) return false;
    const unique_fd newDir = openParent(newPath, O_RDONLY, &newName);
    if (!newDir.ok() || renameat(oldDir, oldName.c_str(), newDir, newName.c_str()) != 0) {
        return false;
    }
    // Both folders when they are two: the entry that went and the one that came.
    struct stat from {}, to{};
    if (fstat(oldDir, &from) != 0 || fstat(newDir, &to) != 0) return false;
    const bool oneFolder = from.st_dev == to.st_dev && from.st_ino == to.st_ino;
    return fsync(newDir) == 0 && (oneFolder || fsync(oldDir) == 0);
}

}  // namespace tolm

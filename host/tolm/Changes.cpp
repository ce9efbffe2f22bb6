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
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    *answer = type == 0 || (st.st_mode & S_IFMT) == type;
    return true;
}

bool RootedFs::exists(const char* path, bool* answer) { return query(path, answer, 0); }
bool RootedFs::isFile(const char* path, bool* answer) { return query(path, answer, S_IFREG); }
bool RootedFs::isDir(const char* path, bool* answer) { return query(path, answer, S_IFDIR); }

bool RootedFs::remove(const char* path) {
    std::string name;
    const unique_fd dir = openParent(path, O_PATH, &name);
    if (!dir.ok()) return false;
    if (unlinkat(dir, name.c_str(), 0) == 0) return true;
    return errno == EISDIR && unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

bool RootedFs::mkdir(const char* path) {
    std::string name;
    const unique_fd dir = openParent(path, O_PATH, &name);
    return dir.ok() && mkdirat(dir, name.c_str(), 0777) == 0;
}

bool RootedFs::move(const char* oldPath, const char* newPath) {
    std::string oldName, newName;
    const unique_fd oldDir = openParent(oldPath, O_PATH, &oldName);
    if (!oldDir.ok()) return false;
    const unique_fd newDir = openParent(newPath, O_PATH, &newName);
    return newDir.ok() && renameat(oldDir, oldName.c_str(), newDir, newName.c_str()) == 0;
}

}  // namespace tolm

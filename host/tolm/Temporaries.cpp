// Temporaries and their records: the names a replace's temporary file
// takes, and the records that let the next start remove those a crash left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "FsSupport.h"
#include "RootedFs.h"

namespace tolm {

using namespace fs;

namespace {

constexpr const char kTemporaryMark[] = ".tolm-";
constexpr size_t kSaltDigits = 16;

}  // namespace

namespace fs {

std::string temporaryName(const std::string& name) {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
        salt = static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(time(nullptr));
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, "%s%016llx", kTemporaryMark,
             static_cast<unsigned long long>(salt));
    // Keep the result within NAME_MAX however long the target's name is.
    const std::string stem = name.size() <= 200 ? name : name.substr(0, 200);
    return "." + stem + suffix;
}

}  // namespace fs

bool RootedFs::isTemporaryName(const char* name) {
    const size_t len = strlen(name);
    const size_t markLen = sizeof kTemporaryMark - 1;
    if (name[0] != '.' || len < 2 + markLen + kSaltDigits) return false;
    const char* salt = name + len - kSaltDigits;
    if (memcmp(salt - markLen, kTemporaryMark, markLen) != 0) return false;
    for (size_t i = 0; i < kSaltDigits; ++i) {
        if (!isdigit(static_cast<unsigned char>(salt[i])) && (salt[i] < 'a' || salt[i] > 'f')) {
            return false;
        }
    }
    return true;
}
int RootedFs::keepTemporaryRecords(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.ok() && fstat(fd, &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        *error = dir + ": not a directory of this user closed to others";
        return -1;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> records(fd.ok() ? fdopendir(dup(fd)) : nullptr,
                                                      closedir);
    if (records == nullptr) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    int removed = 0;
    while (const dirent* entry = readdir(records.get())) {
        if (entry->d_name[0] == '.') continue;
        // A record holds the temporary file's absolute path: the root's,
        // a folder's beneath it (shorter than PATH_MAX) and a name.
        const unique_fd recordFd(openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | kNoWait));
        std::string path(mRoot.size() + PATH_MAX + NAME_MAX + 3, '\0');
        size_t len = 0;
        while (recordFd.ok() && len < path.size()) {
            const ssize_t got = read(recordFd, path.data() + len, path.size() - len);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            len += static_cast<size_t>(got);
        }
        int outcome = 0;
        if (len > 0 && len < path.size()) {
            path.resize(len);
            outcome = removeRecordedTemporary(path);
            if (outcome > 0) ++removed;
        }
        // A temporary that is there but could not be removed (its folder
        // append-only, say) keeps its record, for the next start.
        if (outcome >= 0) unlinkat(fd, entry->d_name, 0);
    }
    mRecordsFd = std::move(fd);
    return removed;
}

int RootedFs::removeRecordedTemporary(const std::string& path) {
    // Only ever a regular file of the temporaries' form beneath the root;
    // anything else a record might name stays.
    // Taken as its folder and its name, as the replace took it: a
    // temporary's path deep in the root may be longer than any path the
    // kernel resolves, where its folder's is not.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;
    const std::string name = path.substr(slash + 1);
    if (!isTemporaryName(name.c_str())) return 0;
    std::string rel;
    if (!relative(slash == 0 ? "/" : path.substr(0, slash).c_str(), &rel)) return 0;
    const unique_fd dir = openBeneath(rel, O_RDONLY | O_DIRECTORY);
    if (!dir.ok()) return 0;
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    if (unlinkat(dir, name.c_str(), 0) != 0) return errno == ENOENT ? 0 : -1;
    // Gone for good before its record goes.
    return fsync(dir) == 0 ? 1 : -1;
}

bool RootedFs::record(const std::string& tempName, const std::string& path,
                      bool* recorded) const {
    *recorded = false;
    if (!mRecordsFd.ok()) return true;  // none kept (no registry)
    const std::string key = tempName.substr(tempName.size() - kSaltDigits);
    unique_fd fd(openat(mRecordsFd, key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.ok()) return false;
    *recorded = true;
    // The record's bytes, then its entry.
    bool ok = writeAll(fd, path.data(), path.size()) && fsync(fd) == 0;
    ok = close(fd.release()) == 0 && ok;
    ok = ok && fsync(mRecordsFd) == 0;
    if (!ok) {
        unrecord(tempName);
        *recorded = false;
    }
    return ok;
}

void RootedFs::unrecord(const std::string& tempName) const {
    if (!mRecordsFd.ok()) return;
    const int saved = errno;
    unlinkat(mRecordsFd, tempName.substr(tempName.size() - kSaltDigits).c_str(), 0);
    errno = saved;
}

}  // namespace tolm

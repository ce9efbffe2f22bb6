// File operations confined beneath one directory, with the semantics an app
// expects of java.io.File. Paths are absolute, as they are on the machine;
// a path must lie lexically beneath the root, and its resolution may not
// leave the root through ".." or a symlink. Absolute symlinks count as
// leaving (unless the root is "/").
//
// A path beneath the root is handed on as it was given: ".", "..", empty
// names and trailing slashes get the answer the system call itself gives
// them on the same tree ("ROOT/dir/." is no entry rmdir() can remove,
// "ROOT/file/" is no directory). Only the root's own name in front is
// matched by name.
//
// Every operation returns true on success; on failure, false with errno:
//   ENOENT   the path is empty;
//   EINVAL   the path is not absolute;
//   EACCES   the path or its resolution leaves the root, or it names the root
//            itself where the root's own entry would change;
//   ENAMETOOLONG the path beneath the root is PATH_MAX bytes or longer, or
//            one of its names is longer than NAME_MAX;
//   EMSGSIZE a file or listing larger than the limit it was given;
//   EWOULDBLOCK a file that cannot be opened without waiting for another
//            process (a lease on it, say): no open ever waits;
//   otherwise the errno of the failed system call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <android-base/unique_fd.h>
#include <tolm/Sinks.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolm {

class RootedFs {
public:
    // How a path is kept beneath the root. kKernel hands the whole
    // resolution to openat2() with RESOLVE_BENEATH; kWalk resolves one
    // component at a time itself (for kernels and emulators without
    // openat2), holding the directory it has reached and no other, taking
    // ".." only into the directory it came down through, and expanding
    // symlinks by reading them (40 at most, as the kernel follows). Both
    // refuse the same paths, and a call holds a few descriptors at most
    // whatever its path.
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

    // Each change syncs the directories whose entries it changed before it
    // returns; a failed sync fails it with that errno (the change made).
    // A file, a symlink or an empty directory.
    bool remove(const char* path);
    bool mkdir(const char* path);
    // One rename(): replaces an existing target as rename() does.
    bool move(const char* oldPath, const char* newPath);

    // The names in a directory, "." and ".." and the temporary files of
    // replaces left out, each followed by a NUL. Fails with EMSGSIZE when
    // the names, NULs included, take more than `limit` bytes.
    bool lsDir(const char* path, std::vector<std::vector<char>>* names, size_t limit);
    // Where the names of a listing and the contents of a file go as they
    // are read (the stub's sinks write them into the reply).
    using NameSink = tolm::NameSink;
    using FileSink = tolm::FileSink;
    // As lsDir(), each name handed to `sink` as it is read. On failure the
    // sink may have been given names; they are to be dropped.
    bool lsDirInto(const char* path, size_t limit, NameSink* sink);

    // A regular file's whole contents; EMSGSIZE past `limit` bytes. A
    // device or FIFO is refused (EINVAL) without being opened.
    bool readTinyFile(const char* path, std::vector<unsigned char>* bytes, size_t limit);
    // As readTinyFile(), the contents handed to `sink`: a file that reports
    // its size, within the limit, is read straight into room for that size
    // (took() tells how much it filled), and one byte more is read beside
    // it, in the same readv(), to see that it has not grown. A file that
    // reports none (under /proc, say), or more than the limit, or that
    // grows past its room while being read, is read to its end elsewhere
    // and given with take(). No room is EMSGSIZE. On failure the sink may
    // have given room, and nothing else was called.
    bool readTinyFileInto(const char* path, size_t limit, FileSink* sink);
    // Appends (append true) or replaces the contents. Neither leaves a
    // set-user-ID or set-group-ID bit or file capabilities on what it wrote,
    // as when a user without CAP_FSETID writes a file.
    //
    // Appends to one file run one at a time (a lock of this process's own,
    // by the file's device and inode, which no other process can hold). A
    // failed append takes back its own bytes only while the file still ends
    // with them, and nothing when it wrote nothing: another writer's bytes
    // after them (another process's) are never cut, at the price of leaving
    // the failed append's part in the file. An append that creates its file
    // syncs the directory too, and one that made its file and failed
    // removes it while it is the same, empty inode.
    //
    // A replace writes the new contents to an unnamed file in the target's
    // directory (a named temporary file where the file system has no
    // O_TMPFILE), syncs it, gives it a temporary name (its record durable
    // first) and renames it over the target, so the old contents stay whole
    // until the new ones are in place, and syncs the directory. The new file
    // keeps the old one's owner, group, mode (less set-ID bits), access ACL
    // and "user." attributes; a new one is made as open(O_CREAT) would
    // make it (the umask, or the directory's default ACL).
    bool writeTinyFile(const char* path, bool append, const char* bytes, size_t size);

    // Whether `name` is of the form the temporary files of replaces take:
    // ".NAME.tolm-" and 16 hex digits.
    static bool isTemporaryName(const char* name);

    // From now on, records each named temporary file while it exists, one
    // small file in `dir` (created 0700 if missing) holding its path; first
    // removes the temporary files that the records already there name (left
    // by a replace that a crash interrupted) and those records, but for
    // the record of one it cannot remove, kept for the next start. Gives the
    // number of files removed, or -1 with a reason in *error.
    int keepTemporaryRecords(const std::string& dir, std::string* error);

private:
    using unique_fd = android::base::unique_fd;

    RootedFs(std::string root, unique_fd rootFd, Confinement confinement);

    // The path relative to the root as it was given, less the slashes in
    // front ("." for the root itself).
    bool relative(const char* path, std::string* rel) const;
    // Opens `rel` beneath the root; not ok() with errno on failure.
    unique_fd openBeneath(const std::string& rel, int flags, mode_t mode = 0) const;
    unique_fd openByKernel(const std::string& rel, int flags, mode_t mode) const;
    unique_fd openByWalk(const std::string& rel, int flags, mode_t mode) const;
    // Opens `rel` if it is a regular file, and gives its status: typed
    // through an O_PATH descriptor first and reopened through that same
    // descriptor, so that nothing else is ever opened with `flags`.
    unique_fd openRegular(const std::string& rel, int flags, struct stat* st) const;
    // The file an append writes. When the open made it, *created is set,
    // and *madeIn and *name are the directory it was made in and its name
    // there.
    unique_fd openForAppend(const char* path, const std::string& rel, bool* created,
                            unique_fd* madeIn, std::string* name) const;
    // Opens the directory holding the path's last component and gives the
    // component's name as the system calls on it take it (with a trailing
    // slash when the path had one), and the directory's path relative to
    // the root.
    unique_fd openParent(const char* path, int flags, std::string* name,
                         std::string* parentRel = nullptr) const;
    bool isRootOrAbove(const std::string& rel) const;
    // The errno an open for writing that may create gives `rel`, which
    // ends with a slash.
    int whyNoFileWithSlash(const std::string& rel) const;
    bool query(const char* path, bool* answer, mode_t type);
    bool append(const char* path, const char* bytes, size_t size);
    // The append to `fd`, under its lock: *gone when the file was taken
    // away (unlinked) before this append got its turn. `madeIn` and `name`
    // are where it made the file, when it did (`madeIn` -1 otherwise).
    bool appendLocked(int fd, int madeIn, const std::string& name, const char* bytes, size_t size,
                      bool* gone) const;
    // Removes the file `name` in `dir` that a failed append made, while
    // that name still holds the same inode as `fd` and it is empty. Keeps
    // errno.
    void removeMadeFile(int dir, const std::string& name, int fd) const;
    // The lock for appends to the file with `st`'s device and inode, and
    // its return to the table.
    std::shared_ptr<std::mutex> appendLock(const struct stat& st);
    void appendUnlock(const struct stat& st);
    bool replace(const char* path, const char* bytes, size_t size);
    // What a replace keeps of the file it replaces.
    struct OldFile {
        bool regular = false;  // false: there is none, or no regular file
        struct stat st {};
        bool hasAcl = false;
        std::string acl;  // its access ACL, as the kernel stores it
        unique_fd fd;  // the old file (O_PATH), whose "user." attributes the new one takes
    };
    // What `name` in `dir` is; EISDIR for a directory.
    bool oldFile(int dir, const std::string& name, OldFile* old) const;
    // Writes the replacement's contents and access and syncs it.
    bool fillReplacement(int dir, int fd, const OldFile& old, const char* bytes,
                         size_t size) const;

    // Records a named temporary file, by the temporary's name, durably
    // (the record and its folder synced); *recorded tells whether it made
    // one (none without records kept). False with errno when it failed.
    bool record(const std::string& tempName, const std::string& path, bool* recorded) const;
    // Drops the record; keeps errno.
    void unrecord(const std::string& tempName) const;
    // Removes the temporary file a record names: 1 when removed, 0 when
    // there is none to remove (or the record names no temporary beneath
    // the root), -1 when it is there and stays.
    int removeRecordedTemporary(const std::string& path);

    const std::string mRoot;
    const unique_fd mRootFd;
    const Confinement mConfinement;
    std::vector<std::string> mRootParts;
    const mode_t mUmask;  // as it was when the root was opened
    // One lock per file being appended to, by device and inode, kept while
    // any append holds or waits for it.
    std::mutex mAppendLock;  // guards the table
    std::map<std::pair<dev_t, ino_t>, std::pair<std::shared_ptr<std::mutex>, size_t>> mAppending;
    unique_fd mRecordsFd;  // keepTemporaryRecords()' directory
};

}  // namespace tolm

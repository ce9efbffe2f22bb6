// Reads and listings: a directory's names and a small file's contents,
// handed to the caller's sink as they are read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>

#include "FsSupport.h"
#include "RootedFs.h"

namespace tolm {

using namespace fs;

namespace {

// A listing's getdents64() buffer, one per serving thread and kept from one
// listing to the next: no call allocates or returns one of its own. Sized
// for the folder at hand, between these bounds: the folder's size as it
// reports it, twice over, holds its entries as getdents64() gives them on
// the usual file systems (ext4 stores an entry of an 11-byte name in 20 to
// 27 bytes, tmpfs reports 20 a name; getdents64() gives 32), so that a
// folder is read in one call and the call that says it ended.
constexpr size_t kLeastEntries = 32 * 1024;
constexpr size_t kMostEntries = 2 * 1024 * 1024;

struct EntryBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

char* entryBuffer(size_t wanted, size_t* size) {
    thread_local EntryBuffer buffer;
    if (buffer.size < wanted) {
        buffer.bytes.reset();
        buffer.bytes.reset(new (std::nothrow) char[wanted]);
        buffer.size = buffer.bytes != nullptr ? wanted : 0;
    }
    *size = buffer.size;
    return buffer.bytes.get();
}

// An entry as getdents64() writes it: 8 bytes of inode, 8 of offset, 2 of
// its own length, 1 of type, then the name and its NUL.
constexpr size_t kEntryLength = 16;
constexpr size_t kEntryName = 19;

}  // namespace

bool RootedFs::lsDirInto(const char* path, size_t limit, NameSink* sink) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    const unique_fd fd = openBeneath(rel, O_RDONLY | O_DIRECTORY);
    if (!fd.ok()) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const auto reported = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    const size_t wanted = static_cast<size_t>(
        std::min<uint64_t>(kMostEntries, std::max<uint64_t>(kLeastEntries, reported * 2)));
    size_t room = 0;
    char* const entries = entryBuffer(wanted, &room);
    if (entries == nullptr) return fail(ENOMEM);
    size_t spent = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, fd.get(), entries, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            unsigned short length = 0;
            memcpy(&length, entries + at + kEntryLength, sizeof length);
            const char* n = entries + at + kEntryName;
            at += length;
            if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || isTemporaryName(n)) continue;
            const size_t size = strlen(n) + 1;
            spent += size;
            if (spent > limit) return fail(EMSGSIZE);
            sink->name(n, size);
        }
    }
}

namespace {

// The names in vectors, for the callers that want them so.
class VectorNames final : public RootedFs::NameSink {
public:
    void name(const char* bytes, size_t size) override { names.emplace_back(bytes, bytes + size); }
    std::vector<std::vector<char>> names;
};

}  // namespace

bool RootedFs::lsDir(const char* path, std::vector<std::vector<char>>* names, size_t limit) {
    VectorNames found;
    if (!lsDirInto(path, limit, &found)) return false;
    *names = std::move(found.names);
    return true;
}

namespace {

// The whole contents in a vector, for the callers that want one.
class VectorSink final : public RootedFs::FileSink {
public:
    explicit VectorSink(std::vector<unsigned char>* bytes) : mBytes(bytes) {}
    uint8_t* room(size_t size) override {
        mBytes->resize(size);
        return mBytes->data();
    }
    void took(size_t size) override { mBytes->resize(size); }
    void take(std::vector<unsigned char>&& bytes) override { *mBytes = std::move(bytes); }

private:
    std::vector<unsigned char>* const mBytes;
};

// Reads a file of `size` bytes, as it reported, straight into the sink's
// room, and one byte more into a byte of its own in the same readv(): that
// byte tells whether the file has grown meanwhile. (Room for it in the sink
// would not fit a file of the largest size.) A read that stops short of it
// is the file's end, as the kernel reads a regular file to the end of what
// is asked unless the file ends first. (One that stops short of the room
// too reads on, as the file may have shrunk.) Done when that byte is not
// there; otherwise *grown holds what was read, for the rest to follow.
bool readIntoRoom(int fd, size_t size, RootedFs::FileSink* sink, bool* done,
                  std::vector<unsigned char>* grown) {
    *done = false;
    unsigned char* room = sink->room(size);
    if (room == nullptr) return fail(EMSGSIZE);
    size_t have = 0;
    unsigned char more = 0;
    bool extra = false;
    for (;;) {
        iovec into[2] = {{room + have, size - have}, {&more, 1}};
        const ssize_t got = readv(fd, into, 2);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const size_t wanted = size - have;
        if (static_cast<size_t>(got) > wanted) {
            have = size;
            extra = true;
            break;
        }
        have += static_cast<size_t>(got);
        // Short of the room too: shrunk, or cut short; read on to the end.
        if (got == 0 || have == size) break;
    }
    if (!extra) {
        sink->took(have);
        *done = true;
        return true;
    }
    grown->assign(room, room + have);
    grown->push_back(more);
    return true;
}

// Reads on to the file's end after the bytes already in `contents`,
// stopping one byte past the limit: for files that report no size (under
// /proc and /sys), or more than the limit, or that grew while read.
bool readToEnd(int fd, size_t limit, std::vector<unsigned char>* contents) {
    size_t have = contents->size();
    for (;;) {
        if (contents->size() == have) {
            contents->resize(std::min(limit + 1, std::max<size_t>(4096, have * 2)));
            if (contents->size() == have) break;  // already past the limit
        }
        const ssize_t got = read(fd, contents->data() + have, contents->size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    if (have > limit) return fail(EMSGSIZE);
    contents->resize(have);
    return true;
}

}  // namespace

bool RootedFs::readTinyFile(const char* path, std::vector<unsigned char>* bytes, size_t limit) {
    std::vector<unsigned char> contents;
    VectorSink sink(&contents);
    if (!readTinyFileInto(path, limit, &sink)) return false;
    *bytes = std::move(contents);
    return true;
}

bool RootedFs::readTinyFileInto(const char* path, size_t limit, FileSink* sink) {
    std::string rel;
    if (!relative(path, &rel)) return false;
    struct stat st {};
    const unique_fd fd = openRegular(rel, O_RDONLY, &st);
    if (!fd.ok()) return false;
    std::vector<unsigned char> contents;
    const auto reported = static_cast<uint64_t>(st.st_size);
    if (reported > 0 && reported <= limit) {
        bool done = false;
        if (!readIntoRoom(fd, static_cast<size_t>(reported), sink, &done, &contents)) return false;
        if (done) return true;
    }
    if (!readToEnd(fd, limit, &contents)) return false;
    sink->take(std::move(contents));
    return true;
}

}  // namespace tolm

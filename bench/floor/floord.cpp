// floord: the floor's service. Serves one root on a Unix stream socket, a
// thread per connection; each connection sends its shared mapping once, then
// requests, one at a time, each answered with one message. Per request it
// does only what the design requires of the service: open the path beneath
// the root (openat2 with RESOLVE_BENEATH), type it, and read or list
// straight into the caller's mapping, or write from it with the syncs the
// design requires: the file's, the folder's after a rename, and, before a
// replace's temporary is named, its record's (one data sync of a record
// kept for the connection, which a crash recovery would read).
//
//   floord SOCKET ROOT

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "wire.h"

namespace {

using floorwire::Reply;
using floorwire::Request;

int gRoot = -1;
std::string gRootPath;
std::string gSocketPath;

int openBeneath(const char* rel, uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, gRoot, rel, &how, sizeof how));
}

// The path relative to the root, or null when it is not beneath it.
const char* relative(const std::string& path) {
    if (path.compare(0, gRootPath.size(), gRootPath) != 0) return nullptr;
    const char* rest = path.c_str() + gRootPath.size();
    if (*rest == 0) return ".";
    if (*rest != '/') return nullptr;
    while (*rest == '/') ++rest;
    return *rest == 0 ? "." : rest;
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A connection's record of the temporary its replace is about to name: one
// block, allocated and synced once, so that writing a record changes no
// metadata and one fdatasync makes it durable.
constexpr size_t kRecordSize = 4096;

Reply serve(const Request& req, const std::string& path, unsigned char* map, int record) {
    Reply rep{};
    const char* rel = relative(path);
    if (req.op != floorwire::kPing && rel == nullptr) {
        rep.err = EACCES;
        return rep;
    }
    switch (req.op) {
        case floorwire::kPing:
            break;
        case floorwire::kExists: {
            const int fd = openBeneath(rel, O_PATH);
            if (fd >= 0) close(fd);
            if (fd < 0 && errno != ENOENT && errno != ENOTDIR) rep.err = errno;
            rep.answer = fd >= 0;
            break;
        }
        case floorwire::kRead: {
            // One open, typed by fstat after it: O_NONBLOCK so that a FIFO
            // cannot hold the open, O_NOCTTY so that a terminal is not
            // taken. A device node beneath the root is still opened before
            // it is refused, which a typed open through O_PATH avoids at the
            // price of a second open.
            const int fd = openBeneath(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0) {
                rep.err = errno;
            } else if (!S_ISREG(st.st_mode)) {
                rep.err = EINVAL;
            } else {
                // One byte more than the limit tells a file that is too big.
                const ssize_t got = read(fd, map, floorwire::kReadLimit + 1);
                if (got < 0) rep.err = errno;
                else if (static_cast<uint64_t>(got) > floorwire::kReadLimit) rep.err = EMSGSIZE;
                else rep.size = static_cast<uint64_t>(got);
            }
            if (fd >= 0) close(fd);
            break;
        }
        case floorwire::kList: {
            const int fd = openBeneath(rel, O_RDONLY | O_DIRECTORY);
            if (fd < 0) {
                rep.err = errno;
                break;
            }
            uint64_t have = 0;
            for (;;) {
                const long got = syscall(SYS_getdents64, fd, map + have,
                                         floorwire::kMappingSize - have);
                if (got < 0) rep.err = errno;
                if (got <= 0) break;
                have += static_cast<uint64_t>(got);
            }
            rep.size = have;
            close(fd);
            break;
        }
        case floorwire::kAppend: {
            const int fd = openBeneath(rel, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0) rep.err = errno;
            else if (!S_ISREG(st.st_mode)) rep.err = EINVAL;
            else if (!writeAll(fd, map, req.dataSize) || fsync(fd) != 0) rep.err = errno;
            if (fd >= 0) close(fd);
            break;
        }
        case floorwire::kReplace: {
            // Unnamed until whole and synced, then linked under a temporary
            // name and renamed over the old one, the directory synced.
            const std::string r = rel;
            const size_t slash = r.rfind('/');
            const std::string parent = slash == std::string::npos ? "." : r.substr(0, slash);
            const std::string name = slash == std::string::npos ? r : r.substr(slash + 1);
            const int dir = openBeneath(parent.c_str(), O_RDONLY | O_DIRECTORY);
            if (dir < 0) {
                rep.err = errno;
                break;
            }
            struct stat old {};
            mode_t mode = 0644;
            if (fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
                mode = old.st_mode & 07777;
            const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            const std::string temp = "." + name + ".floor";
            const std::string proc = "/proc/self/fd/" + std::to_string(fd);
            // The record: the temporary's path beneath the root, with its NUL.
            const std::string recorded = (parent == "." ? "" : parent + "/") + temp;
            const bool ok = fd >= 0 && writeAll(fd, map, req.dataSize) && fchmod(fd, mode) == 0 &&
                            fsync(fd) == 0 && recorded.size() < kRecordSize &&
                            pwrite(record, recorded.c_str(), recorded.size() + 1, 0) ==
                                static_cast<ssize_t>(recorded.size() + 1) &&
                            fdatasync(record) == 0 &&
                            linkat(AT_FDCWD, proc.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
                            renameat(dir, temp.c_str(), dir, name.c_str()) == 0 && fsync(dir) == 0;
            if (!ok) rep.err = errno;
            if (fd >= 0) close(fd);
            close(dir);
            break;
        }
        default:
            rep.err = EINVAL;
    }
    return rep;
}

void connection(int sock) {
    // The first message carries the caller's mapping.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1 || CMSG_FIRSTHDR(&msg) == nullptr) {
        close(sock);
        return;
    }
    int memfd;
    std::memcpy(&memfd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof memfd);
    void* m = mmap(nullptr, floorwire::kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    close(memfd);
    if (m == MAP_FAILED) {
        close(sock);
        return;
    }
    auto* map = static_cast<unsigned char*>(m);
    const std::string recordPath = gSocketPath + ".record." + std::to_string(sock);
    const int record = open(recordPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static const unsigned char kZeros[kRecordSize] = {};
    if (record < 0 || !writeAll(record, kZeros, sizeof kZeros) || fsync(record) != 0) {
        std::perror(recordPath.c_str());
        if (record >= 0) close(record);
        munmap(m, floorwire::kMappingSize);
        close(sock);
        return;
    }
    // A request and its path come in one send, so one recv takes both.
    char buf[sizeof(Request) + 4096];
    for (;;) {
        size_t have = 0;
        Request req{};
        do {
            const ssize_t got = recv(sock, buf + have, sizeof buf - have, 0);
            if (got <= 0) goto done;
            have += static_cast<size_t>(got);
            if (have >= sizeof req) std::memcpy(&req, buf, sizeof req);
        } while (have < sizeof req || have < sizeof req + req.pathSize);
        if (have != sizeof req + req.pathSize) break;  // one request at a time
        const Reply rep = serve(req, std::string(buf + sizeof req, req.pathSize), map, record);
        if (send(sock, &rep, sizeof rep, MSG_NOSIGNAL) != sizeof rep) break;
    }
done:
    unlink(recordPath.c_str());
    close(record);
    munmap(m, floorwire::kMappingSize);
    close(sock);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floord SOCKET ROOT\n");
        return 2;
    }
    char* real = realpath(argv[2], nullptr);
    gRoot = real != nullptr ? open(real, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (gRoot < 0) {
        std::perror(argv[2]);
        return 1;
    }
    gRootPath = real;
    free(real);
    gSocketPath = argv[1];
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 64) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("floord: serving %s\n", gRootPath.c_str());
    std::fflush(stdout);
    for (;;) {
        const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        std::thread(connection, sock).detach();
    }
}

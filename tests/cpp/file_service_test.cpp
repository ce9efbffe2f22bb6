// tolmd's file layer as a root service must be: nothing it writes hands over
// privilege, no open waits on another process, a failed append never takes
// another writer's bytes, and every path string gets the answer the system
// call itself gives on the same tree.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "RootedFs.h"
#include "acl.h"
#include "confinement.h"
#include "harness.h"

namespace tolmtest {
namespace {

using tolm::RootedFs;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

void removeTree(const std::string& dir) {
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

class FileServiceTest : public ::testing::TestWithParam<RootedFs::Confinement> {
protected:
    void SetUp() override {
        if (GetParam() == RootedFs::Confinement::kKernel) {
            const std::string probe = makeTempDir("tolm-probe");
            const bool kernel = kernelConfinementHere(probe);
            removeTree(probe);
            if (!kernel) GTEST_SKIP() << kNoKernelConfinement;
        }
    }
    std::unique_ptr<RootedFs> serve(const std::string& root) {
        std::string error;
        std::unique_ptr<RootedFs> fs = RootedFs::open(root, &error, GetParam());
        EXPECT_TRUE(fs) << error;
        return fs;
    }
};

// A set-user-ID program in the served folder, replaced or appended to for
// the app: what is left is never a set-ID or capable program, owner and
// the other bits kept. Linked in from outside the root (as with
// fs.protected_hardlinks=0), a replace leaves the outside program alone.
TEST_P(FileServiceTest, NoWriteLeavesASetIdBitOrFileCapabilities) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "not root: only a root service can write a root-owned set-ID program";
    }
    const std::string root = makeTempDir("tolm-setid");
    const std::string outside = makeTempDir("tolm-setid-outside");
    std::unique_ptr<RootedFs> fs = serve(root);
    ASSERT_TRUE(fs);
    // File capabilities as setcap gives them: cap_setuid, effective.
    vfs_cap_data caps{};
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    caps.data[0].permitted = 1u << CAP_SETUID;
    const struct {
        const char* name;
        mode_t mode;
        bool capable;
        bool append;
    } cases[] = {
        {"suid-replaced", 04755, false, false}, {"suid-appended", 04755, false, true},
        {"sgid-replaced", 02755, false, false}, {"sgid-appended", 02711, false, true},
        {"caps-replaced", 0755, true, false},   {"caps-appended", 0755, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        writeFile(path, "#!/bin/sh\n", c.mode);
        if (c.capable) {
            ASSERT_EQ(setxattr(path.c_str(), "security.capability", &caps, sizeof caps, 0), 0)
                << strerror(errno);
        }
        ASSERT_TRUE(fs->writeTinyFile(path.c_str(), c.append, "id\n", 3)) << strerror(errno);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode & 0777) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_LT(getxattr(path.c_str(), "security.capability", nullptr, 0), 0)
            << "file capabilities left";
        EXPECT_EQ(readAll(path), c.append ? "#!/bin/sh\nid\n" : "id\n");
    }
    // A system program linked into the folder.
    const std::string program = outside + "/program";
    writeFile(program, "#!/bin/sh\n", 04755);
    const std::string link = root + "/linked";
    ASSERT_EQ(::link(program.c_str(), link.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(fs->writeTinyFile(link.c_str(), false, "id\n", 3)) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "the program outside changed";
    EXPECT_EQ(readAll(program), "#!/bin/sh\n");
    removeTree(root);
    removeTree(outside);
}

// A write lease (which a file's owner may take) on the file being read or
// appended to: the call fails at once with EWOULDBLOCK instead of waiting
// for the lease to be given up or broken (45 s by default).
TEST_P(FileServiceTest, ALeaseOnTheFileFailsTheCallAtOnceInsteadOfWaiting) {
    const std::string root = makeTempDir("tolm-lease");
    std::unique_ptr<RootedFs> fs = serve(root);
    ASSERT_TRUE(fs);
    const std::string path = root + "/leased";
    writeFile(path, "data\n", 0644);
    // The break is signalled to the holder, this process.
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &saved);
    using Op = std::function<bool()>;
    std::vector<unsigned char> bytes;
    const std::pair<const char*, Op> ops[] = {
        {"read", [&] { return fs->readTinyFile(path.c_str(), &bytes, 100); }},
        {"append", [&] { return fs->writeTinyFile(path.c_str(), true, "x", 1); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.first);
        const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(fcntl(holder, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
        std::promise<std::pair<bool, int>> result;
        std::future<std::pair<bool, int>> done = result.get_future();
        std::thread caller([&] {
            const bool ok = op.second();
            result.set_value({ok, errno});
        });
        // Only a bound for a service that waits: the answer takes no time.
        const bool answered = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        fcntl(holder, F_SETLEASE, F_UNLCK);  // lets a waiting call go, so the thread ends
        caller.join();
        close(holder);
        EXPECT_TRUE(answered) << "the call waited for the lease";
        const auto [ok, err] = done.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, EWOULDBLOCK) << strerror(err);
    }
    sigaction(SIGIO, &saved, nullptr);
    EXPECT_EQ(readAll(path), "data\n");
    removeTree(root);
}

// Two services on one root (each with its own append locks, as two tolmds
// are): one makes numbered appends while the other's appends keep failing
// before they write anything. Every acknowledged record stays, once. A
// failed append that did write part of itself takes that part back while
// it is the file's end.
TEST_P(FileServiceTest, AFailedAppendNeverTakesAnotherWritersRecords) {
    // In memory, where appends come fast enough to meet each other.
    char shm[] = "/dev/shm/tolm-appends-XXXXXX";
    const std::string root = mkdtemp(shm) != nullptr ? std::string(shm) : makeTempDir("tolm-appends");
    std::unique_ptr<RootedFs> writer = serve(root), failing = serve(root);
    ASSERT_TRUE(writer && failing);
    const std::string path = root + "/log";
    writeFile(path, "", 0644);
    // A page the failing appends' bytes lie on, which write() cannot read.
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    const char* unreadable = pages + page;

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread breaker([&] {
        while (!stop.load()) {
            if (!failing->writeTinyFile(path.c_str(), true, unreadable, 16) && errno == EFAULT) {
                ++failures;
            }
        }
    });
    // The records start once the failing appends do (a bound only for a
    // broken service: the first fails at once).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (failures.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    constexpr int kRecords = 4000;
    std::set<int> acknowledged;
    for (int i = 0; i < kRecords; ++i) {
        char record[16];
        snprintf(record, sizeof record, "r%06d\n", i);
        if (writer->writeTinyFile(path.c_str(), true, record, 8)) acknowledged.insert(i);
    }
    stop = true;
    breaker.join();
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kRecords));
    std::map<int, int> seen;
    std::istringstream lines(readAll(path));
    for (std::string line; std::getline(lines, line);) ++seen[atoi(line.c_str() + 1)];
    int lost = 0, doubled = 0;
    for (int i : acknowledged) {
        if (seen[i] == 0) ++lost;
        if (seen[i] > 1) ++doubled;
    }
    EXPECT_EQ(lost, 0) << "acknowledged records erased by the failing appends";
    EXPECT_EQ(doubled, 0);

    // Half of the bytes readable: the first half is written, then taken back.
    const std::string before = readAll(path);
    char* half = pages + page - 8;
    memcpy(half, "PARTIAL!", 8);
    errno = 0;
    EXPECT_FALSE(failing->writeTinyFile(path.c_str(), true, half, 16));
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(readAll(path), before);
    munmap(pages, 2 * page);
    removeTree(root);
}

// The scratch tree every path below is tried on.
void buildTree(const std::string& root) {
    ::mkdir(root.c_str(), 0755);
    for (const char* dir : {"e", "d"}) ::mkdir((root + "/" + dir).c_str(), 0755);
    writeFile(root + "/d/f", "f\n", 0644);
    writeFile(root + "/plain", "plain\n", 0644);
    symlink("plain", (root + "/lnk").c_str());
    symlink("d", (root + "/dlnk").c_str());
    symlink("missing", (root + "/dang").c_str());
}

// What a tree holds: each path with its type and size.
std::string describe(const std::string& root) {
    std::string all;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        DIR* dir = opendir((root + rel).c_str());
        if (dir == nullptr) return;
        std::set<std::string> names;
        while (const dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.insert(entry->d_name);
            }
        }
        closedir(dir);
        for (const auto& name : names) {
            struct stat st {};
            lstat((root + rel + "/" + name).c_str(), &st);
            all += rel + "/" + name + " " + std::to_string(st.st_mode & S_IFMT) + " " +
                   (S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_size)) + "\n";
            if (S_ISDIR(st.st_mode)) walk(rel + "/" + name);
        }
    };
    walk("");
    return all;
}

std::string answer(bool ok, int err) { return ok ? "ok" : std::string("errno ") + strerrorname_np(err); }

// Each operation and the system call that an app's own java.io.File would
// make on the same path, with what each gives.
struct Operation {
    const char* name;
    bool changesEntry;  // refused (EACCES) on the root's own entry
    std::function<std::string(RootedFs*, const std::string& path, const std::string& root)> served;
    std::function<std::string(const std::string& path, const std::string& root)> kernel;
};

std::string kernelQuery(const std::string& path, mode_t type) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "no" : answer(false, errno);
    }
    return type == 0 || (st.st_mode & S_IFMT) == type ? "yes" : "no";
}

std::string kernelWrite(const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return answer(false, errno);
    const bool ok = write(fd, "x", 1) == 1;
    const int err = errno;
    close(fd);
    return answer(ok, err);
}

const Operation kOperations[] = {
    {"isDir", false,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         bool yes = false;
         return fs->isDir(path.c_str(), &yes) ? (yes ? "yes" : "no") : answer(false, errno);
     },
     [](const std::string& path, const std::string&) { return kernelQuery(path, S_IFDIR); }},
    {"isFile", false,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         bool yes = false;
         return fs->isFile(path.c_str(), &yes) ? (yes ? "yes" : "no") : answer(false, errno);
     },
     [](const std::string& path, const std::string&) { return kernelQuery(path, S_IFREG); }},
    {"remove", true,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         const bool ok = fs->remove(path.c_str());
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string&) {
         bool ok = unlink(path.c_str()) == 0;
         if (!ok && errno == EISDIR) ok = rmdir(path.c_str()) == 0;
         return answer(ok, errno);
     }},
    {"mkdir", true,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         const bool ok = fs->mkdir(path.c_str());
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string&) {
         const bool ok = ::mkdir(path.c_str(), 0777) == 0;
         return answer(ok, errno);
     }},
    {"move from", true,
     [](RootedFs* fs, const std::string& path, const std::string& root) {
         const bool ok = fs->move(path.c_str(), (root + "/moved").c_str());
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string& root) {
         const bool ok = rename(path.c_str(), (root + "/moved").c_str()) == 0;
         return answer(ok, errno);
     }},
    {"move to", true,
     [](RootedFs* fs, const std::string& path, const std::string& root) {
         const bool ok = fs->move((root + "/d/f").c_str(), path.c_str());
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string& root) {
         const bool ok = rename((root + "/d/f").c_str(), path.c_str()) == 0;
         return answer(ok, errno);
     }},
    {"read", false,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         std::vector<unsigned char> bytes;
         const bool ok = fs->readTinyFile(path.c_str(), &bytes, 1000);
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string&) {
         const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return answer(false, errno);
         char buffer[64];
         const bool ok = read(fd, buffer, sizeof buffer) >= 0;
         const int err = errno;
         close(fd);
         return answer(ok, err);
     }},
    {"list", false,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         std::vector<std::vector<char>> names;
         const bool ok = fs->lsDir(path.c_str(), &names, 100000);
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string&) {
         const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         const int err = errno;
         if (fd >= 0) close(fd);
         return answer(fd >= 0, err);
     }},
    {"append", false,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         const bool ok = fs->writeTinyFile(path.c_str(), true, "x", 1);
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string&) { return kernelWrite(path, O_APPEND); }},
    {"replace", true,
     [](RootedFs* fs, const std::string& path, const std::string&) {
         const bool ok = fs->writeTinyFile(path.c_str(), false, "x", 1);
         return answer(ok, errno);
     },
     [](const std::string& path, const std::string&) { return kernelWrite(path, O_TRUNC); }},
};

// Every path string, through every operation, against the same system call
// on a twin of the tree: the same answer, and the same tree afterwards. A
// change of the root's own entry stays refused.
// A file that changes between the size it reports and its read is read
// as it is then: what it still holds when it shrank, every byte when it
// grew (by the one byte that shows growth, or by more), given up the room.
TEST_P(FileServiceTest, AFileThatChangesAsItIsReadIsReadAsItIsThen) {
    const std::string root = makeTempDir("tolm-changing");
    std::unique_ptr<RootedFs> fs = serve(root);
    ASSERT_TRUE(fs);
    const std::string path = root + "/f";
    // Changes the file once its size has been taken, before it is read.
    struct Sink final : RootedFs::FileSink {
        std::function<void()> change;
        std::vector<unsigned char> bytes;
        bool tookRoom = false;
        uint8_t* room(size_t size) override {
            change();
            bytes.resize(size);
            return bytes.data();
        }
        void took(size_t size) override {
            bytes.resize(size);
            tookRoom = true;
        }
        void take(std::vector<unsigned char>&& taken) override { bytes = std::move(taken); }
    };
    std::string first;
    for (int i = 0; i < 4096; ++i) first.push_back(static_cast<char>('a' + i % 26));
    const struct {
        const char* name;
        std::function<void()> change;
        bool inRoom;
    } cases[] = {
        {"unchanged", [] {}, true},
        {"shrunk", [&] { ASSERT_EQ(truncate(path.c_str(), 100), 0); }, true},
        {"emptied", [&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); }, true},
        {"one byte more", [&] { std::ofstream(path, std::ios::app) << 'Z'; }, false},
        {"a page more", [&] { std::ofstream(path, std::ios::app) << first; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, first, 0644);
        Sink sink;
        sink.change = c.change;
        ASSERT_TRUE(fs->readTinyFileInto(path.c_str(), 1 << 20, &sink)) << strerror(errno);
        EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), readAll(path));
        EXPECT_EQ(sink.tookRoom, c.inRoom);
    }
    removeTree(root);
}

TEST_P(FileServiceTest, EveryPathStringGetsTheKernelsOwnAnswer) {
    const std::string base = makeTempDir("tolm-paths");
    const std::string served = base + "/served", twin = base + "/twin";
    const struct {
        const char* rel;  // after ROOT/, or the whole path where absolute is false
        bool namesRoot;
        bool absolute;
    } paths[] = {
        {".", true, true},      {"", true, true},         {"./", true, true},
        {"e/..", true, true},   {"d//..", true, true},    {"e/.", false, true},
        {"e/", false, true},    {"e//", false, true},     {"d/f/", false, true},
        {"d/f/.", false, true}, {"d/f/..", false, true},  {"d//f", false, true},
        {"d/./f", false, true}, {"./plain", false, true}, {"d/../plain", false, true},
        {"plain/", false, true}, {"plain/.", false, true}, {"plain//", false, true},
        {"lnk/", false, true},  {"dlnk/", false, true},   {"dlnk/.", false, true},
        {"dlnk//f", false, true}, {"dang/", false, true}, {"new/", false, true},
        {"new/.", false, true}, {"new//", false, true},   {"missing/x", false, true},
        {"", false, false},
    };
    for (const auto& p : paths) {
        for (const auto& op : kOperations) {
            const std::string shown = p.absolute ? "ROOT/" + std::string(p.rel) : "\"\"";
            SCOPED_TRACE(shown + " " + op.name);
            removeTree(served);
            removeTree(twin);
            buildTree(served);
            buildTree(twin);
            std::unique_ptr<RootedFs> fs = serve(served);
            ASSERT_TRUE(fs);
            const std::string servedPath = p.absolute ? served + "/" + p.rel : p.rel;
            const std::string twinPath = p.absolute ? twin + "/" + p.rel : p.rel;
            errno = 0;
            const std::string got = op.served(fs.get(), servedPath, served);
            if (p.namesRoot && op.changesEntry) {
                EXPECT_EQ(got, "errno EACCES");
                EXPECT_EQ(describe(served), describe(twin));
                continue;
            }
            EXPECT_EQ(got, op.kernel(twinPath, twin));
            EXPECT_EQ(describe(served), describe(twin));
        }
    }
    removeTree(base);
}

// A folder whose default ACL is `acl`.
void makeInheritingFolder(const std::string& dir, const std::string& acl) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
        << strerror(errno);
}

// An extended attribute's value; "<none>" when there is none.
std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

// A replace gives the new contents the old file's owner, group, mode, access
// ACL and "user." attributes, so nobody gains or loses access: here the
// group may not read what the mask lets a named user read. It drops other
// attributes (trusted.*), as a new file has none; in a folder with a
// default ACL, a file without an ACL of its own gets none.
TEST_P(FileServiceTest, AReplaceKeepsOwnerModeAclAndUserAttributes) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: only root can give files another owner";
    const std::string root = makeTempDir("tolm-access");
    std::unique_ptr<RootedFs> fs = serve(root);
    ASSERT_TRUE(fs);
    const std::string acl = aclBytes({{kUserObj, 6, kNoId},
                                      {kUser, 4, 4545},
                                      {kGroupObj, 0, kNoId},
                                      {kMask, 4, kNoId},
                                      {kOther, 0, kNoId}});
    const std::string inherited = aclBytes({{kUserObj, 7, kNoId},
                                            {kUser, 7, 4646},
                                            {kGroupObj, 7, kNoId},
                                            {kMask, 7, kNoId},
                                            {kOther, 5, kNoId}});
    makeInheritingFolder(root + "/inheriting", inherited);
    const struct {
        const char* name;
        bool withAcl;
    } cases[] = {{"plain-folder", true}, {"inheriting/with-acl", true}, {"inheriting/without", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        writeFile(path, "old\n", 0640);
        ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
        ASSERT_EQ(removexattr(path.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA, true);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        if (c.withAcl) {
            ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
                << strerror(errno);
        }
        ASSERT_EQ(setxattr(path.c_str(), "user.origin", "app", 3, 0), 0) << strerror(errno);
        ASSERT_EQ(setxattr(path.c_str(), "trusted.note", "admin", 5, 0), 0) << strerror(errno);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        const std::string aclBefore = attribute(path, "system.posix_acl_access");

        ASSERT_TRUE(fs->writeTinyFile(path.c_str(), false, "new\n", 4)) << strerror(errno);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
        EXPECT_EQ(after.st_uid, 4242u);
        EXPECT_EQ(after.st_gid, 4343u);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << std::oct << after.st_mode;
        EXPECT_EQ(attribute(path, "system.posix_acl_access"), aclBefore);
        EXPECT_EQ(attribute(path, "user.origin"), "app");
        EXPECT_EQ(attribute(path, "trusted.note"), "<none>");
        EXPECT_EQ(readAll(path), "new\n");
    }
    removeTree(root);
}

// The kB that /proc/self/status gives for `field` ("VmHWM:", "VmRSS:").
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
    }
    return -1;
}

// A file may carry hundreds of "user." attributes of 64 KiB (tmpfs takes
// them, as XFS does): a replace keeps every one, and holds one at a time
// (its peak memory, the kernel's high-water mark reset before it, grows by
// far less than the attributes' 19 MiB).
TEST_P(FileServiceTest, AReplaceKeepsManyLargeUserAttributesOneAtATime) {
    char shm[] = "/dev/shm/tolm-attributes-XXXXXX";
    if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm here: " << strerror(errno);
    const std::string root = shm, path = root + "/file";
    writeFile(path, "old\n", 0644);
    const std::string value(65536, 'v');
    constexpr int kAttributes = 300;
    for (int i = 0; i < kAttributes; ++i) {
        const std::string name = "user.a" + std::to_string(i);
        if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
            removeTree(root);
            GTEST_SKIP() << "this tmpfs takes " << i << " attributes of 64 KiB: " << strerror(errno);
        }
    }
    std::unique_ptr<RootedFs> fs = serve(root);
    ASSERT_TRUE(fs);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const long before = statusKb("VmRSS:");
    ASSERT_TRUE(fs->writeTinyFile(path.c_str(), false, "new\n", 4)) << strerror(errno);
    const long peak = statusKb("VmHWM:");
    EXPECT_LT(peak - before, 4096) << "kB more at the replace's peak";
    EXPECT_EQ(readAll(path), "new\n");
    int kept = 0;
    std::string got(value.size() + 1, '\0');
    for (int i = 0; i < kAttributes; ++i) {
        const std::string name = "user.a" + std::to_string(i);
        const ssize_t size = getxattr(path.c_str(), name.c_str(), got.data(), got.size());
        kept += size == static_cast<ssize_t>(value.size()) && got.compare(0, value.size(), value) == 0;
    }
    EXPECT_EQ(kept, kAttributes);
    removeTree(root);
}

// What the service makes anew (a file by a replace or an append, a folder)
// has the access that open(O_CREAT) and mkdir() give it: 0666 or 0777 less
// the umask, or the folder's default ACL in its place.
TEST_P(FileServiceTest, NewFilesAndFoldersTakeTheUmaskOrTheFoldersDefaultAcl) {
    const std::string root = makeTempDir("tolm-new");
    const std::string inherited = aclBytes({{kUserObj, 7, kNoId},
                                            {kUser, 7, geteuid() + 1000},
                                            {kGroupObj, 5, kNoId},
                                            {kMask, 7, kNoId},
                                            {kOther, 0, kNoId}});
    makeInheritingFolder(root + "/inheriting", inherited);
    const mode_t savedMask = umask(027);
    std::unique_ptr<RootedFs> fs = serve(root);
    ASSERT_TRUE(fs);
    for (const char* dir : {"", "inheriting/"}) {
        SCOPED_TRACE(dir);
        const std::string base = root + "/" + dir;
        // What the kernel itself makes there.
        const int fd = open((base + "by-open").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(::mkdir((base + "by-mkdir").c_str(), 0777), 0);
        struct stat byOpen {}, byMkdir{};
        ASSERT_EQ(stat((base + "by-open").c_str(), &byOpen), 0);
        ASSERT_EQ(stat((base + "by-mkdir").c_str(), &byMkdir), 0);
        EXPECT_EQ(byOpen.st_mode & 0777, *dir == '\0' ? 0640u : 0660u);

        ASSERT_TRUE(fs->writeTinyFile((base + "replaced").c_str(), false, "x", 1)) << strerror(errno);
        ASSERT_TRUE(fs->writeTinyFile((base + "appended").c_str(), true, "x", 1)) << strerror(errno);
        ASSERT_TRUE(fs->mkdir((base + "made").c_str())) << strerror(errno);
        for (const char* name : {"replaced", "appended", "made"}) {
            SCOPED_TRACE(name);
            const bool folder = strcmp(name, "made") == 0;
            const std::string like = base + (folder ? "by-mkdir" : "by-open");
            struct stat st {};
            ASSERT_EQ(stat((base + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, (folder ? byMkdir : byOpen).st_mode & 07777)
                << std::oct << (st.st_mode & 07777);
            EXPECT_EQ(attribute(base + name, "system.posix_acl_access"),
                      attribute(like, "system.posix_acl_access"));
        }
    }
    umask(savedMask);
    removeTree(root);
}

INSTANTIATE_TEST_SUITE_P(BothWays, FileServiceTest,
                         ::testing::Values(RootedFs::Confinement::kKernel,
                                           RootedFs::Confinement::kWalk),
                         confinementName);

}  // namespace
}  // namespace tolmtest

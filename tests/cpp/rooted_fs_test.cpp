// tolmd's confinement beneath its root, for both ways of resolving a path:
// the same table of paths must give the same answers, and nothing outside
// the root may change.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "RootedFs.h"
#include "confinement.h"
#include "deep_paths.h"
#include "harness.h"

namespace tolmtest {
namespace {

using android::base::unique_fd;
using tolm::RootedFs;

void sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

class RootedFsTest : public ::testing::TestWithParam<RootedFs::Confinement> {
protected:
    void SetUp() override {
        root = makeTempDir("tolm-confine");
        outside = makeTempDir("tolm-outside");
        sh("cd " + root +
           " && mkdir -p dir/sub && echo data > dir/file && "
           "ln -s dir inner && ln -s ../file dir/sub/up && ln -s " +
           outside +
           " abs && "
           "ln -s .. parent && ln -s dir/../.. sneaky && ln -s loop loop && ln -s missing dangling "
           "&& "
           "ln -s /proc/self/root magic && ln -s " +
           root + "/dir absinside");
        sh("echo keep > " + outside + "/keep");
        if (GetParam() == RootedFs::Confinement::kKernel && !kernelConfinementHere(root)) {
            GTEST_SKIP() << kNoKernelConfinement;
        }
        std::string error;
        fs = RootedFs::open(root, &error, GetParam());
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(fs->confinement(), GetParam());
    }
    void TearDown() override { sh("rm -rf " + root + " " + outside); }

    std::string p(const std::string& rel) { return root + "/" + rel; }

    std::string root, outside;
    std::unique_ptr<RootedFs> fs;
};

TEST_P(RootedFsTest, QueriesAnswerInsideAndRefuseWhatLeaves) {
    struct Case {
        std::string path;
        int err;     // 0: answered
        bool isDir;  // the answer when answered
        bool exists;
    };
    const Case cases[] = {
        {p("dir"), 0, true, true},
        {p("dir/file"), 0, false, true},
        {p("inner/file"), 0, false, true},  // relative symlink inside
        {p("dir/sub/up"), 0, false, true},  // symlink through ".." inside
        {p("dir/sub/../file"), 0, false, true},
        {p(""), 0, true, true},
        {p("missing"), 0, false, false},
        {p("dir/file/below"), 0, false, false},  // a file in the middle
        {p("dangling"), 0, false, false},
        {p(".."), EACCES, false, false},
        {p("dir/../../x"), EACCES, false, false},
        {p("abs"), EACCES, false, false},       // absolute symlink out
        {p("abs/keep"), EACCES, false, false},  // symlinked directory in the middle
        {p("parent/x"), EACCES, false, false},  // relative symlink out
        {p("sneaky"), EACCES, false, false},
        {p("absinside"), EACCES, false, false},  // absolute even though it points inside
        {p("magic/etc"), EACCES, false, false},
        {p("loop"), ELOOP, false, false},
        {outside + "/keep", EACCES, false, false},
        {root + "x/y", EACCES, false, false},
        {"relative/path", EINVAL, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool answer = true;
        errno = 0;
        const bool ok = fs->isDir(c.path.c_str(), &answer);
        if (c.err != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, c.err);
        } else {
            ASSERT_TRUE(ok) << strerror(errno);
            EXPECT_EQ(answer, c.isDir);
            ASSERT_TRUE(fs->exists(c.path.c_str(), &answer));
            EXPECT_EQ(answer, c.exists);
        }
    }
}

TEST_P(RootedFsTest, NothingOutsideChangesThroughAnyOperation) {
    const std::string escapes[] = {p("abs/keep"), p("parent/" + outside.substr(5) + "/keep"),
                                   p("../" + outside.substr(5) + "/keep"), outside + "/keep"};
    for (const auto& e : escapes) {
        SCOPED_TRACE(e);
        errno = 0;
        EXPECT_FALSE(fs->remove(e.c_str()));
        EXPECT_FALSE(fs->mkdir((e + "2").c_str()));
        EXPECT_FALSE(fs->move(p("dir/file").c_str(), e.c_str()));
        EXPECT_FALSE(fs->move(e.c_str(), p("taken").c_str()));
        EXPECT_FALSE(fs->writeTinyFile(e.c_str(), false, "x", 1));
        EXPECT_FALSE(fs->writeTinyFile(e.c_str(), true, "x", 1));
        std::vector<unsigned char> bytes;
        EXPECT_FALSE(fs->readTinyFile(e.c_str(), &bytes, 1000));
        std::vector<std::vector<char>> names;
        EXPECT_FALSE(fs->lsDir((e + "/..").c_str(), &names, 100000));
    }
    std::ifstream keep(outside + "/keep");
    std::string text;
    std::getline(keep, text);
    EXPECT_EQ(text, "keep");
    struct stat st {};
    EXPECT_NE(stat((outside + "/keep2").c_str(), &st), 0);
    EXPECT_NE(stat(p("taken").c_str(), &st), 0);
    EXPECT_EQ(stat(p("dir/file").c_str(), &st), 0);
}

TEST_P(RootedFsTest, OperationsInsideWorkThroughSymlinks) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(fs->readTinyFile(p("inner/file").c_str(), &bytes, 100));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "data\n");
    EXPECT_TRUE(fs->writeTinyFile(p("inner/new").c_str(), true, "ab", 2));
    EXPECT_TRUE(fs->writeTinyFile(p("inner/new").c_str(), false, "xyz", 3)) << strerror(errno);
    ASSERT_TRUE(fs->readTinyFile(p("dir/new").c_str(), &bytes, 100));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
    EXPECT_TRUE(fs->mkdir(p("inner/made").c_str()));
    EXPECT_TRUE(fs->move(p("inner/made").c_str(), p("dir/sub/moved").c_str()));
    std::vector<std::vector<char>> names;
    ASSERT_TRUE(fs->lsDir(p("inner/sub").c_str(), &names, 100000));
    EXPECT_EQ(names.size(), 2u);  // "up" and "moved"
    EXPECT_TRUE(fs->remove(p("dir/sub/moved").c_str()));
    EXPECT_TRUE(fs->remove(p("inner").c_str())) << "removes the symlink, not its target";
    bool answer = false;
    ASSERT_TRUE(fs->isDir(p("dir").c_str(), &answer));
    EXPECT_TRUE(answer);
}

// The root's own entry, what lies above the root and what is too long are
// refused with the same error by every operation, whichever way paths are
// resolved.
TEST_P(RootedFsTest, EveryOperationRefusesTheRootsEntryAndTooLongPathsAlike) {
    std::string deep;  // short names, more than PATH_MAX bytes in all
    while (deep.size() < PATH_MAX + 10) deep += "d/";
    const struct {
        std::string path;
        int err;
        bool changesOnly;  // the path names the root: reading it is fine
    } cases[] = {
        {p(".."), EACCES, false},
        {p("dir/../.."), EACCES, false},
        {p("parent/.."), EACCES, false},  // a symlink to the root's parent
        {p("dir/.."), EACCES, true},
        {p(deep + "x"), ENAMETOOLONG, false},
        {p(std::string(NAME_MAX + 1, 'n')), ENAMETOOLONG, false},
    };
    using Op = std::function<bool(const char*)>;
    std::vector<unsigned char> bytes;
    std::vector<std::vector<char>> names;
    bool answer = false;
    const std::pair<const char*, Op> changes[] = {
        {"remove", [&](const char* path) { return fs->remove(path); }},
        {"mkdir", [&](const char* path) { return fs->mkdir(path); }},
        {"move from", [&](const char* path) { return fs->move(path, p("moved").c_str()); }},
        {"move to", [&](const char* path) { return fs->move(p("dir/file").c_str(), path); }},
        {"replace", [&](const char* path) { return fs->writeTinyFile(path, false, "x", 1); }},
    };
    const std::pair<const char*, Op> others[] = {
        {"append", [&](const char* path) { return fs->writeTinyFile(path, true, "x", 1); }},
        {"read", [&](const char* path) { return fs->readTinyFile(path, &bytes, 100); }},
        {"list", [&](const char* path) { return fs->lsDir(path, &names, 100000); }},
        {"isDir", [&](const char* path) { return fs->isDir(path, &answer); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        std::vector<std::pair<const char*, Op>> ops(std::begin(changes), std::end(changes));
        if (!c.changesOnly) ops.insert(ops.end(), std::begin(others), std::end(others));
        for (const auto& op : ops) {
            errno = 0;
            EXPECT_FALSE(op.second(c.path.c_str())) << op.first;
            EXPECT_EQ(errno, c.err) << op.first << ": " << strerror(errno);
        }
    }
    struct stat st {};
    EXPECT_EQ(stat(p("dir/file").c_str(), &st), 0);
}

// RESOLVE_BENEATH gives up on ".." while any rename runs on the machine;
// the answers must not depend on that.
TEST_P(RootedFsTest, DotDotQueriesAnswerWhileAnotherThreadRenames) {
    sh("mkdir " + p("elsewhere") + " && touch " + p("elsewhere/a"));
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        const std::string a = p("elsewhere/a"), b = p("elsewhere/b");
        while (!stop.load()) {
            rename(a.c_str(), b.c_str());
            rename(b.c_str(), a.c_str());
        }
    });
    const std::string path = p("dir/sub/../../dir/file");
    int failures = 0, lastErr = 0;
    for (int i = 0; i < 20000; ++i) {
        bool answer = false;
        if (!fs->isFile(path.c_str(), &answer) || !answer) {
            ++failures;
            lastErr = errno;
        }
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(failures, 0) << "last errno " << lastErr;
}

// A device or a FIFO is refused without being opened: an open can have
// effects of its own, and these would fail (a FIFO without a reader, a
// character device without a driver).
TEST_P(RootedFsTest, SpecialFilesAreRefusedWithoutBeingOpened) {
    std::vector<std::string> specials{"fifo"};
    sh("mkfifo " + p("fifo"));
    if (geteuid() == 0) {
        // Major 241 (a number for local use) has no driver here.
        ASSERT_EQ(mknod(p("nodriver").c_str(), S_IFCHR | 0600, makedev(241, 7)), 0);
        specials.push_back("nodriver");
    } else {
        fprintf(stderr, "not root: the character device case needs mknod()\n");
    }
    for (const auto& name : specials) {
        SCOPED_TRACE(name);
        std::vector<unsigned char> bytes;
        errno = 0;
        EXPECT_FALSE(fs->readTinyFile(p(name).c_str(), &bytes, 100));
        EXPECT_EQ(errno, EINVAL) << strerror(errno);
        errno = 0;
        EXPECT_FALSE(fs->writeTinyFile(p(name).c_str(), true, "x", 1));
        EXPECT_EQ(errno, EINVAL) << strerror(errno);
    }
    // A dangling symlink still gets its target created by an append.
    EXPECT_TRUE(fs->writeTinyFile(p("dangling").c_str(), true, "x", 1)) << strerror(errno);
    bool answer = false;
    ASSERT_TRUE(fs->isFile(p("missing").c_str(), &answer));
    EXPECT_TRUE(answer);
}

// Temporary files of replaces never show in a listing, and those a crash
// left behind are removed at the next start from the records kept of them;
// nothing a record names is removed unless it is such a file beneath the
// root.
TEST_P(RootedFsTest, LeftoverTemporariesAreHiddenAndRemovedFromTheirRecords) {
    const std::string records = makeTempDir("tolm-records");
    const std::string temp = ".file.tolm-0123456789abcdef";
    const std::string lookalike = ".file.tolm-0123456789abcdeX";
    const std::string unrecorded = ".x.tolm-00000000000000aa";
    sh("cd " + root + "/dir && touch " + temp + " " + lookalike + " " + unrecorded);
    sh("touch " + outside + "/" + temp);
    auto writeRecord = [&](const std::string& key, const std::string& path) {
        std::ofstream(records + "/" + key) << path;
    };
    writeRecord("0123456789abcdef", p("dir/" + temp));
    writeRecord("1111111111111111", p("dir/" + lookalike));  // not of the form
    writeRecord("2222222222222222", outside + "/" + temp);   // outside the root
    writeRecord("3333333333333333", p("dir/file"));

    std::vector<std::vector<char>> names;
    ASSERT_TRUE(fs->lsDir(p("dir").c_str(), &names, 100000));
    std::vector<std::string> listed;
    for (const auto& n : names) listed.emplace_back(n.data());
    EXPECT_EQ(std::count(listed.begin(), listed.end(), temp), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), unrecorded), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), lookalike), 1);

    std::string error;
    EXPECT_EQ(fs->keepTemporaryRecords(records, &error), 1) << error;
    struct stat st {};
    EXPECT_NE(lstat(p("dir/" + temp).c_str(), &st), 0);
    EXPECT_EQ(lstat(p("dir/" + lookalike).c_str(), &st), 0);
    EXPECT_EQ(lstat((outside + "/" + temp).c_str(), &st), 0);
    EXPECT_EQ(lstat(p("dir/file").c_str(), &st), 0);
    EXPECT_EQ(lstat(p("dir/" + unrecorded).c_str(), &st), 0) << "not recorded: kept";

    // Replaces go on, and leave no record behind.
    EXPECT_TRUE(fs->writeTinyFile(p("dir/file").c_str(), false, "new", 3));
    EXPECT_EQ(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "records left";
    sh("rm -rf " + records);
}

// A new file's mode comes from the umask, which tolmd must not set for a
// moment while serving: a directory made meanwhile on another thread would
// be made without it (world-writable under a umask of 022).
TEST_P(RootedFsTest, ReplacesNeverLetAnotherThreadsDirectoryEscapeTheUmask) {
    // In memory, where a replace's sync costs nothing and replaces come
    // fast enough to meet the mkdirs.
    char shm[] = "/dev/shm/tolm-umask-XXXXXX";
    const bool inMemory = mkdtemp(shm) != nullptr;
    const std::string base = inMemory ? std::string(shm) : root;
    auto p = [&base](const std::string& rel) { return base + "/" + rel; };
    const mode_t saved = umask(022);
    std::string error;
    std::unique_ptr<RootedFs> masked = RootedFs::open(base, &error, GetParam());
    ASSERT_TRUE(masked) << error;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string file = p("new-" + std::to_string(i % 50));
            masked->writeTinyFile(file.c_str(), false, "x", 1);
            masked->remove(file.c_str());
        }
    });
    int open = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::string dir = p("made");
        ASSERT_TRUE(masked->mkdir(dir.c_str())) << strerror(errno);
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        if ((st.st_mode & 022) != 0) ++open;
        ASSERT_TRUE(masked->remove(dir.c_str()));
    }
    stop = true;
    writer.join();
    umask(saved);
    if (inMemory) sh("rm -rf " + base);
    EXPECT_EQ(open, 0) << "directories made without the umask";
}

// Replacing what is no regular file (a symlink, a FIFO) makes a new file
// under the umask, as creating one does; the service never hands out a file
// open to everyone.
TEST_P(RootedFsTest, ReplacingALinkOrAFifoMakesAFileUnderTheUmask) {
    sh("mkfifo " + p("fifo"));
    const mode_t saved = umask(022);
    std::string error;
    std::unique_ptr<RootedFs> masked = RootedFs::open(root, &error, GetParam());
    umask(saved);
    ASSERT_TRUE(masked) << error;
    for (const char* name : {"dangling", "fifo"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(masked->writeTinyFile(p(name).c_str(), false, "x", 1)) << strerror(errno);
        struct stat st {};
        ASSERT_EQ(lstat(p(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// Appends are kept apart by a lock of tolmd's own: another process that can
// read a file, and so flock() it, cannot hold up the service's appends.
TEST_P(RootedFsTest, ALockHeldOnTheFileByAnotherOpenerDoesNotHoldUpAppends) {
    const int other = open(p("dir/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    std::promise<bool> appended;
    std::future<bool> done = appended.get_future();
    std::thread appender(
        [&] { appended.set_value(fs->writeTinyFile(p("dir/file").c_str(), true, "more\n", 5)); });
    // Only a bound for a broken service: the append needs no time at all
    // unless it waits for the lock.
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    close(other);  // lets a waiting append go, so the thread can end
    appender.join();
    EXPECT_TRUE(finished) << "the append waited for another opener's flock()";
    EXPECT_TRUE(done.get());
    std::ifstream in(p("dir/file"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "data\nmore\n");
}

// The kernel follows 40 symlinks in one resolution and fails the 41st with
// ELOOP; the walk follows as many.
TEST_P(RootedFsTest, FortySymlinksAreFollowedAndTheFortyFirstIsELOOP) {
    for (const int links : {40, 41}) {
        SCOPED_TRACE(links);
        const std::string chain = "chain" + std::to_string(links);
        ASSERT_EQ(::mkdir(p(chain).c_str(), 0755), 0);
        for (int i = 1; i <= links; ++i) {
            const std::string target = i == links ? "../dir" : "l" + std::to_string(i + 1);
            ASSERT_EQ(symlink(target.c_str(), p(chain + "/l" + std::to_string(i)).c_str()), 0);
        }
        bool answer = false;
        errno = 0;
        const bool ok = fs->isFile(p(chain + "/l1/file").c_str(), &answer);
        if (links == 40) {
            EXPECT_TRUE(ok && answer) << strerror(errno);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, ELOOP) << strerror(errno);
        }
    }
}

// A walk's ".." is taken only into the very folder it came down through:
// while another thread moves ROOT/a/b/c up to ROOT/c and back, a path that
// goes down to c and up two levels, then into a sibling of the root, never
// reaches that sibling. (Taken as the walk's own parent, c's new parent,
// the root, would be one level too high, and the next ".." would leave it.)
TEST_P(RootedFsTest, ADotDotNeverLeavesTheRootThroughAFolderMovedMeanwhile) {
    sh("mkdir -p " + p("a/b/c"));
    const std::string sibling = outside.substr(outside.rfind('/') + 1);
    const std::string path = p("a/b/c/../../" + sibling + "/keep");
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        const std::string deep = p("a/b/c"), high = p("c");
        while (!stop.load()) {
            rename(deep.c_str(), high.c_str());
            rename(high.c_str(), deep.c_str());
        }
    });
    int escaped = 0;
    for (int i = 0; i < 20000; ++i) {
        bool answer = false;
        if (fs->isFile(path.c_str(), &answer) && answer) ++escaped;
    }
    stop = true;
    mover.join();
    EXPECT_EQ(escaped, 0) << "a file outside the root was found";
}

// The descriptors this process has open.
int openDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
    return count - 1;  // less the listing's own
}

// However deep a path or long its chain of symlinks, a call holds a few
// descriptors: with six to spare it answers the deepest path there can be,
// a chain of 40 symlinks that each go 600 folders down and back up, and
// ".." out of 600 folders while renames run (where the kernel's lookup
// gives up and the walk takes over).
TEST_P(RootedFsTest, ACallHoldsAFewDescriptorsHoweverDeepItsPathOrLongItsSymlinks) {
    const DeepPaths deep = makeDeepPaths(root);
    ASSERT_FALSE(deep.chain.empty()) << "could not make the deep paths";
    const std::string deepAndBack = p(deep.downAndUp + "dir/file");
    std::atomic<bool> stop{false};
    sh("mkdir " + p("elsewhere") + " && touch " + p("elsewhere/a"));
    std::thread renamer([&] {
        const std::string a = p("elsewhere/a"), b = p("elsewhere/b");
        while (!stop.load()) {
            rename(a.c_str(), b.c_str());
            rename(b.c_str(), a.c_str());
        }
    });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(openDescriptors() + 6);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const struct {
        std::string path;
        mode_t type;
    } cases[] = {{p(deep.deepest), S_IFDIR}, {p(deep.chain), S_IFDIR}, {deepAndBack, S_IFREG}};
    std::vector<std::string> failed;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            bool answer = false;
            const bool ok = c.type == S_IFDIR ? fs->isDir(c.path.c_str(), &answer)
                                              : fs->isFile(c.path.c_str(), &answer);
            if (!ok || !answer) failed.push_back(c.path.substr(root.size(), 40) + ": " + strerror(errno));
        }
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    stop = true;
    renamer.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first " << failed[0];
}

// An append that makes its file and then fails (here past the file-size
// limit, EFBIG) takes the file away again; one that fails on a file that
// was there leaves it as it was.
TEST_P(RootedFsTest, AFailedAppendLeavesNoFileItMade) {
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit none = was;
    none.rlim_cur = 5;  // "data\n" fits, no more
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    errno = 0;
    const bool made = fs->writeTinyFile(p("dir/new").c_str(), true, "too long", 8);
    const int madeErr = errno;
    errno = 0;
    const bool grown = fs->writeTinyFile(p("dir/file").c_str(), true, "more", 4);
    const int grownErr = errno;
    setrlimit(RLIMIT_FSIZE, &was);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_FALSE(made);
    EXPECT_EQ(madeErr, EFBIG) << strerror(madeErr);
    struct stat st {};
    EXPECT_NE(lstat(p("dir/new").c_str(), &st), 0) << "the failed append left the file it made";
    EXPECT_FALSE(grown);
    EXPECT_EQ(grownErr, EFBIG) << strerror(grownErr);
    std::ifstream in(p("dir/file"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "data\n");
}

// The same on a full disk (ENOSPC), once part of the append was written:
// a tmpfs of four pages takes 16 KiB of a 64 KiB append.
TEST_P(RootedFsTest, AnAppendThatFillsTheDiskLeavesNoFileItMade) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: the small file system is a tmpfs mount";
    const std::string small = makeTempDir("tolm-full");
    if (system(("mount -t tmpfs -o size=16k tolm-full " + small).c_str()) != 0) {
        rmdir(small.c_str());
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    std::string error;
    std::unique_ptr<RootedFs> full = RootedFs::open(small, &error, GetParam());
    ASSERT_TRUE(full) << error;
    const std::string bytes(64 * 1024, 'x');
    errno = 0;
    const bool ok = full->writeTinyFile((small + "/new").c_str(), true, bytes.data(), bytes.size());
    const int err = errno;
    struct stat st {};
    const bool left = lstat((small + "/new").c_str(), &st) == 0;
    full.reset();
    sh("umount " + small + " && rmdir " + small);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, ENOSPC) << strerror(err);
    EXPECT_FALSE(left) << "the failed append left the file it made";
}

// A replace in an append-only folder cannot rename over its target nor
// remove its temporary: the temporary keeps its record, and the next start
// removes it once it can.
TEST_P(RootedFsTest, AReplacesTemporaryThatCannotBeRemovedKeepsItsRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: chattr +a needs CAP_LINUX_IMMUTABLE";
    const std::string records = makeTempDir("tolm-records");
    std::string error;
    ASSERT_EQ(fs->keepTemporaryRecords(records, &error), 0) << error;
    if (system(("chattr +a " + p("dir") + " 2>/dev/null").c_str()) != 0) {
        sh("rm -rf " + records);
        GTEST_SKIP() << "the file system here has no append-only folders";
    }
    errno = 0;
    EXPECT_FALSE(fs->writeTinyFile(p("dir/file").c_str(), false, "new", 3));
    EXPECT_EQ(errno, EPERM) << strerror(errno);
    std::vector<std::string> temps;
    DIR* dir = opendir(p("dir").c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        if (RootedFs::isTemporaryName(entry->d_name)) temps.emplace_back(entry->d_name);
    }
    closedir(dir);
    if (temps.empty() && getenv("TOLM_TEST_WRAPPER") != nullptr) {
        sh("chattr -a " + p("dir") + " && rm -rf " + records);
        GTEST_SKIP() << "under the emulator the replace failed before it named its temporary";
    }
    ASSERT_EQ(temps.size(), 1u) << "one temporary left where it could not be removed";
    EXPECT_NE(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "its record dropped";
    // A start while it still cannot be removed keeps the record too.
    std::unique_ptr<RootedFs> early = RootedFs::open(root, &error, GetParam());
    ASSERT_TRUE(early) << error;
    EXPECT_EQ(early->keepTemporaryRecords(records, &error), 0) << error;
    sh("chattr -a " + p("dir"));
    EXPECT_NE(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "its record dropped";
    std::unique_ptr<RootedFs> next = RootedFs::open(root, &error, GetParam());
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(next->keepTemporaryRecords(records, &error), 1) << error;
    struct stat st {};
    EXPECT_NE(lstat(p("dir/" + temps[0]).c_str(), &st), 0) << "the temporary stayed";
    EXPECT_EQ(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "record kept";
    sh("rm -rf " + records);
}

// The record of a temporary deep in the root, whose own path (a few
// characters longer than its target's) is longer than PATH_MAX, still
// lets the next start remove it: the path is taken as a folder and a name,
// as the replace took it.
TEST_P(RootedFsTest, ATemporaryDeeperThanAPathCanNameIsRemovedAtTheNextStart) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: an append-only folder needs CAP_LINUX_IMMUTABLE";
    const std::string records = makeTempDir("tolm-records");
    std::string error;
    ASSERT_EQ(fs->keepTemporaryRecords(records, &error), 0) << error;
    // 16 levels of 254 characters: the target "file" fits a path, its
    // temporary's name (23 characters longer) does not.
    std::string deep;
    unique_fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 16; ++level) {
        const std::string name(254, static_cast<char>('a' + level));
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0) << strerror(errno);
        dir.reset(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.ok()) << strerror(errno);
        deep += (level == 0 ? "" : "/") + name;
    }
    ASSERT_LT(deep.size() + strlen("/file"), static_cast<size_t>(PATH_MAX));
    ASSERT_GE(deep.size() + strlen("/.file.tolm-0123456789abcdef"), static_cast<size_t>(PATH_MAX));
    int flags = 0;
    if (ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_APPEND_FL, ioctl(dir, FS_IOC_SETFLAGS, &flags)) != 0) {
        sh("rm -rf " + records);
        GTEST_SKIP() << "the file system here has no append-only folders";
    }
    errno = 0;
    EXPECT_FALSE(fs->writeTinyFile(p(deep + "/file").c_str(), false, "new", 3));
    flags &= ~FS_APPEND_FL;
    ASSERT_EQ(ioctl(dir, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    std::vector<std::string> temps;
    {
        DIR* list = fdopendir(dup(dir));
        ASSERT_NE(list, nullptr);
        while (const dirent* entry = readdir(list)) {
            if (RootedFs::isTemporaryName(entry->d_name)) temps.emplace_back(entry->d_name);
        }
        closedir(list);
    }
    if (temps.empty() && getenv("TOLM_TEST_WRAPPER") != nullptr) {
        sh("rm -rf " + records);
        GTEST_SKIP() << "under the emulator the replace failed before it named its temporary";
    }
    ASSERT_EQ(temps.size(), 1u) << "one temporary left where it could not be removed";
    std::unique_ptr<RootedFs> next = RootedFs::open(root, &error, GetParam());
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(next->keepTemporaryRecords(records, &error), 1) << error;
    struct stat st {};
    EXPECT_NE(fstatat(dir, temps[0].c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << "the temporary stayed";
    EXPECT_EQ(system(("test -z \"$(ls -A " + records + ")\"").c_str()), 0) << "record kept";
    sh("rm -rf " + records);
}

INSTANTIATE_TEST_SUITE_P(BothWays, RootedFsTest,
                         ::testing::Values(RootedFs::Confinement::kKernel,
                                           RootedFs::Confinement::kWalk),
                         confinementName);

}  // namespace
}  // namespace tolmtest

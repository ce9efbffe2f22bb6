// The real tolmd's file service, watched from outside: every acknowledged
// change is synced before its answer (its system calls traced in order),
// every failed sync fails the call and leaves nothing behind (failures
// injected), the descriptors one app's calls take leave another app's
// calls theirs, and a root tolmd refuses to serve without the kernel's
// hard-link protection. Both confinements, every test.

#include <binder/IServiceManager.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IPriviledgedProcService.h"
#include "RootedFs.h"
#include "acl.h"
#include "child.h"
#include "confinement.h"
#include "deep_paths.h"
#include "harness.h"
#include "raw_service.h"

extern char** environ;

namespace tolmtest {
namespace {

using android::IPriviledgedProcService;
using android::sp;

void sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

std::string strace() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

sp<IPriviledgedProcService> service() {
    return IPriviledgedProcService::asInterface(lookUp());
}

std::string registry() { return getenv("TOLM_BINDER_DIR"); }
std::string recordsDir() { return registry() + "/" + kServiceName + ".temporaries"; }

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// One change as an app asks for it, on the tree that prepare() makes.
struct Change {
    const char* name;
    std::function<bool(IPriviledgedProcService&, const std::string& root)> call;
};

const std::vector<Change>& changes() {
    static const std::vector<Change> all = {
        {"mkdir", [](IPriviledgedProcService& s, const std::string& r) { return s.mkdir((r + "/a/new").c_str()); }},
        {"remove-file", [](IPriviledgedProcService& s, const std::string& r) { return s.remove((r + "/a/old").c_str()); }},
        {"remove-folder", [](IPriviledgedProcService& s, const std::string& r) { return s.remove((r + "/a/empty").c_str()); }},
        {"move-within", [](IPriviledgedProcService& s, const std::string& r) {
             return s.move((r + "/a/old").c_str(), (r + "/a/renamed").c_str());
         }},
        {"move-across", [](IPriviledgedProcService& s, const std::string& r) {
             return s.move((r + "/a/old").c_str(), (r + "/b/moved").c_str());
         }},
        {"append", [](IPriviledgedProcService& s, const std::string& r) {
             char bytes[] = "more\n";
             return s.writeTinyFile((r + "/a/old").c_str(), true, bytes, 5);
         }},
        {"append-new", [](IPriviledgedProcService& s, const std::string& r) {
             char bytes[] = "made\n";
             return s.writeTinyFile((r + "/a/appended").c_str(), true, bytes, 5);
         }},
        {"replace", [](IPriviledgedProcService& s, const std::string& r) {
             char bytes[] = "new\n";
             return s.writeTinyFile((r + "/a/old").c_str(), false, bytes, 4);
         }},
        {"replace-new", [](IPriviledgedProcService& s, const std::string& r) {
             char bytes[] = "new\n";
             return s.writeTinyFile((r + "/a/replaced").c_str(), false, bytes, 4);
         }},
    };
    return all;
}

void prepare(const std::string& root) {
    sh("rm -rf " + root + " && mkdir -p " + root + "/a/empty " + root + "/b && echo old > " + root +
       "/a/old");
}

// One completed system call of a trace (strace -f -y), its descriptors'
// paths shown as N</path>.
struct Call {
    int tid;
    std::string name, args;
    long result;
    std::string resultPath;  // a descriptor's path, for a call that opens one
};

// The first argument's descriptor path, or the descriptor number alone.
std::string fdPath(const std::string& arg) {
    const size_t open = arg.find('<');
    return open == std::string::npos ? "" : arg.substr(open + 1, arg.rfind('>') - open - 1);
}

std::vector<std::string> splitArgs(const std::string& args) {
    std::vector<std::string> parts;
    std::string part;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const char c = args[i];
        if (quoted) {
            part += c;
            if (c == '\\' && i + 1 < args.size()) part += args[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '<' || c == '{' || c == '[') ++depth;
        if (c == '>' || c == '}' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(part);
            part.clear();
            if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
            continue;
        }
        part += c;
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The trace's calls in the order they completed, a call interrupted by
// another thread's line joined with its end.
std::vector<Call> readTrace(const std::string& file) {
    std::vector<Call> calls;
    std::map<int, std::string> unfinished;
    std::ifstream in(file);
    static const std::regex whole(R"(^(\d+) +(\w+)\((.*)\) += (-?\d+)(<(.*)>)?.*$)");
    static const std::regex head(R"(^(\d+) +(.*) <unfinished \.\.\.>$)");
    static const std::regex tail(R"(^(\d+) +<\.\.\. \w+ resumed>(.*)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            unfinished[std::stoi(m[1])] = m[2];
            continue;
        }
        if (std::regex_match(line, m, tail)) {
            const int tid = std::stoi(m[1]);
            line = std::to_string(tid) + " " + unfinished[tid] + std::string(m[2]);
            unfinished.erase(tid);
        }
        if (!std::regex_match(line, m, whole)) continue;
        calls.push_back({std::stoi(m[1]), m[2], m[3], std::stol(m[4]), m[6]});
    }
    return calls;
}

class TolmdFilesTest : public ::testing::TestWithParam<tolm::RootedFs::Confinement> {
protected:
    void SetUp() override {
        root = makeTempDir("tolm-files");
        if (GetParam() == tolm::RootedFs::Confinement::kKernel && !kernelConfinementHere(root)) {
            GTEST_SKIP() << kNoKernelConfinement;
        }
        confine = GetParam() == tolm::RootedFs::Confinement::kKernel ? "kernel" : "walk";
    }
    void TearDown() override { system(("rm -rf " + root).c_str()); }

    // Skips unless strace can watch tolmd here.
    bool traceable() {
        if (getenv("TOLM_TEST_WRAPPER") != nullptr) {
            return false;  // it would watch the emulator's calls, not tolmd's
        }
        return !strace().empty();
    }

    // tolmd under strace, its calls written to `trace`, with `extra` options.
    std::unique_ptr<Child> traced(const std::string& trace, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-f", "-qq", "-y", "-o", trace};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--", TOLM_TEST_TOLMD, "--root", root, "--confine", confine,
                                 "--threads", "1"});
        return startTolmd(args, {}, strace());
    }

    // Stops a traced tolmd: the signal goes to tolmd itself (strace would
    // only let go of it), and strace ends with it.
    static void stop(Child* tracer) {
        std::ifstream children("/proc/" + std::to_string(tracer->pid()) + "/task/" +
                               std::to_string(tracer->pid()) + "/children");
        pid_t tolmd = 0;
        if (children >> tolmd) kill(tolmd, SIGTERM);
        tracer->wait();
    }

    std::string root, confine;
};

// The order of a traced tolmd's system calls: each change's folders (and,
// for a write, its file) are synced after the change and before the reply
// is sent; a replace's contents and record are synced before the
// temporary has its name, so that a power cut at any point leaves the old
// file or the new one, and no named temporary without a durable record.
TEST_P(TolmdFilesTest, EveryAcknowledgedChangeIsSyncedBeforeItsAnswer) {
    if (!traceable()) GTEST_SKIP() << "strace is not installed, or tolmd runs under an emulator";
    const std::string trace = root + ".trace";
    std::map<std::string, std::string> roots;  // a tree of its own for each change
    for (const auto& c : changes()) {
        roots[c.name] = root + "/" + c.name;
        prepare(roots[c.name]);
    }
    {
        auto tolmd = traced(trace, {"-e", "trace=fsync,fdatasync,mkdirat,mkdir,unlinkat,unlink,rmdir,"
                                          "renameat,renameat2,rename,linkat,openat,write,sendmsg"});
        sp<IPriviledgedProcService> s = service();
        ASSERT_NE(s, nullptr);
        for (const auto& c : changes()) {
            EXPECT_TRUE(c.call(*s, roots[c.name])) << c.name << ": " << strerror(errno);
        }
        stop(tolmd.get());
    }
    const std::vector<Call> calls = readTrace(trace);
    unlink(trace.c_str());
    ASSERT_FALSE(calls.empty());

    // The calls of thread `tid` from `from` up to its next sendmsg (the reply).
    auto untilReply = [&](size_t from, int tid, size_t* reply) {
        std::vector<size_t> mine;
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i].tid != tid) continue;
            if (calls[i].name == "sendmsg") {
                *reply = i;
                return mine;
            }
            mine.push_back(i);
        }
        *reply = calls.size();
        return mine;
    };
    auto isSyncOf = [&](size_t i, const std::string& path) {
        return (calls[i].name == "fsync" || calls[i].name == "fdatasync") && calls[i].result == 0 &&
               fdPath(splitArgs(calls[i].args)[0]) == path;
    };
    // The index of the first successful call named one of `names` whose
    // arguments pass `match`.
    auto find = [&](std::initializer_list<const char*> names,
                    const std::function<bool(const std::vector<std::string>&)>& match) {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].result < 0) continue;
            for (const char* n : names) {
                if (calls[i].name == n && match(splitArgs(calls[i].args))) return i;
            }
        }
        return calls.size();
    };
    auto syncedBeforeReply = [&](const char* what, size_t at, const std::vector<std::string>& paths) {
        ASSERT_LT(at, calls.size()) << what << ": the change is not in the trace";
        size_t reply = 0;
        const std::vector<size_t> after = untilReply(at + 1, calls[at].tid, &reply);
        ASSERT_LT(reply, calls.size()) << what << ": no reply after the change";
        for (const std::string& path : paths) {
            bool synced = false;
            for (size_t i : after) synced = synced || isSyncOf(i, path);
            EXPECT_TRUE(synced) << what << ": " << path << " not synced between the change ("
                                << calls[at].name << "(" << calls[at].args << ")) and its reply";
        }
    };
    auto named = [](const std::string& dir, const std::string& name) {
        return [dir, quoted = "\"" + name + "\""](const std::vector<std::string>& a) {
            return a.size() >= 2 && fdPath(a[0]) == dir && a[1] == quoted;
        };
    };
    const std::string a = "/a";
    syncedBeforeReply("mkdir", find({"mkdirat"}, named(roots["mkdir"] + a, "new")), {roots["mkdir"] + a});
    syncedBeforeReply("remove-file", find({"unlinkat"}, named(roots["remove-file"] + a, "old")),
                      {roots["remove-file"] + a});
    syncedBeforeReply("remove-folder", find({"unlinkat"}, named(roots["remove-folder"] + a, "empty")),
                      {roots["remove-folder"] + a});
    syncedBeforeReply("move-within", find({"renameat", "renameat2"}, named(roots["move-within"] + a, "old")),
                      {roots["move-within"] + a});
    syncedBeforeReply("move-across", find({"renameat", "renameat2"}, named(roots["move-across"] + a, "old")),
                      {roots["move-across"] + a, roots["move-across"] + "/b"});
    for (const char* change : {"append", "append-new"}) {
        const std::string file = roots[change] + (strcmp(change, "append") == 0 ? "/a/old" : "/a/appended");
        const size_t write = find({"write"}, [&](const std::vector<std::string>& args) {
            return !args.empty() && fdPath(args[0]) == file;
        });
        std::vector<std::string> synced = {file};
        if (strcmp(change, "append-new") == 0) synced.push_back(roots[change] + a);
        syncedBeforeReply(change, write, synced);
    }
    for (const char* change : {"replace", "replace-new"}) {
        SCOPED_TRACE(change);
        const std::string dir = roots[change] + a;
        // The temporary's naming: a link of the unnamed file, or the
        // creation of a named one where there is no O_TMPFILE.
        const size_t link = find({"linkat"}, [&](const std::vector<std::string>& args) {
            return args.size() >= 4 && fdPath(args[2]) == dir;
        });
        ASSERT_LT(link, calls.size()) << "the temporary was not linked in";
        const std::vector<std::string> args = splitArgs(calls[link].args);
        const std::string fd = args[1].substr(args[1].rfind('/') + 1, std::string::npos);
        const int tid = calls[link].tid;
        // Its data, its record and the record's folder synced before.
        size_t start = link;
        while (start > 0 && !(calls[start - 1].tid == tid && calls[start - 1].name == "sendmsg")) --start;
        bool data = false, record = false, records = false;
        std::string seen = calls[link].name + "(" + calls[link].args + ") after";
        for (size_t i = start; i < link; ++i) {
            if (calls[i].tid != tid || calls[i].name != "fsync" || calls[i].result != 0) continue;
            const std::string synced = splitArgs(calls[i].args)[0];
            seen += " fsync(" + synced + ")";
            data = data || synced.rfind(fd.substr(0, fd.size() - 1) + "<", 0) == 0;
            record = record || fdPath(synced).rfind(recordsDir() + "/", 0) == 0;
            records = records || fdPath(synced) == recordsDir();
        }
        EXPECT_TRUE(data) << "the contents were not synced before the temporary was named: " << seen;
        EXPECT_TRUE(record) << "the record was not synced before the temporary was named";
        EXPECT_TRUE(records) << "the record's folder was not synced before the temporary was named";
        const size_t rename = find({"renameat", "renameat2"}, [&](const std::vector<std::string>& a2) {
            return a2.size() >= 4 && fdPath(a2[0]) == dir &&
                   a2[3] == (strcmp(change, "replace") == 0 ? "\"old\"" : "\"replaced\"");
        });
        syncedBeforeReply(change, rename, {dir});
    }
}

// A sync that fails, at any of the syncs a change makes (each in turn, by
// strace's fault injection into tolmd's one serving thread), fails the call
// with its error, and leaves neither a temporary nor a record behind, nor a
// file that a failed append made.
TEST_P(TolmdFilesTest, EveryFailedSyncFailsTheCallWithItsError) {
    if (!traceable()) GTEST_SKIP() << "strace is not installed, or tolmd runs under an emulator";
    const std::string trace = root + ".trace";
    const std::string tree = root + "/tree";
    for (const auto& c : changes()) {
        SCOPED_TRACE(c.name);
        // How many syncs the change makes, untouched.
        prepare(tree);
        int syncs = 0;
        {
            auto tolmd = traced(trace, {"-e", "trace=fsync,fdatasync"});
            sp<IPriviledgedProcService> s = service();
            ASSERT_NE(s, nullptr);
            ASSERT_TRUE(c.call(*s, tree)) << strerror(errno);
            stop(tolmd.get());
            for (const Call& call : readTrace(trace)) syncs += call.name == "fsync" || call.name == "fdatasync";
        }
        EXPECT_GT(syncs, 0) << "the change syncs nothing";
        for (int k = 1; k <= syncs; ++k) {
            SCOPED_TRACE("sync " + std::to_string(k) + " of " + std::to_string(syncs));
            prepare(tree);
            auto tolmd = traced("/dev/null", {"-e", "trace=fsync,fdatasync", "-e",
                                              "inject=fsync,fdatasync:error=EIO:when=" + std::to_string(k)});
            sp<IPriviledgedProcService> s = service();
            ASSERT_NE(s, nullptr);
            errno = 0;
            EXPECT_FALSE(c.call(*s, tree));
            EXPECT_EQ(errno, EIO) << strerror(errno);
            stop(tolmd.get());
            for (const std::string& dir : {tree + "/a", tree + "/b"}) {
                for (const std::string& n : names(dir)) {
                    EXPECT_FALSE(tolm::RootedFs::isTemporaryName(n.c_str())) << "left behind: " << n;
                }
            }
            EXPECT_TRUE(names(recordsDir()).empty()) << "a record left behind";
            struct stat st {};
            EXPECT_NE(lstat((tree + "/a/appended").c_str(), &st), 0) << "the failed append's file stayed";
        }
    }
    // A replace whose naming or rename fails after its record was made:
    // neither the temporary nor the record stays.
    for (const char* step : {"linkat", "rename,renameat,renameat2"}) {
        for (const char* change : {"replace", "replace-new"}) {
            SCOPED_TRACE(std::string(change) + ", " + step + " failing");
            prepare(tree);
            // Only the calls on the target's folder (not the registration's).
            auto tolmd = traced("/dev/null", {"-P", tree + "/a", "-e", std::string("trace=") + step,
                                              "-e", std::string("inject=") + step + ":error=EIO"});
            sp<IPriviledgedProcService> s = service();
            ASSERT_NE(s, nullptr);
            errno = 0;
            char bytes[] = "new\n";
            const std::string path = tree + (strcmp(change, "replace") == 0 ? "/a/old" : "/a/replaced");
            EXPECT_FALSE(s->writeTinyFile(path.c_str(), false, bytes, 4));
            EXPECT_EQ(errno, EIO) << strerror(errno);
            stop(tolmd.get());
            for (const std::string& n : names(tree + "/a")) {
                EXPECT_FALSE(tolm::RootedFs::isTemporaryName(n.c_str())) << "left behind: " << n;
            }
            EXPECT_TRUE(names(recordsDir()).empty()) << "a record left behind";
        }
    }
    unlink(trace.c_str());
}

// Where there is no O_TMPFILE (EOPNOTSUPP injected at that open), a
// replace's temporary has its name from the start, so anyone who can
// search its folder may try to open it while it is filled: it must never
// let in whom the old file kept out. Here the old file's group is kept out
// by its ACL (group::---, mask::r--, mode 0640 as it shows); a member of
// that group tries every temporary it sees while the replace is held up
// (strace's delay) at each of its fsetxattr() calls.
TEST_P(TolmdFilesTest, ANamedTemporaryNeverLetsInWhomTheOldFileKeptOut) {
    if (!traceable()) GTEST_SKIP() << "strace is not installed, or tolmd runs under an emulator";
    if (geteuid() != 0) GTEST_SKIP() << "not root: only root gives files another owner";
    const std::string trace = root + ".trace";
    const std::string tree = root + "/tree";
    const std::string old = tree + "/a/old";
    const std::string acl = aclBytes({{kUserObj, 6, kNoId},
                                      {kUser, 4, 4545},
                                      {kGroupObj, 0, kNoId},
                                      {kMask, 4, kNoId},
                                      {kOther, 0, kNoId}});
    auto setUp = [&] {
        prepare(tree);
        sh("chmod 0755 " + root + " " + tree + " " + tree + "/a && chown 4242:4343 " + old +
           " && chmod 0640 " + old);
        ASSERT_EQ(setxattr(old.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
            << strerror(errno);
    };
    auto replace = [&] {
        sp<IPriviledgedProcService> s = service();
        ASSERT_NE(s, nullptr);
        char bytes[] = "new\n";
        EXPECT_TRUE(s->writeTinyFile(old.c_str(), false, bytes, 4)) << strerror(errno);
    };
    // Which open of its thread the O_TMPFILE one is.
    setUp();
    int tmpfileOpen = 0;
    {
        auto tolmd = traced(trace, {"-e", "trace=openat"});
        replace();
        stop(tolmd.get());
        const std::vector<Call> calls = readTrace(trace);
        unlink(trace.c_str());
        for (size_t i = 0; i < calls.size() && tmpfileOpen == 0; ++i) {
            if (calls[i].args.find("O_TMPFILE") == std::string::npos) continue;
            for (size_t j = 0; j <= i; ++j) tmpfileOpen += calls[j].tid == calls[i].tid;
        }
    }
    ASSERT_GT(tmpfileOpen, 0) << "the replace made no O_TMPFILE";

    setUp();
    const std::string ready = root + "/ready", done = root + "/done";
    sh("chmod 0777 " + root);  // for the member's "ready"
    // The group member: every temporary it sees, until the replace is done
    // (at most 3,000 rounds of 5 ms).
    FILE* member = popen(("setpriv --reuid 4646 --regid 4343 --clear-groups sh -c 'touch " + ready +
                          "; for i in $(seq 3000); do [ -e " + done + " ] && exit 0; for f in " +
                          tree + "/a/.old.tolm-*; do cat \"$f\" 2>/dev/null; done; sleep 0.005; "
                          "done' 2>/dev/null")
                             .c_str(),
                         "r");
    ASSERT_NE(member, nullptr);
    for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(5000);
    EXPECT_EQ(access(ready.c_str(), F_OK), 0) << "the group member did not start";
    {
        auto tolmd = traced("/dev/null", {"-e", "trace=openat,fsetxattr", "-e",
                                          "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(tmpfileOpen),
                                          "-e", "inject=fsetxattr:delay_enter=1000000"});
        replace();
        stop(tolmd.get());
    }
    sh("touch " + done);
    std::string seen;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, member) != nullptr) seen += buffer;
    pclose(member);
    EXPECT_EQ(seen, "") << "the group member read the temporary";
    std::ifstream replaced(old);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), "new\n");
}

// An append that makes its file syncs the folder the file was made in,
// even when that folder has moved by then (here while the file's own sync
// is held up, another folder put in its place): the new entry is in the
// moved folder, which a sync of whatever has its old name misses.
TEST_P(TolmdFilesTest, AnAppendSyncsTheFolderItMadeItsFileInThoughItMoved) {
    if (!traceable()) GTEST_SKIP() << "strace is not installed, or tolmd runs under an emulator";
    const std::string trace = root + ".trace";
    const std::string tree = root + "/tree";
    prepare(tree);
    const std::string file = tree + "/a/appended", moved = tree + "/moved";
    std::vector<Call> calls;
    {
        auto tolmd = traced(trace, {"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=3000000:when=1"});
        sp<IPriviledgedProcService> s = service();
        ASSERT_NE(s, nullptr);
        bool ok = false;
        std::thread append([&] {
            char bytes[] = "made\n";
            ok = s->writeTinyFile(file.c_str(), true, bytes, 5);
        });
        struct stat st {};
        for (int i = 0; i < 10000 && lstat(file.c_str(), &st) != 0; ++i) usleep(1000);
        const bool made = lstat(file.c_str(), &st) == 0;
        const bool swapped = made && rename((tree + "/a").c_str(), moved.c_str()) == 0 &&
                             ::mkdir((tree + "/a").c_str(), 0755) == 0;
        append.join();
        stop(tolmd.get());
        ASSERT_TRUE(swapped) << "the file was not made, or its folder not moved: " << strerror(errno);
        EXPECT_TRUE(ok) << strerror(errno);
        calls = readTrace(trace);
        unlink(trace.c_str());
    }
    bool synced = false;
    std::string seen;
    for (const Call& call : calls) {
        if (call.name != "fsync" || call.result != 0) continue;
        seen += " " + fdPath(splitArgs(call.args)[0]);
        synced = synced || fdPath(splitArgs(call.args)[0]) == moved;
    }
    EXPECT_TRUE(synced) << "the moved folder, which holds the new file, was not synced; synced:" << seen;
}

// With fs.protected_hardlinks at 0 (here in a mount namespace of tolmd's
// own), any allowed user could link any file into the served folder: a
// root tolmd refuses to serve, naming the setting, unless told to serve
// all the same.
TEST_P(TolmdFilesTest, ARootTolmdRefusesToServeWithoutHardLinkProtection) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: only a root tolmd checks, and only root can mount";
    if (getenv("TOLM_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "tolmd runs under an emulator";
    const std::string zero = root + "/zero";
    sh("echo 0 > " + zero);
    auto run = [&](const std::string& flag) {
        return std::vector<std::string>{
            "-m", "sh", "-c",
            "mount --bind " + zero + " /proc/sys/fs/protected_hardlinks && exec " TOLM_TEST_TOLMD
            " --root " + root + " --confine " + confine + " " + flag};
    };
    std::vector<std::string> args = run("");
    args.insert(args.begin(), "unshare");
    Child refused(args);
    // A bound only for a tolmd that serves: it refuses before registering.
    const std::string first = refused.line(std::chrono::seconds(30));
    if (first.find("serving") != std::string::npos) {
        ADD_FAILURE() << "served with fs.protected_hardlinks at 0: " << first;
        refused.stop();
    } else {
        const int status = refused.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_NE(refused.err().find("fs.protected_hardlinks is 0"), std::string::npos)
            << refused.err();
    }

    std::vector<std::string> overridden = run("--unprotected-hardlinks");
    auto tolmd = startTolmd(overridden, {}, "unshare");
    bool answer = false;
    sp<IPriviledgedProcService> s = service();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isDir(root.c_str(), &answer) && answer);
}

// One app process of the test below: 16 threads on the deepest paths and
// longest chains of symlinks there are.
TEST(TolmdFilesTest, DeepCallsOfOneAppProcess) {
    const char* root = getenv("TOLM_TEST_DEEP_ROOT");
    if (root == nullptr) GTEST_SKIP() << "one of the app processes that DescriptorsOf... starts";
    const std::vector<std::string> paths = {
        std::string(root) + "/" + getenv("TOLM_TEST_DEEPEST"),
        std::string(root) + "/" + getenv("TOLM_TEST_CHAIN"),
        std::string(root) + "/" + getenv("TOLM_TEST_DEEP_AND_BACK")};
    sp<IPriviledgedProcService> s = service();
    ASSERT_NE(s, nullptr);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                bool answer = false;
                if (!s->exists(paths[(t + round) % paths.size()].c_str(), &answer) || !answer) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
}

// tolmd with 48 descriptors beyond what it holds quiet: while 16 threads of
// one app process ask about the deepest paths and longest chains of
// symlinks it can make (and renames run, so that the kernel's lookups fall
// back to the walk), every exists() of another app succeeds.
TEST_P(TolmdFilesTest, DescriptorsOfOneAppsDeepCallsLeaveAnotherAppsCallsTheirs) {
    const DeepPaths deep = makeDeepPaths(root);
    ASSERT_FALSE(deep.chain.empty()) << "could not make the deep paths";
    sh("mkdir " + root + "/other");
    auto tolmd = startTolmd({"--root", root, "--confine", confine});
    // What it holds quiet (its pool's epoll sets among them), and 48 more.
    const rlim_t quiet = openFdsOf(tolmd->pid());
    rlimit fds{quiet + 48, quiet + 48};
    ASSERT_EQ(prlimit(tolmd->pid(), RLIMIT_NOFILE, &fds, nullptr), 0);

    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        const std::string a = root + "/other/a", b = root + "/other/b";
        sh("touch " + a);
        while (!stop.load()) {
            rename(a.c_str(), b.c_str());
            rename(b.c_str(), a.c_str());
        }
    });
    std::vector<std::string> args;
    if (const char* wrapper = getenv("TOLM_TEST_WRAPPER")) {
        std::istringstream in(wrapper);
        for (std::string w; in >> w;) args.push_back(w);
    }
    args.push_back(::testing::internal::GetArgvs()[0]);
    args.push_back("--gtest_filter=TolmdFilesTest.DeepCallsOfOneAppProcess");
    std::vector<std::string> env = {"TOLM_TEST_DEEP_ROOT=" + root, "TOLM_TEST_DEEPEST=" + deep.deepest,
                                    "TOLM_TEST_CHAIN=" + deep.chain,
                                    "TOLM_TEST_DEEP_AND_BACK=" + deep.downAndUp + "other"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    Child app(args, ChildOptions{nullptr, env, ""});

    sp<IPriviledgedProcService> s = service();
    ASSERT_NE(s, nullptr);
    int calls = 0, failed = 0, lastErr = 0;
    const std::string other = root + "/other";
    // Until the app is done (a bound only for a broken service).
    while (app.alive() && calls < 200000) {
        bool answer = false;
        ++calls;
        if (!s->exists(other.c_str(), &answer) || !answer) {
            ++failed;
            lastErr = errno;
        }
    }
    std::string out;
    const int status = app.wait(&out);
    stop = true;
    renamer.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the deep calls failed:\n"
                                                               << out << app.err();
    EXPECT_EQ(failed, 0) << "of " << calls << " calls; last errno " << strerror(lastErr);
}

INSTANTIATE_TEST_SUITE_P(BothWays, TolmdFilesTest,
                         ::testing::Values(tolm::RootedFs::Confinement::kKernel,
                                           tolm::RootedFs::Confinement::kWalk),
                         confinementName);

}  // namespace
}  // namespace tolmtest

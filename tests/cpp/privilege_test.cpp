// The privilege boundary across real users: a root tolmd serving an app
// user, a user it refuses, and registries that another user squats or
// swaps. Needs root, to run tolmd and its clients as the system users
// tolm-app and tolm-other (created when missing).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "harness.h"

namespace tolmtest {
namespace {

// Runs tolmd and a small client program as separate processes under real uids and checks the
// boundary between them by what the client prints. Each test gets a fresh stage directory holding
// the programs, a secret folder for root and a drop folder open to everyone. The registry
// directory named in the environment decides which service a client can find, so a test changes
// that directory and leaves the programs alone. Results come back as the client's stdout and log,
// and the test, being root, then looks at the files themselves.
class PrivilegeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp and the test body is not run, but TearDown still is, with both
        // directory names empty.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: runs tolmd and its clients as the users tolm-app "
                            "and tolm-other";
        }
        mApp = ensureUser("tolm-app");
        mOther = ensureUser("tolm-other");
        // Everything the other users run or reach lives in a directory they
        // can enter.
        mStage = makeStage("tolm-privilege", {TOLM_TEST_TOLMD, TOLM_TEST_CLIENT, TOLM_TEST_LIB_JNI,
                                              TOLM_TEST_LIB_TOLM, TOLM_TEST_LIB_BINDER});
        ASSERT_FALSE(mStage.empty());
        mLogs = makeTempDir("tolm-privilege-logs");
        // Only root can read this.
        ASSERT_EQ(mkdir(secret().c_str(), 0700), 0);
        // The temporary stream is closed at the end of this statement, so the note is complete
        // before any client runs. The folder's 0700 is what keeps others out, whatever mode the
        // note gets.
        std::ofstream(secret() + "/note") << "root only\n";
        // Anyone can write here: where a stolen write would land.
        ASSERT_EQ(mkdir(drop().c_str(), 0777), 0);
        // mkdir() filters its mode through the umask (0777 under 022 becomes 0755); chmod() does
        // not, so this is what really opens the folder to all.
        ASSERT_EQ(chmod(drop().c_str(), 0777), 0);
    }

    void TearDown() override {
        for (const std::string& dir : {mStage, mLogs}) {
            if (!dir.empty()) {
                EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
            }
        }
    }

    std::string bin() const { return mStage + "/bin"; }
    std::string secret() const { return mStage + "/secret"; }
    std::string drop() const { return mStage + "/drop"; }

    std::vector<std::string> env(const std::string& registry) const {
        return {"TOLM_BINDER_DIR=" + registry, "LD_LIBRARY_PATH=" + bin(),
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    // tolmd as `user` on `registry`, once it serves.
    std::unique_ptr<Child> startTolmd(const User* user, const std::string& registry,
                                      std::vector<std::string> args) {
        // The qualification is needed: inside the class the plain name would find this member, not
        // the harness function.
        return tolmtest::startTolmd(std::move(args), {user, env(registry), newLog()},
                                    bin() + "/tolmd");
    }

    struct Output {
        std::string out, err;
    };
    // Runs one command to its end and returns what it printed. A refused operation still exits
    // with 0 and prints "errno N", so the status check here catches crashes and bad arguments
    // only; callers must compare `out` themselves. The log is read after the wait, when the client
    // can add nothing more.
    Output client(const User& user, const std::string& registry, std::vector<std::string> args) {
        args.insert(args.begin(), bin() + "/privilege_client");
        Child p(std::move(args), {&user, env(registry), newLog()});
        Output result;
        const int status = p.wait(&result.out);
        result.err = p.err();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << result.err;
        return result;
    }

    // Counts up before use, so the files are 1.err, 2.err and so on, one per process. Counting a
    // message in a log therefore counts it for a single process.
    std::string newLog() { return mLogs + "/" + std::to_string(++mLogCount) + ".err"; }

    User mApp, mOther;
    std::string mStage, mLogs;
    int mLogCount = 0;
};

TEST_F(PrivilegeTest, AppUserIsServedByARootTolmd) {
    const std::string registry = mStage + "/registry";
    auto tolmd = startTolmd(nullptr, registry, {"--allow-uid", std::to_string(mApp.uid)});

    // The control for the next check: errno 13 is EACCES, so the read that follows can succeed
    // only through the service.
    EXPECT_EQ(client(mApp, registry, {"direct", secret() + "/note"}).out, "errno 13\n")
        << "the app user can read the secret itself";
    EXPECT_EQ(client(mApp, registry, {"read", secret() + "/note"}).out, "root only\n");
    EXPECT_EQ(client(mApp, registry, {"write", secret() + "/new", "from the app"}).out, "ok\n");
    const std::string listing = client(mApp, registry, {"ls", secret()}).out;
    EXPECT_NE(listing.find("note\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("new\n"), std::string::npos) << listing;

    struct stat st {};
    ASSERT_EQ(stat((secret() + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "written by root's tolmd";
    EXPECT_EQ(slurp(secret() + "/new"), "from the app");
}

TEST_F(PrivilegeTest, UserThatTolmdDoesNotAllowGetsEaccesFromEveryCall) {
    const std::string registry = mStage + "/registry";
    auto tolmd = startTolmd(nullptr, registry, {"--allow-uid", std::to_string(mApp.uid)});

    // One client process makes all nine calls and zeroes errno before each, so every 13 below was
    // set by its own call.
    const std::string out = client(mOther, registry, {"every", secret()}).out;
    EXPECT_EQ(out,
              "exists errno 13\nisFile errno 13\nisDir errno 13\nlsDir errno 13\n"
              "readTinyFile errno 13\nwriteTinyFile errno 13\nmkdir errno 13\n"
              "move errno 13\nremove errno 13\n");
    struct stat st {};
    EXPECT_EQ(stat(secret().c_str(), &st), 0) << "the refused remove went through";
    EXPECT_NE(stat((secret() + "/made-by-client").c_str(), &st), 0);

    // Stopped first, so that the log is complete when it is counted: nine refused calls from one
    // client must leave a single line.
    tolmd->stop();
    const std::string log = tolmd->err();
    EXPECT_EQ(count(log, "refused peer uid " + std::to_string(mOther.uid)), 1u) << log;
}

TEST_F(PrivilegeTest, RegistryThatIsNotTheUsersOwnIsNamedAndNeverUsed) {
    // The app user's own registry, as another user or a careless mode left
    // it. Its tolmd will not register there, and its clients say why once
    // however often they look.
    struct Case {
        const char* what;
        // Returns void because ASSERT_* needs that. A failed ASSERT_* leaves only the lambda, and
        // the loop below carries on with the case.
        std::function<void(const std::string&)> make;
        const User* owner;
        const char* reason;
    };
    const std::string real = mStage + "/real";
    const std::vector<Case> cases = {
        {"squatted by another user",
         [&](const std::string& dir) {
             // Mode 0755 gives write access to the owner alone, so the wrong owner is the only
             // fault in this case.
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), mOther.uid, mOther.gid), 0);
         },
         &mOther, "not a directory of"},
        {"writable by its group",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir(dir.c_str(), 0), 0);
             // Set apart from mkdir() so that the umask cannot strip the group's write bit, which
             // is the whole point of the case.
             ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
             ASSERT_EQ(chown(dir.c_str(), mApp.uid, mApp.gid), 0);
         },
         &mApp, "writable by group or others"},
        {"writable by others",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir(dir.c_str(), 0), 0);
             // Others may write and search but not list, and the sticky bit is set; the directory
             // must be refused despite that bit.
             ASSERT_EQ(chmod(dir.c_str(), 01733), 0);
             ASSERT_EQ(chown(dir.c_str(), mApp.uid, mApp.gid), 0);
         },
         &mApp, "writable by group or others"},
        {"a symbolic link to a directory of the user",
         [&](const std::string& dir) {
             ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
             ASSERT_EQ(chown(real.c_str(), mApp.uid, mApp.gid), 0);
             ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
             // chown() would follow the link and change the target. The target stays a proper 0700
             // directory of the app user, and the owner expected in the message is the link's.
             ASSERT_EQ(lchown(dir.c_str(), mOther.uid, mOther.gid), 0);
         },
         &mOther, "a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string registry = mStage + "/registry";
        c.make(registry);

        // Started directly, since this tolmd is expected to exit with an error and startTolmd() is
        // for one that comes to serve.
        Child tolmd({bin() + "/tolmd"}, {&mApp, env(registry), newLog()});
        const int status = tolmd.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        const std::string said = tolmd.err();
        EXPECT_NE(said.find("registry " + registry + ", owned by uid " +
                            std::to_string(c.owner->uid) + " (" + c.owner->name + ")"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;

        // The log counter doubles as a fresh name: tolmd took log 1 in the first round, so the
        // target is drop/1; the client then takes 2, and the next round uses drop/3.
        const std::string target = drop() + "/" + std::to_string(mLogCount);
        // The plain `write` command would wait for a registration that never comes here;
        // lookup-write gives up after two lookups.
        const Output looked = client(mApp, registry, {"lookup-write", target, "x"});
        EXPECT_EQ(looked.out, "not registered\n");
        EXPECT_EQ(count(looked.err, "registry " + registry + ","), 1u)
            << "one line for two lookups:\n"
            << looked.err;

        // Every case creates its paths anew and would fail on existing ones. Removing a symbolic
        // link leaves its target, so `real` is named as well.
        EXPECT_EQ(std::system(("rm -rf '" + registry + "' '" + real + "'").c_str()), 0);
    }
}

TEST_F(PrivilegeTest, RegistrySwappedForAnotherUsersNeverReachesItsService) {
    // Another user runs her own tolmd for the app user, with her registry
    // and socket opened to everyone, and points the app's registry at it.
    const std::string hers = mStage + "/hers";
    ASSERT_EQ(mkdir(hers.c_str(), 0700), 0);
    ASSERT_EQ(chown(hers.c_str(), mOther.uid, mOther.gid), 0);
    auto tolmd = startTolmd(
        &mOther, hers,
        {"--allow-uid", std::to_string(mApp.uid), "--allow-uid", std::to_string(mOther.uid)});
    // Until now 0700 kept the app user out. With search permission here and write permission on
    // the socket below, file modes no longer stop a connection, so a refusal has to come from the
    // client's own checks.
    ASSERT_EQ(chmod(hers.c_str(), 0755), 0);
    ASSERT_EQ(chmod((hers + "/zerv.tolm").c_str(), 0666), 0);
    // Her service is up and answers her.
    EXPECT_EQ(client(mOther, hers, {"lookup-write", drop() + "/hers", "x"}).out, "ok\n");

    struct Case {
        const char* what;
        std::string registry;
        std::function<void()> make;
        const char* reason;
    };
    const std::string shared = mStage + "/shared";  // a directory she can write
    const std::string own = mStage + "/own";        // the app's own registry
    const std::vector<Case> cases = {
        {"the registry is a symbolic link to hers", shared + "/registry",
         [&] {
             ASSERT_EQ(mkdir(shared.c_str(), 0), 0);
             ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
             ASSERT_EQ(symlink(hers.c_str(), (shared + "/registry").c_str()), 0);
             ASSERT_EQ(lchown((shared + "/registry").c_str(), mOther.uid, mOther.gid), 0);
         },
         "a symbolic link"},
        {"the socket in the app's own registry links to hers", own,
         [&] {
             ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
             ASSERT_EQ(chown(own.c_str(), mApp.uid, mApp.gid), 0);
             ASSERT_EQ(symlink((hers + "/zerv.tolm").c_str(), (own + "/zerv.tolm").c_str()), 0);
             // Directory and link both belong to the app user, so ownership on disk gives nothing
             // away; only the uid of the process that answers does.
             ASSERT_EQ(lchown((own + "/zerv.tolm").c_str(), mApp.uid, mApp.gid), 0);
         },
         "answered by uid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const std::string target = drop() + "/stolen";
        // Each round is a new process that looks up twice, so nothing is remembered from an
        // earlier refusal and each one has to log the reason itself.
        for (int i = 0; i < 10; ++i) {
            const Output looked = client(mApp, c.registry, {"lookup-write", target, "secret"});
            EXPECT_EQ(looked.out, "not registered\n");
            EXPECT_NE(looked.err.find(c.reason), std::string::npos) << looked.err;
        }
        struct stat st {};
        EXPECT_NE(stat(target.c_str(), &st), 0) << "the app's write reached her service";
    }
}

}  // namespace
}  // namespace tolmtest

// Other users for the tests that need them (as root): system users without
// a login, created when missing, and programs run as them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolmtest {

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks `name` up, creating it as a system user without a login when it is
// missing. Tests running side by side create each user once, under a lock.
inline User ensureUser(const std::string& name) {
    const int lock = open("/run/lock/tolm-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(lock, 0);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (getpwnam(name.c_str()) == nullptr) {
        const std::string command =
            "useradd --system --no-create-home --shell /usr/sbin/nologin " + name;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    User user;
    if (const passwd* pw = getpwnam(name.c_str())) {
        user = {name, pw->pw_uid, pw->pw_gid};
    } else {
        ADD_FAILURE() << "no user " << name;
    }
    if (lock >= 0) close(lock);
    return user;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void copyExecutable(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << slurp(from);
    ASSERT_EQ(chmod(to.c_str(), 0755), 0) << to;
}

// A program of the stage run as `user` (root when null), its stdout in a
// pipe and its stderr in a file.
class Process {
public:
    Process(const User* user, const std::vector<std::string>& env, const std::string& errFile,
            std::vector<std::string> args)
        : mErrFile(errFile) {
        if (user != nullptr) {
            args.insert(args.begin(),
                        {"setpriv", "--reuid=" + std::to_string(user->uid),
                         "--regid=" + std::to_string(user->gid), "--clear-groups", "--"});
        }
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        for (auto& e : envCopy) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        mOut = out[0];
    }

    ~Process() {
        kill();
        close(mOut);
    }

    pid_t pid() const { return mPid; }
    bool alive() const { return mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0; }
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    // The next line of stdout; with a bound, what came of it by then.
    std::string line(std::chrono::milliseconds bound = std::chrono::milliseconds(-1)) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + bound;
        for (char c;;) {
            int wait = -1;
            if (bound.count() >= 0) {
                wait = static_cast<int>(
                    std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               end - std::chrono::steady_clock::now())
                                               .count()));
            }
            pollfd p{mOut, POLLIN, 0};
            if (poll(&p, 1, wait) != 1 || read(mOut, &c, 1) != 1 || c == '\n') break;
            text.push_back(c);
        }
        return text;
    }

    // The rest of stdout, then the exit status.
    int wait(std::string* rest = nullptr) {
        std::string text;
        char buf[4096];
        for (ssize_t got; (got = read(mOut, buf, sizeof buf)) > 0;) text.append(buf, got);
        if (rest != nullptr) *rest = text;
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        return status;
    }

    int stop() {
        ::kill(mPid, SIGTERM);
        return wait();
    }

    std::string err() const { return slurp(mErrFile); }

private:
    pid_t mPid = -1;
    int mOut = -1;
    const std::string mErrFile;
};

}  // namespace tolmtest

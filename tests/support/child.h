// A program the tests start as a child: its stdout in a pipe, its stderr in
// a file, killed on destruction if it still runs, and killed (SIGKILL) when
// the thread that started it ends, as when its test process dies, however
// it dies. tolmd is started through startTolmd, which returns once it
// serves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolmtest {

// A system user without a login, created when missing.
struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks `name` up, creating it first when missing (through the same helper
// that runs programs as another user, which takes a lock for it). Fails the
// test when there is no such user afterwards.
User ensureUser(const std::string& name);

struct ChildOptions {
    // Run as this user (through the run-as helper, needs root); null: as we are.
    const User* user = nullptr;
    // The whole environment; empty: this process's own.
    std::vector<std::string> env;
    // Where stderr goes; empty: a temporary file of the child's own.
    std::string errFile;
};

class Child {
public:
    Child(std::vector<std::string> args, ChildOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of stdout, without its newline ("" at its end).
    std::string line();
    // The same, waiting at most `bound` for it: what came of it by then.
    std::string line(std::chrono::milliseconds bound);
    // Whether it still runs (an ended child stays to be waited for).
    bool alive() const;
    // The rest of stdout (into *rest), then the exit status.
    int wait(std::string* rest = nullptr);
    // SIGTERM, then the exit status.
    int stop();
    // Everything written to stderr so far.
    std::string err() const;
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mErrFile;
    bool mOwnErrFile = false;
};

// tolmd with `args`, under $TOLM_TEST_WRAPPER when set, once it said it
// serves. When it stops or says anything else first, the test fails with
// what it wrote, and the child returned has already ended.
std::unique_ptr<Child> startTolmd(std::vector<std::string> args, ChildOptions options = {},
                                  const std::string& program = TOLM_TEST_TOLMD);

// This process's sanitizer settings (ASAN_OPTIONS and the like), as
// "NAME=value" entries for a child's whole environment.
std::vector<std::string> sanitizerEnv();

// The whole content of the file at `path` ("" when it cannot be read).
std::string slurp(const std::string& path);
// A copy of the program or library `from` at `to`, executable by anyone.
void copyExecutable(const std::string& from, const std::string& to);
// A new folder under /tmp that other users can enter (the build folder
// may be closed to them), with a copy of each of `executables` in its bin/
// under the same name; "" (and the test failed) when it cannot be made.
std::string makeStage(const std::string& stem, const std::vector<std::string>& executables);

// How often `what` occurs in `text`.
size_t count(const std::string& text, const std::string& what);

// The descriptors process `pid` has open (0 once it is gone).
size_t openFdsOf(pid_t pid);

}  // namespace tolmtest

#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. A child gets this environment when its options
// give none.
extern char** environ;

namespace tolmtest {

User ensureUser(const std::string& name) {
    if (getpwnam(name.c_str()) == nullptr) {
        Child create({TOLM_TEST_RUN_AS, "--create", name});
        const int status = create.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << create.err();
    }
    User user;
    // Looked up again after creation, so the ids are those the system assigned. If the user is
    // still missing, the test fails and a default User is returned.
    if (const passwd* pw = getpwnam(name.c_str())) {
        user = {name, pw->pw_uid, pw->pw_gid};
    } else {
        ADD_FAILURE() << "no user " << name;
    }
    return user;
}

Child::Child(std::vector<std::string> args, ChildOptions options)
    : mErrFile(std::move(options.errFile)) {
    if (mErrFile.empty()) {
        const char* base = getenv("TMPDIR");
        std::string templ =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tolm-child.XXXXXX";
        // Puts the real name into `templ`. The descriptor is not needed, as the child opens the
        // file by name; only a file made here is removed by the destructor.
        const int fd = mkstemp(&templ[0]);
        if (fd < 0) abort();
        close(fd);
        mErrFile = templ;
        mOwnErrFile = true;
    }
    // It goes when the thread that started it does, however that thread's
    // process ends (a test that crashes, or is killed, leaves no tolmd
    // behind): setpriv sets its parent-death signal, after the change of
    // user, which would clear it.
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    // Inserted last, so it runs first: {"tolmd"} becomes the run-as helper, the user's name,
    // setpriv with its options, then tolmd.
    if (options.user != nullptr) {
        args.insert(args.begin(), {TOLM_TEST_RUN_AS, options.user->name});
    }
    int out[2];
    // The copy that dup2 puts on descriptor 1 does not inherit the close-on-exec flag, so the
    // child keeps its output while both originals close.
    if (pipe2(out, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: the pipe must be on descriptor 1 before
    // closefrom closes everything from 3 up. The error file is opened before the helper runs, so
    // its mode 0600 does not stop a program under another user from writing to it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, mErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Nothing else of the test's: a service starts with standard input,
    // output and error alone, whatever the runner left open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of `args`, which must not change until the spawn is
    // done.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : options.env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(),
                     options.env.empty() ? environ : envp.data()) != 0) {
        abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, reading the pipe would never reach its end and wait()
    // would hang.
    close(out[1]);
    mOut = out[0];
}

Child::~Child() {
    // After wait() mPid is -1, and kill() with -1 would signal every process this one may signal.
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    close(mOut);
    if (mOwnErrFile) unlink(mErrFile.c_str());
}

std::string Child::line() {
    std::string text;
    char c;
    while (read(mOut, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
}

std::string Child::line(std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + bound;
    std::string text;
    for (char c;;) {
        // The bound is for the whole line: of 500 ms with 200 gone, the next byte has 300. What
        // has arrived by the end is returned without its newline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{mOut, POLLIN, 0};
        // Held at 0 or above, since a negative timeout makes poll() wait for ever.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) != 1 ||
            read(mOut, &c, 1) != 1 || c == '\n') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

bool Child::alive() const {
    if (mPid <= 0) return false;
    // Zeroed because waitid() succeeds in both cases: si_pid stays 0 for a running child and
    // becomes its pid for an ended one.
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so its pid stays its own.
    return waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int Child::wait(std::string* rest) {
    std::string text;
    char buf[4096];
    // Read to the end before waitpid(): a child blocked on a full pipe would never exit.
    for (ssize_t got; (got = read(mOut, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(got));
    }
    if (rest != nullptr) *rest = text;
    int status = 0;
    if (mPid > 0) waitpid(mPid, &status, 0);
    // Once reaped, the pid may go to another process. A second wait() therefore returns 0 without
    // waiting.
    mPid = -1;
    return status;
}

// Waits without a bound, so the child has to end on SIGTERM. Its unread output is dropped.
int Child::stop() {
    if (mPid > 0) kill(mPid, SIGTERM);
    return wait();
}

std::string Child::err() const { return slurp(mErrFile); }

std::unique_ptr<Child> startTolmd(std::vector<std::string> args, ChildOptions options,
                                  const std::string& program) {
    args.insert(args.begin(), program);
    // An emulator to run tolmd under, when the tests themselves run under
    // one (TOLM_TEST_WRAPPER="qemu-arm -L /usr/arm-linux-gnueabihf").
    if (const char* wrapper = getenv("TOLM_TEST_WRAPPER")) {
        std::vector<std::string> words;
        std::istringstream in(wrapper);
        // Split at white space alone, without quoting, so no word can contain a space.
        for (std::string w; in >> w;) words.push_back(w);
        args.insert(args.begin(), words.begin(), words.end());
    }
    auto tolmd = std::make_unique<Child>(std::move(args), std::move(options));
    // tolmd's first line says it serves; it writes it once registered.
    const std::string first = tolmd->line();
    // A prefix test. On failure the returned Child has already been reaped, but is not null.
    if (first.rfind("tolmd: serving zerv.tolm beneath ", 0) != 0) {
        const int status = tolmd->wait();
        ADD_FAILURE() << "tolmd did not start (status " << status << "); it said: " << first << "\n"
                      << tolmd->err();
    }
    return tolmd;
}

std::vector<std::string> sanitizerEnv() {
    std::vector<std::string> env;
    // Options with any environment replace the inherited one entirely, so a test that sets one
    // adds these to keep the sanitizers' settings.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void copyExecutable(const std::string& from, const std::string& to) {
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is made executable.
    std::ofstream(to, std::ios::binary) << slurp(from);
    ASSERT_EQ(chmod(to.c_str(), 0755), 0) << to;
}

std::string makeStage(const std::string& stem, const std::vector<std::string>& executables) {
    std::string templ = "/tmp/" + stem + ".XXXXXX";
    // mkdtemp() makes a directory only its owner can enter; 0755 lets programs under another user
    // in.
    if (mkdtemp(&templ[0]) == nullptr || chmod(templ.c_str(), 0755) != 0 ||
        mkdir((templ + "/bin").c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot make " << templ << ": " << strerror(errno);
        return "";
    }
    for (const std::string& from : executables) {
        // Keeps the slash, so "/usr/bin/tolmd" lands in "/bin/tolmd" beneath the stage. Each path
        // must contain one.
        copyExecutable(from, templ + "/bin" + from.substr(from.rfind('/')));
    }
    return templ;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t openFdsOf(pid_t pid) {
    std::error_code error;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++n;
    }
    return n;
}

}  // namespace tolmtest

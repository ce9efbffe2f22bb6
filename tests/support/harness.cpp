/*
 * Runs a C++ test binary: main gives the process a registry directory, then hands gtest an
 * environment that installs the log capture and creates the JVM before the first test. Threads
 * reach that JVM through attachedEnv, so nothing here that needs a JNIEnv works before that set-up
 * has run. Log lines pass from __android_log_print through liblog to captureLog, which stores the
 * library's own in a list shared under a lock. A counter of started tests tells whether a test has
 * the process to itself, and a test that does not can run again in a child.
 */
#include "harness.h"

#include <sys/wait.h>

#include <sstream>

#include "child.h"

#include <android/log.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace tolmtest {

namespace {

JavaVM* gVm = nullptr;
// Raised by CountTests before a test's body runs, so the first test of the process reads 1 here,
// not 0.
int gTestsStarted = 0;

std::mutex gLogLock;
// Never deleted, so a thread that still logs while the process exits finds a live vector.
std::vector<LogLine>* gLog = new std::vector<LogLine>;

// Runs on the thread that logs, so the thread id and the held count taken here belong to the
// writer. Lines under other tags are not stored, but every line still goes to stderr.
void captureLog(const __android_logger_data* data, const char* message) {
    if (data->tag != nullptr && strcmp(data->tag, "libtolm_jni") == 0) {
        std::lock_guard<std::mutex> lock(gLogLock);
        const CheckedEnv* checked = CheckedEnv::current();
        gLog->push_back({data->priority, data->tag, message, static_cast<long>(syscall(SYS_gettid)),
                         checked != nullptr ? static_cast<long>(checked->held()) : -1});
    }
    __android_log_stderr_logger(data, message);
}

void createJvm() {
    std::string classPath = std::string("-Djava.class.path=") + TOLM_TEST_CLASSES;
    std::string libraryPath = std::string("-Djava.library.path=") + TOLM_TEST_LIBDIR;
    JavaVMOption options[] = {
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>(classPath.c_str()), nullptr},
        {const_cast<char*>(libraryPath.c_str()), nullptr},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    // With JNI_FALSE, an option the JVM does not know makes creation fail instead of being skipped
    // unnoticed.
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&gVm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        fprintf(stderr, "cannot create the JVM\n");
        abort();
    }
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // The logger goes in before the JVM exists, so lines written while the JVM loads the
        // library are captured too.
        __android_log_set_logger(captureLog);
        createJvm();
    }
};

class CountTests : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { ++gTestsStarted; }
};

}  // namespace

// GetEnv succeeds on a thread that is already attached, and attaching is tried only when it does
// not. A thread attached here stays attached; javaThread detaches its own at its end.
JNIEnv* attachedEnv() {
    JNIEnv* env = nullptr;
    if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
    if (gVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) abort();
    return env;
}

std::thread javaThread(std::function<void(CheckedEnv&)> body) {
    return std::thread([body = std::move(body)] {
        {
            // The inner scope destroys `checked` while the thread is still attached. Detaching
            // first would leave it with a JNIEnv that is no longer valid.
            CheckedEnv checked(attachedEnv());
            body(checked);
        }
        gVm->DetachCurrentThread();
    });
}

// Looked up once, on the first call. The result is kept as a global reference because a local one
// is valid only on the thread, and in the native frame, that made it, while this one is shared by
// all callers.
jclass priviledgedProcClass() {
    static jclass sClass = [] {
        JNIEnv* env = attachedEnv();
        jclass local = env->FindClass("com/quelta/corbalinex/common/PriviledgedProc");
        if (local == nullptr) {
            env->ExceptionDescribe();
            abort();
        }
        auto global = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        return global;
    }();
    return sClass;
}

// Decodes the UTF-8 by hand because JNI's NewStringUTF expects modified UTF-8, which writes
// characters above U+FFFF differently. The text must be well-formed: the lead byte alone decides
// how many bytes are taken. The bytes F0 9F 98 80 give U+1F600; less 0x10000 that is 0xF600, which
// splits into the units D83D and DE00.
jstring javaString(JNIEnv* env, const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b, len = 1;
        } else if (b < 0xe0) {
            cp = b & 0x1f, len = 2;
        } else if (b < 0xf0) {
            cp = b & 0x0f, len = 3;
        } else {
            cp = b & 0x07, len = 4;
        }
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return javaString16(env, out);
}

jstring javaString16(JNIEnv* env, const std::u16string& u) {
    return env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
}

std::u16string units(JNIEnv* env, jstring s) {
    // Sized first, since GetStringRegion copies into the caller's buffer and leaves no characters
    // to release afterwards.
    std::u16string out(static_cast<size_t>(env->GetStringLength(s)), u'\0');
    env->GetStringRegion(s, 0, static_cast<jsize>(out.size()), reinterpret_cast<jchar*>(&out[0]));
    return out;
}

std::string makeTempDir(const std::string& stem) {
    const char* base = getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + ".XXXXXX";
    // mkdtemp replaces the six X in place, so `templ` holds the real name only after this call.
    if (mkdtemp(&templ[0]) == nullptr) abort();
    return templ;
}

std::vector<LogLine> logLines() {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::lock_guard<std::mutex> lock(gLogLock);
    return *gLog;
}

std::vector<std::string> logMessagesOfThisThread() {
    const long tid = static_cast<long>(syscall(SYS_gettid));
    std::vector<std::string> out;
    for (const auto& line : logLines()) {
        if (line.tid == tid) out.push_back(line.message);
    }
    return out;
}

void clearLog() {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog->clear();
}

bool firstTestOfProcess() { return gTestsStarted == 1; }

std::vector<std::string> commandForTest(const std::string& name) {
    std::vector<std::string> args;
    if (const char* wrapper = getenv("TOLM_TEST_WRAPPER")) {
        std::istringstream in(wrapper);
        // Splits at whitespace only; quotes have no meaning, so no single word of the wrapper
        // command can contain a space.
        for (std::string w; in >> w;) args.push_back(w);
    }
    args.push_back(::testing::internal::GetArgvs()[0]);
    args.push_back("--gtest_filter=" + name);
    return args;
}

// The repeat cannot recurse: the child's filter selects this one test, so its counter stands at 1
// and the first line returns true there.
bool inProcessOfItsOwn() {
    if (firstTestOfProcess()) return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::vector<std::string> args =
        commandForTest(std::string(test->test_suite_name()) + "." + test->name());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The 16 is the length of "TOLM_BINDER_DIR=". Without that entry, the child's main makes a
        // fresh registry instead of sharing this one's.
        if (strncmp(*e, "TOLM_BINDER_DIR=", 16) != 0) env.emplace_back(*e);
    }
    Child child(args, {nullptr, env, ""});
    std::string out;
    // Takes all of stdout before the exit status, so a child with much to say does not block on a
    // full pipe.
    const int status = child.wait(&out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "failed in a process of its own (status " << status << "):\n"
                      << out << child.err();
    }
    return false;
}

}  // namespace tolmtest

// The log function the library reaches: this definition takes the place of
// liblog's for the whole process. It writes the line through liblog, then
// leaves errno changed after each line of the library's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
extern "C" int __android_log_print(int priority, const char* tag, const char* format, ...) {
    // Longer messages are cut to 1023 bytes and a terminator, so a test sees only that much of
    // them.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const int result = __android_log_write(priority, tag, text);
    // Comes last, because writing the line may itself change errno. Lines under other tags leave
    // errno as the write left it.
    if (tag != nullptr && strcmp(tag, "libtolm_jni") == 0) errno = tolmtest::kLogErrno;
    return result;
}
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A registry of this process's own, so that tests never meet another
    // run's services; removed again at the end.
    std::string registry;
    // A registry named by the caller is used as it is and not removed at the end, since `registry`
    // then stays empty.
    if (getenv("TOLM_BINDER_DIR") == nullptr) {
        registry = tolmtest::makeTempDir("tolm-binder");
        setenv("TOLM_BINDER_DIR", registry.c_str(), 1);
    }
    ::testing::AddGlobalTestEnvironment(new tolmtest::Environment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new tolmtest::CountTests);
    const int result = RUN_ALL_TESTS();
    if (!registry.empty()) {
        // FTW_DEPTH visits a folder after its contents, so it is empty by the time remove reaches
        // it. FTW_PHYS keeps the walk from following symlinks out of the tree.
        nftw(
            registry.c_str(),
            [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    return result;
}

#include "harness.h"

#include <android/log.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tolmtest {

namespace {

JavaVM* gVm = nullptr;
int gTestsStarted = 0;

std::mutex gLogLock;
std::vector<LogLine>* gLog = new std::vector<LogLine>;

void captureLog(const __android_logger_data* data, const char* message) {
    if (data->tag != nullptr && strcmp(data->tag, "libtolm_jni") == 0) {
        std::lock_guard<std::mutex> lock(gLogLock);
        gLog->push_back(
            {data->priority, data->tag, message, static_cast<long>(syscall(SYS_gettid))});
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
        __android_log_set_logger(captureLog);
        createJvm();
    }
};

class CountTests : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { ++gTestsStarted; }
};

}  // namespace

JNIEnv* attachedEnv() {
    JNIEnv* env = nullptr;
    if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) return env;
    if (gVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) abort();
    return env;
}

std::thread javaThread(std::function<void(CheckedEnv&)> body) {
    return std::thread([body = std::move(body)] {
        {
            CheckedEnv checked(attachedEnv());
            body(checked);
        }
        gVm->DetachCurrentThread();
    });
}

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
    std::u16string out(static_cast<size_t>(env->GetStringLength(s)), u'\0');
    env->GetStringRegion(s, 0, static_cast<jsize>(out.size()), reinterpret_cast<jchar*>(&out[0]));
    return out;
}

std::string makeTempDir(const std::string& stem) {
    const char* base = getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + stem + ".XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) abort();
    return templ;
}

std::vector<LogLine> logLines() {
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

}  // namespace tolmtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A registry of this process's own, so that tests never meet another
    // run's services; removed again at the end.
    std::string registry;
    if (getenv("TOLM_BINDER_DIR") == nullptr) {
        registry = tolmtest::makeTempDir("tolm-binder");
        setenv("TOLM_BINDER_DIR", registry.c_str(), 1);
    }
    ::testing::AddGlobalTestEnvironment(new tolmtest::Environment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new tolmtest::CountTests);
    const int result = RUN_ALL_TESTS();
    if (!registry.empty()) {
        nftw(
            registry.c_str(),
            [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }
    return result;
}

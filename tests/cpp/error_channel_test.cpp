// getLastErrorCode, getErrorMessage and the reboot-clear pair.

#include <dlfcn.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "bridge_fixture.h"

// While set on a thread, newlocale fails there as when memory runs out.
// The definition here takes the place of the C library's for the whole
// process, the library under test included; other threads are unaffected.
thread_local bool tRefuseLocales = false;

extern "C" locale_t newlocale(int mask, const char* name, locale_t base) {
    if (tRefuseLocales) {
        errno = ENOMEM;
        return static_cast<locale_t>(0);
    }
    using NewLocale = locale_t (*)(int, const char*, locale_t);
    static const auto real = reinterpret_cast<NewLocale>(dlsym(RTLD_NEXT, "newlocale"));
    return real(mask, name, base);
}

namespace tolmtest {
namespace {

std::string toUtf8(JNIEnv* env, jstring s) {
    const char* chars = env->GetStringUTFChars(s, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
}

jint lastError(JNIEnv* env) {
    return Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(
        env, priviledgedProcClass());
}

class ErrorChannelTest : public BridgeTest {};

TEST_F(ErrorChannelTest, LastErrorIsErrnoUntilThisThreadFailsThenTheFailuresNumber) {
    javaThread([](CheckedEnv& checked) {
        JNIEnv* env = checked.env();
        jclass c = priviledgedProcClass();  // loading classes may change errno
        errno = 42;
        EXPECT_EQ(Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(env, c), 42)
            << "no failure yet on this thread: errno as at entry";

        EXPECT_FALSE(
            Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(env, c, nullptr));
        errno = EAGAIN;  // what the runtime's waits between two calls may leave
        EXPECT_EQ(lastError(env), EINVAL);
        EXPECT_EQ(lastError(env), EINVAL) << "reading does not consume it";
    }).join();
}

TEST_F(ErrorChannelTest, EachThreadKeepsItsOwnLastError) {
    Script s;
    s.result = false;
    s.err = ENOSPC;
    script(s);
    javaThread([](CheckedEnv& checked) {
        EXPECT_FALSE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(
            checked.env(), priviledgedProcClass(), javaString(checked.real(), "/x")));
        javaThread([](CheckedEnv& other) {
            EXPECT_FALSE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeRemove(
                other.env(), priviledgedProcClass(), nullptr));
            EXPECT_EQ(lastError(other.env()), EINVAL);
        }).join();
        errno = 0;
        EXPECT_EQ(lastError(checked.env()), ENOSPC);
    }).join();
    // Whatever other threads did, one that never failed reads errno.
    javaThread([](CheckedEnv& checked) {
        errno = 42;
        EXPECT_EQ(lastError(checked.env()), 42) << "no failure yet on this thread";
    }).join();
}

TEST_F(ErrorChannelTest, MessageIsTheSystemsTextForAnyNumber) {
    // The C library's texts in the C locale, known beforehand.
    const std::pair<jint, const char*> known[] = {
        {0, "Success"},
        {EINVAL, "Invalid argument"},
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EPIPE, "Broken pipe"},
        {EMSGSIZE, "Message too long"},
        {4095, "Unknown error 4095"},
        {65536, "Unknown error 65536"},
        {-1, "Unknown error -1"},
        {-22, "Unknown error -22"},
        {INT_MIN, "Unknown error -2147483648"},
        {INT_MAX, "Unknown error 2147483647"},
    };
    for (const auto& [n, expected] : known) {
        SCOPED_TRACE(n);
        CheckedEnv checked(attachedEnv());
        auto text =
            static_cast<jstring>(Java_com_quelta_corbalinex_common_PriviledgedProc_getErrorMessage(
                checked.env(), cls(), n));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(toUtf8(checked.real(), text), expected);
        expectClean(checked);
    }
}

// Without the C locale (newlocale failed on the first call of the process,
// which decides for good), known numbers still get their text.
TEST_F(ErrorChannelTest, MessageWithoutTheCLocaleIsStillTheSystemsText) {
    // The library's locale is taken on its first use.
    if (!inProcessOfItsOwn()) GTEST_SKIP() << "ran in a process of its own";
    CheckedEnv checked(attachedEnv());
    tRefuseLocales = true;
    EXPECT_EQ(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0)), static_cast<locale_t>(0));
    std::vector<std::string> got;
    for (const jint n : {ENOENT, EINVAL, 4095}) {
        auto text =
            static_cast<jstring>(Java_com_quelta_corbalinex_common_PriviledgedProc_getErrorMessage(
                checked.env(), cls(), n));
        ASSERT_NE(text, nullptr);
        got.push_back(toUtf8(checked.real(), text));
    }
    tRefuseLocales = false;
    // The texts of the process's locale, which is C here.
    EXPECT_EQ(got, (std::vector<std::string>{strerror(ENOENT), strerror(EINVAL), strerror(4095)}));
    EXPECT_EQ(got[0], "No such file or directory");
    expectClean(checked);
}

TEST_F(ErrorChannelTest, RebootClearValueIsAlwaysMinusOne) {
    CheckedEnv checked(attachedEnv());
    EXPECT_EQ(
        Java_com_quelta_corbalinex_common_PriviledgedProc_getRebootClearValue(checked.env(), cls()),
        -1);
    Java_com_quelta_corbalinex_common_PriviledgedProc_saveRebootClearValue(checked.env(), cls(), 7);
    EXPECT_EQ(
        Java_com_quelta_corbalinex_common_PriviledgedProc_getRebootClearValue(checked.env(), cls()),
        -1);
    EXPECT_TRUE(checked.calls().empty()) << "no JNI call at all";
    EXPECT_EQ(service().callCount(), 0u);
}

}  // namespace
}  // namespace tolmtest

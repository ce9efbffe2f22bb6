// getLastErrorCode, getErrorMessage and the reboot-clear pair.

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "bridge_fixture.h"

namespace tolmtest {
namespace {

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
}

TEST_F(ErrorChannelTest, MessageIsTheSystemsTextForAnyNumber) {
    const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    for (const jint n :
         {0, EINVAL, ENOENT, EACCES, EPIPE, EMSGSIZE, 4095, 65536, -1, -22, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(n);
        CheckedEnv checked(attachedEnv());
        auto text =
            static_cast<jstring>(Java_com_quelta_corbalinex_common_PriviledgedProc_getErrorMessage(
                checked.env(), cls(), n));
        ASSERT_NE(text, nullptr);
        const char* chars = checked.real()->GetStringUTFChars(text, nullptr);
        EXPECT_STREQ(chars, strerror_l(n, c));
        checked.real()->ReleaseStringUTFChars(text, chars);
        expectClean(checked);
    }
    freelocale(c);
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

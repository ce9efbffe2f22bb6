// nativeExists, nativeIsFile and nativeIsDir through the checking JNI
// environment, against a scripted service across the real transport.

#include <gtest/gtest.h>

#include <cerrno>

#include "bridge_fixture.h"

namespace tolmtest {
namespace {

using QueryFn = jboolean (*)(JNIEnv*, jclass, jstring, jbooleanArray);

// One row per native query. The three share a signature and a contract, so each test loops over
// the table and calls through `fn`, while `op` tells which service operation must have been
// reached. A new query of the same shape needs only a row here to get all the tests.
struct Method {
    const char* name;
    const char* op;  // the service operation it calls
    QueryFn fn;
};

const Method kMethods[] = {
    {"nativeExists", "exists", Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists},
    {"nativeIsFile", "isFile", Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsFile},
    {"nativeIsDir", "isDir", Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsDir},
};

class QueryTest : public BridgeTest {
protected:
    // An empty list gives a zero-length array, which the bad-argument cases need. jboolean is a
    // byte type, so the vector has a real data() pointer, unlike std::vector<bool>.
    jbooleanArray booleans(JNIEnv* env, std::vector<jboolean> values) {
        jbooleanArray a = env->NewBooleanArray(static_cast<jsize>(values.size()));
        env->SetBooleanArrayRegion(a, 0, static_cast<jsize>(values.size()), values.data());
        return a;
    }

    std::vector<jboolean> contents(JNIEnv* env, jbooleanArray a) {
        std::vector<jboolean> out(static_cast<size_t>(env->GetArrayLength(a)));
        env->GetBooleanArrayRegion(a, 0, static_cast<jsize>(out.size()), out.data());
        return out;
    }
};

TEST_F(QueryTest, BadArgumentsFailWithEinvalAndTheFirstCheckMessage) {
    enum Rst { kNull, kEmpty, kTrue };
    struct Case {
        const char* name;
        Rst rst;
        bool nullPath;
        const char* message;  // after "nativeXxx: "
    };
    // The "both null" row fixes the order of the checks: the array is looked at before the path,
    // so its message is the one logged.
    const Case cases[] = {
        {"null rst", kNull, false, "!j_rst || env->GetArrayLength(j_rst) < 1"},
        {"empty rst", kEmpty, false, "!j_rst || env->GetArrayLength(j_rst) < 1"},
        {"both null", kNull, true, "!j_rst || env->GetArrayLength(j_rst) < 1"},
        {"null path", kTrue, true, "!j_path"},
    };
    for (const Method& m : kMethods) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ", " + c.name);
            clearLog();
            CheckedEnv checked(attachedEnv());
            // Arguments are built and inspected through the real environment; only the method
            // under test gets the checked one, so the recorded calls are the method's own.
            JNIEnv* env = checked.real();
            // Two true elements let the check below see both that the first is cleared and that
            // the second is left alone.
            jbooleanArray rst = c.rst == kNull    ? nullptr
                                : c.rst == kEmpty ? booleans(env, {})
                                                  : booleans(env, {JNI_TRUE, JNI_TRUE});
            jstring path = c.nullPath ? nullptr : javaString(env, "/data/x");
            // A deliberately wrong value, so the EINVAL below must have been set by the call.
            errno = kWrongErrno;
            EXPECT_FALSE(m.fn(checked.env(), priviledgedProcClass(), path, rst));
            EXPECT_EQ(errno, EINVAL);

            const auto log = logLines();
            // Fatal, because log[0] is read next.
            ASSERT_EQ(log.size(), 1u) << "one line, and no connection made";
            EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
            EXPECT_EQ(log[0].message, std::string(m.name) + ": " + c.message);
            // The other cases have no element to read, and asking a null array for its length is
            // not valid JNI.
            if (c.rst == kTrue) {
                EXPECT_EQ(contents(env, rst), (std::vector<jboolean>{JNI_FALSE, JNI_TRUE}));
            }
            EXPECT_FALSE(checked.called("GetStringUTFChars"));
            expectClean(checked);
        }
    }
    EXPECT_EQ(service().callCount(), 0u);
}

TEST_F(QueryTest, AnswerLandsInTheFirstElementOnly) {
    for (const Method& m : kMethods) {
        for (const bool answer : {true, false}) {
            SCOPED_TRACE(std::string(m.name) + (answer ? ", yes" : ", no"));
            Script script;
            script.answer = answer;
            service().setScript(script);
            CheckedEnv checked(attachedEnv());
            JNIEnv* env = checked.real();
            // The first element starts as the opposite of the answer, so a method that writes
            // nothing fails. The neighbours hold one true and one false, so a stray write of
            // either value shows.
            jbooleanArray rst = booleans(env, {jboolean(!answer), JNI_TRUE, JNI_FALSE});
            // The path ends in a two-byte UTF-8 character and contains the operation's name, so it
            // checks the string conversion and differs for each method.
            const std::string path = std::string("/data/") + m.op + "/caf\xC3\xA9";
            errno = kWrongErrno;
            EXPECT_TRUE(m.fn(checked.env(), priviledgedProcClass(), javaString(env, path), rst));
            EXPECT_EQ(contents(env, rst),
                      (std::vector<jboolean>{jboolean(answer), JNI_TRUE, JNI_FALSE}));
            const auto calls = service().calls();
            ASSERT_FALSE(calls.empty());
            // Catches a method wired to a neighbour's operation, which the boolean answer alone
            // would not show.
            EXPECT_EQ(calls.back().op, m.op);
            EXPECT_EQ(calls.back().path, path);
            expectClean(checked);
        }
    }
}

// The proxy writes an answer all the same, as a closed one may: after
// false, nothing it left may reach the array.
TEST_F(QueryTest, ServiceFailureGivesFalseWithTheServicesErrno) {
    scribblingProxy();
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        Script script;
        script.result = false;
        script.answer = true;
        script.err = ENOTDIR;
        service().setScript(script);
        CheckedEnv checked(attachedEnv());
        JNIEnv* env = checked.real();
        jbooleanArray rst = booleans(env, {JNI_TRUE});
        errno = kWrongErrno;
        EXPECT_FALSE(m.fn(checked.env(), priviledgedProcClass(), javaString(env, "/a/b"), rst));
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_EQ(contents(env, rst), std::vector<jboolean>{JNI_FALSE});
        // A failure reported by the service is an ordinary result: it goes to the caller through
        // errno, with no error line in the log.
        for (const auto& line : logLines())
            EXPECT_NE(line.priority, ANDROID_LOG_ERROR) << line.message;
        expectClean(checked);
    }
}

TEST_F(QueryTest, PathCharactersTheJvmCannotGiveFailWithEnomem) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        CheckedEnv checked(attachedEnv());
        JNIEnv* env = checked.real();
        jbooleanArray rst = booleans(env, {JNI_TRUE});
        jstring path = javaString(env, "/a");
        // Armed only after the path string and array exist, so the failure hits the method's own
        // request for the characters.
        checked.failCall("GetStringUTFChars");
        errno = kWrongErrno;
        EXPECT_FALSE(m.fn(checked.env(), priviledgedProcClass(), path, rst));
        EXPECT_EQ(errno, ENOMEM);
        // Together with the cleared element checked below, this fixes an order: the method must
        // write false into the array before it asks for the characters, because with an exception
        // pending it may not touch the array.
        EXPECT_EQ(checked.calls().back(), "GetStringUTFChars") << "no JNI call after the failure";
        EXPECT_TRUE(env->ExceptionCheck()) << "the OutOfMemoryError is left for Java";
        // The region calls inside contents() are not allowed while an exception is pending, so it
        // is cleared before the array is read.
        env->ExceptionClear();
        EXPECT_EQ(contents(env, rst), std::vector<jboolean>{JNI_FALSE});
        expectClean(checked);
    }
    EXPECT_EQ(service().callCount(), 0u);
}

}  // namespace
}  // namespace tolmtest

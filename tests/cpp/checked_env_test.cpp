// The checking environment itself: each deliberately broken native call
// below must be caught, and a well-behaved one must pass untouched.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "child.h"
#include "harness.h"

namespace tolmtest {
namespace {

// A native call that breaks a rule on purpose. It is handed only the checking environment, and
// `expected` is searched for within the violations, so further ones do not make the case fail.
struct BrokenCall {
    const char* name;
    std::function<void(JNIEnv*)> call;
    const char* expected;  // part of the violation it must produce
};

// Puts every violation on a line of its own, for searching and for failure messages. An empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& all) {
    std::string out;
    for (const auto& v : all) out += v + "\n";
    return out;
}

TEST(CheckedEnvTest, CatchesWhatAndroidWouldAbortOnOrWhatLeaks) {
    const BrokenCall cases[] = {
        {"characters never released",
         [](JNIEnv* env) { env->GetStringUTFChars(env->NewStringUTF("x"), nullptr); },
         "string characters acquired and not released"},
        {"elements never released",
         [](JNIEnv* env) { env->GetByteArrayElements(env->NewByteArray(4), nullptr); },
         "array elements acquired and not released"},
        {"released out of order",
         [](JNIEnv* env) {
             jstring a = env->NewStringUTF("a");
             jstring b = env->NewStringUTF("b");
             const char* ca = env->GetStringUTFChars(a, nullptr);
             const char* cb = env->GetStringUTFChars(b, nullptr);
             // `a` was taken first, so it should go back last; releasing it while `b` is still
             // held is the violation.
             env->ReleaseStringUTFChars(a, ca);
             env->ReleaseStringUTFChars(b, cb);
         },
         "released before a later acquisition"},
        {"600 local references",
         [](JNIEnv* env) {
             // Nothing is deleted in the loop, so the references pile up past the limit of 512.
             for (int i = 0; i < 600; ++i) env->NewStringUTF("n");
         },
         "more than 512 live local references"},
        {"a 4-byte UTF-8 sequence", [](JNIEnv* env) { env->NewStringUTF("x\xF0\x9F\x98\x80yz"); },
         "invalid modified UTF-8"},
        {"a stray continuation byte", [](JNIEnv* env) { env->NewStringUTF("a\x80"); },
         "invalid modified UTF-8"},
        {"a call with an exception pending",
         [](JNIEnv* env) {
             // A negative length makes the runtime throw. The class is looked up while the
             // arguments are evaluated, before the exception exists, so the next call is the first
             // one made with it pending.
             env->NewObjectArray(-1, env->FindClass("java/lang/String"), nullptr);
             env->NewByteArray(1);
         },
         "NewByteArray called with an exception pending"},
        {"a function the library never uses",
         [](JNIEnv* env) { env->GetObjectClass(env->NewStringUTF("x")); },
         "unexpected JNI function"},
        {"a null buffer for an empty region",
         [](JNIEnv* env) { env->SetByteArrayRegion(env->NewByteArray(0), 0, 0, nullptr); },
         "SetByteArrayRegion given a null buffer"},
        {"a release mode no runtime knows",
         [](JNIEnv* env) {
             // JNI defines 0, JNI_COMMIT (1) and JNI_ABORT (2) as release modes, so 3 is none of
             // them.
             jbyteArray a = env->NewByteArray(1);
             env->ReleaseByteArrayElements(a, env->GetByteArrayElements(a, nullptr), 3);
         },
         "given mode 3"},
        {"elements copied back into an array kept unchanged",
         [](JNIEnv* env) {
             jbyteArray a = env->NewByteArray(1);
             // The lambda has only a JNIEnv, so it reaches the checker of the running case through
             // current(). Mode 0 copies the elements back as it frees them, which breaks the
             // promise even when no element was changed.
             CheckedEnv::current()->keepUnchanged(a);
             env->ReleaseByteArrayElements(a, env->GetByteArrayElements(a, nullptr), 0);
         },
         "copied back (mode 0) into an array the call must leave unchanged"},
        {"a global reference never deleted",
         [](JNIEnv* env) { env->NewGlobalRef(env->NewStringUTF("g")); },
         "1 global reference(s) made and not deleted"},
        {"a weak global reference never deleted",
         [](JNIEnv* env) { env->NewWeakGlobalRef(env->NewStringUTF("w")); },
         "1 global reference(s) made and not deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new checker for each case keeps one case's violations out of the next.
        CheckedEnv checked(attachedEnv());
        c.call(checked.env());
        // Asked for after the call has returned, because a missing release is a leak only once
        // nothing more is going to be released.
        const std::string found = joined(checked.violations());
        EXPECT_NE(found.find(c.expected), std::string::npos) << found;
        // One case leaves an exception pending, and it would otherwise still be there when the
        // next case begins. The real environment is used to stay outside the checks.
        checked.real()->ExceptionClear();
    }
}

TEST(CheckedEnvTest, PassesAWellBehavedCall) {
    CheckedEnv checked(attachedEnv());
    JNIEnv* env = checked.env();
    // ED A0 BD and ED B8 80 encode the surrogates D83D and DE00, which together are U+1F600. The
    // four-byte form of the same character is a violation in the table above.
    jstring s = env->NewStringUTF("caf\xC3\xA9 \xED\xA0\xBD\xED\xB8\x80");  // modified UTF-8 pair
    const char* chars = env->GetStringUTFChars(s, nullptr);
    jbyteArray bytes = env->NewByteArray(3);
    jbyte* elems = env->GetByteArrayElements(bytes, nullptr);
    // Elements go back before characters, the reverse of the order in which they were taken.
    env->ReleaseByteArrayElements(bytes, elems, JNI_ABORT);
    env->ReleaseStringUTFChars(s, chars);
    // The limit is on live references, not on how many are made, so 2000 pass when each is deleted
    // at once.
    for (int i = 0; i < 2000; ++i) env->DeleteLocalRef(env->NewStringUTF("n"));
    checked.keepUnchanged(bytes);
    // JNI_ABORT frees the elements without copying them back, which is what an array marked as
    // unchanged allows.
    env->ReleaseByteArrayElements(bytes, env->GetByteArrayElements(bytes, nullptr), JNI_ABORT);
    env->DeleteGlobalRef(env->NewGlobalRef(s));
    env->DeleteWeakGlobalRef(env->NewWeakGlobalRef(s));
    EXPECT_TRUE(checked.violations().empty()) << joined(checked.violations());
    // The string, the array and one reference from the loop are the three alive at the same time.
    EXPECT_LE(checked.peakLocalRefs(), 3u);
    EXPECT_EQ(checked.byteReleaseModes(), (std::vector<jint>{JNI_ABORT, JNI_ABORT}));
}

// As the device's runtime aborts there, the 513th live reference is not
// made: the call that would make it fails.
TEST(CheckedEnvTest, TheLocalReferenceTableHoldsFiveHundredTwelve) {
    CheckedEnv checked(attachedEnv());
    JNIEnv* env = checked.env();
    // Stops at the first failure, since the checks below mean something only with the table
    // exactly full.
    for (int i = 0; i < 512; ++i) ASSERT_NE(env->NewStringUTF("n"), nullptr) << i;
    EXPECT_EQ(env->NewStringUTF("one too many"), nullptr);
    EXPECT_EQ(env->NewByteArray(1), nullptr);
    // The refused calls made no reference, so the peak stays at the limit.
    EXPECT_EQ(checked.peakLocalRefs(), 512u);
    const std::string found = joined(checked.violations());
    // Two calls were refused, yet the overflow is reported once.
    EXPECT_EQ(count(found, "local reference table overflow"), 1u) << found;
}

// As a runtime's calls and another liblog may: the library must take errno
// before either can run.
TEST(CheckedEnvTest, EveryCallAndEveryLineOfTheLibrarysLeaveErrnoChanged) {
    CheckedEnv checked(attachedEnv());
    JNIEnv* env = checked.env();
    // Made through the real environment, so that the acquisition below is the first checked call.
    jstring s = checked.real()->NewStringUTF("x");
    errno = 0;
    const char* chars = env->GetStringUTFChars(s, nullptr);
    EXPECT_EQ(errno, kJniErrno);
    // Zeroed again before each step; otherwise the value left by the step before would satisfy the
    // check.
    errno = 0;
    env->ReleaseStringUTFChars(s, chars);
    EXPECT_EQ(errno, kJniErrno) << "a release too";
    errno = 0;
    __android_log_print(ANDROID_LOG_ERROR, "libtolm_jni", "a line");
    EXPECT_EQ(errno, kLogErrno);
    EXPECT_TRUE(checked.violations().empty()) << joined(checked.violations());
}

TEST(CheckedEnvTest, FailsChosenCallsAsTheJvmDoesWhenOutOfMemory) {
    CheckedEnv checked(attachedEnv());
    JNIEnv* env = checked.env();
    // Only calls of this name are counted, so the NewStringUTF that follows does not use up a
    // turn.
    checked.failCall("GetStringUTFChars", 2);
    jstring s = env->NewStringUTF("x");
    const char* first = env->GetStringUTFChars(s, nullptr);
    ASSERT_NE(first, nullptr);
    env->ReleaseStringUTFChars(s, first);
    EXPECT_EQ(env->GetStringUTFChars(s, nullptr), nullptr);
    EXPECT_TRUE(checked.real()->ExceptionCheck());
    checked.real()->ExceptionClear();
    // A failure that was asked for is not a violation, and the failed acquisition leaves nothing
    // to release.
    EXPECT_TRUE(checked.violations().empty()) << joined(checked.violations());
}

}  // namespace
}  // namespace tolmtest

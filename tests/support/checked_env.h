// A JNIEnv of the tests' own that forwards every call to the JVM's and
// reports what Android's runtime would abort on, or what leaks:
//   - more than 512 live local references inside one native call: the call
//     that would make the 513th fails (returns null, no reference made), as
//     the device's runtime aborts there;
//   - a release mode that is none of 0, JNI_COMMIT, JNI_ABORT, and one that
//     copies back into an array the test said must stay unchanged;
//   - a global (or weak global) reference made and not deleted;
//   - bytes given to NewStringUTF that are not valid modified UTF-8;
//   - any JNI call but the exception, delete and release calls while an
//     exception is pending;
//   - a string's characters or an array's elements not released before the
//     call returns, released twice, or released out of order;
//   - any JNI function the library is not expected to call.
//   - a null buffer for an array region, which a runtime may refuse
//     however short the region.
// It also keeps the order of calls and can make chosen functions fail as
// the JVM does when it runs out of memory (null result, OutOfMemoryError
// pending). Every call leaves errno at kJniErrno, as a runtime's own work
// (its allocator, its locks, its waits) may change errno in any call.
#pragma once

#include <jni.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolmtest {

// What every call of a CheckedEnv leaves in errno.
constexpr int kJniErrno = 2345;

class CheckedEnv {
public:
    // Wraps `real`, the JNIEnv of the current thread. Opens a local frame on
    // `real` that the destructor pops, so every test call starts clean.
    explicit CheckedEnv(JNIEnv* real);
    ~CheckedEnv();
    CheckedEnv(const CheckedEnv&) = delete;
    CheckedEnv& operator=(const CheckedEnv&) = delete;

    // The environment to hand to the function under test.
    JNIEnv* env() { return &mWrapped.env; }
    JNIEnv* real() { return mReal; }

    // Makes the `nth` (1-based) next call of `function` fail as on memory
    // exhaustion. Supported: GetStringUTFChars, NewObjectArray, NewStringUTF,
    // NewByteArray, GetByteArrayElements, FindClass.
    void failCall(const std::string& function, int nth = 1);

    // Overwrites byte-array elements just before they are released, as a
    // proxy that scribbles on the buffer it was handed would.
    void scribbleBeforeRelease() { mScribble = true; }
    bool scribbles() const { return mScribble; }

    // Names of the JNI functions called so far, in order.
    const std::vector<std::string>& calls() const { return mCalls; }
    bool called(const std::string& function) const;
    // What went wrong so far, checked leaks included; empty when all is well.
    std::vector<std::string> violations() const;
    size_t peakLocalRefs() const { return mPeakLocals; }
    // How many string characters and array elements are held right now.
    size_t held() const { return mHeld.size(); }
    // The CheckedEnv of the calling thread (the innermost, when nested),
    // or null.
    static CheckedEnv* current();
    // Release modes given to ReleaseByteArrayElements, in order.
    const std::vector<jint>& byteReleaseModes() const { return mByteReleaseModes; }
    // Elements of `array` may be released only with JNI_ABORT: the call
    // must not copy anything back into it.
    void keepUnchanged(jbyteArray array);

    // Implementation, used by the forwarding functions.
    struct Wrapped {
        JNIEnv env;
        CheckedEnv* owner;
    };
    static CheckedEnv* of(JNIEnv* env) { return reinterpret_cast<Wrapped*>(env)->owner; }
    // Records a call; false (with a violation) when an exception is pending
    // and `function` is not allowed then.
    bool enter(const char* function, bool allowedWithPending = false);
    bool shouldFail(const char* function);
    void throwOutOfMemory();
    void violation(const std::string& what);
    jobject created(jobject ref);
    void deleted(jobject ref);
    void pushFrame();
    void popFrame();
    void acquired(const char* kind, jobject owner, const void* ptr);
    void released(const char* kind, jobject owner, const void* ptr);
    // Records a release; false for a mode no runtime knows.
    bool byteReleased(jbyteArray array, jint mode);
    void globalMade(jobject ref, bool weak);
    void globalDeleted(jobject ref);

private:
    struct Acquisition {
        std::string kind;
        jobject owner;
        const void* ptr;
    };

    JNIEnv* mReal;
    JNINativeInterface_ mTable;
    Wrapped mWrapped;
    std::vector<std::string> mCalls;
    std::vector<std::string> mViolations;
    std::vector<std::set<jobject>> mFrames{1};
    size_t mPeakLocals = 0;
    bool mOverflowReported = false;
    std::vector<Acquisition> mHeld;
    std::map<std::string, int> mFailAt;
    std::vector<jint> mByteReleaseModes;
    std::vector<jobject> mUnchanged;  // global references of the test's own
    // Made through this environment and live; true for a weak one.
    std::vector<std::pair<jobject, bool>> mGlobals;
    bool mScribble = false;
    CheckedEnv* mOuter;
};

// True when `bytes` (NUL-terminated) is valid modified UTF-8 as Android's
// CheckJNI checks it: no 4-byte forms, no stray continuation bytes, no
// truncated sequences.
bool isValidModifiedUtf8(const char* bytes);

}  // namespace tolmtest

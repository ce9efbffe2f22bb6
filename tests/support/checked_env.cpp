/*
 * Swaps the JVM's function table for one whose functions record, check and then forward. Each
 * finds its CheckedEnv from the JNIEnv pointer and calls enter() first; some then ask shouldFail()
 * for a failure the test ordered, and those that make or give back references, frames or buffers
 * report it to the bookkeeping methods beside the real call. What the checker does for itself goes
 * straight to the real environment, so it is neither recorded nor checked. Findings pile up as
 * text instead of stopping the test, and violations() adds what is still outstanding when it is
 * asked.
 */
#include "checked_env.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace tolmtest {

namespace {

// Counted over all open local frames together, so opening a new frame gives no fresh allowance.
constexpr size_t kMaxLocalRefs = 512;

// The innermost environment of this thread. Each constructor saves the previous value and its
// destructor puts it back, so nested ones must end in reverse order, on the thread that made them.
thread_local CheckedEnv* tCurrent = nullptr;

// `env` must be one that a CheckedEnv handed out: of() casts the pointer to the Wrapped that
// contains it and reads the owner stored behind it.
CheckedEnv* self(JNIEnv* env) { return CheckedEnv::of(env); }
JNIEnv* realOf(JNIEnv* env) { return self(env)->real(); }

// Any slot the library is not expected to use. The arguments are not
// looked at, so one signature serves every slot on the ABIs we run on.
template <size_t N>
void* unexpected(JNIEnv* env) {
    // N counts pointers from the start of the table, reserved ones included, so GetVersion would
    // be slot 4. enter() is not called, so such a call shows up in violations() but not in
    // calls().
    self(env)->violation("unexpected JNI function, table slot " + std::to_string(N));
    return nullptr;
}

// A function is not told which slot it was called through, so each slot gets its own instantiation
// with its number compiled in.
template <size_t... N>
constexpr std::array<void*, sizeof...(N)> unexpectedTable(std::index_sequence<N...>) {
    return {reinterpret_cast<void*>(&unexpected<N>)...};
}

// Taken from the table's size in jni.h, so a header with a longer table has its extra slots
// covered too.
constexpr size_t kSlots = sizeof(JNINativeInterface_) / sizeof(void*);

// --- forwarding functions -------------------------------------------------

jint GetVersion(JNIEnv* env) {
    // The result of enter() is ignored here and in IsSameObject: with an exception pending the
    // violation is noted, but the caller still gets the real answer.
    self(env)->enter("GetVersion");
    return realOf(env)->GetVersion();
}

jclass FindClass(JNIEnv* env, const char* name) {
    CheckedEnv* c = self(env);
    // Comes before shouldFail(), so a call refused for a pending exception does not use up a
    // failure the test has ordered.
    if (!c->enter("FindClass")) return nullptr;
    if (c->shouldFail("FindClass")) return nullptr;
    return static_cast<jclass>(c->created(c->real()->FindClass(name)));
}

jthrowable ExceptionOccurred(JNIEnv* env) {
    CheckedEnv* c = self(env);
    c->enter("ExceptionOccurred", true);
    // The throwable comes back as a new local reference, so it counts towards the limit like any
    // other until it is deleted or its frame is popped.
    return static_cast<jthrowable>(c->created(c->real()->ExceptionOccurred()));
}

void ExceptionDescribe(JNIEnv* env) {
    self(env)->enter("ExceptionDescribe", true);
    realOf(env)->ExceptionDescribe();
}

void ExceptionClear(JNIEnv* env) {
    self(env)->enter("ExceptionClear", true);
    realOf(env)->ExceptionClear();
}

jboolean ExceptionCheck(JNIEnv* env) {
    self(env)->enter("ExceptionCheck", true);
    return realOf(env)->ExceptionCheck();
}

jint PushLocalFrame(JNIEnv* env, jint capacity) {
    CheckedEnv* c = self(env);
    if (!c->enter("PushLocalFrame")) return JNI_ERR;
    const jint rc = c->real()->PushLocalFrame(capacity);
    // The books open a frame only if the JVM did; otherwise the next PopLocalFrame would drop the
    // wrong set of references.
    if (rc == JNI_OK) c->pushFrame();
    return rc;
}

jobject PopLocalFrame(JNIEnv* env, jobject result) {
    CheckedEnv* c = self(env);
    c->enter("PopLocalFrame", true);
    // Must come before created(), so that the surviving result is booked in the frame below and
    // not in the one that is going away.
    c->popFrame();
    return c->created(c->real()->PopLocalFrame(result));
}

void DeleteLocalRef(JNIEnv* env, jobject ref) {
    CheckedEnv* c = self(env);
    c->enter("DeleteLocalRef", true);
    c->deleted(ref);
    c->real()->DeleteLocalRef(ref);
}

jobject NewGlobalRef(JNIEnv* env, jobject ref) {
    CheckedEnv* c = self(env);
    if (!c->enter("NewGlobalRef")) return nullptr;
    jobject global = c->real()->NewGlobalRef(ref);
    // Global references are booked apart from local ones: they do not count towards the limit, and
    // popping a frame does not clear them.
    c->globalMade(global, false);
    return global;
}

void DeleteGlobalRef(JNIEnv* env, jobject ref) {
    CheckedEnv* c = self(env);
    c->enter("DeleteGlobalRef", true);
    c->globalDeleted(ref);
    c->real()->DeleteGlobalRef(ref);
}

jweak NewWeakGlobalRef(JNIEnv* env, jobject ref) {
    CheckedEnv* c = self(env);
    if (!c->enter("NewWeakGlobalRef")) return nullptr;
    jweak weak = c->real()->NewWeakGlobalRef(ref);
    c->globalMade(weak, true);
    return weak;
}

void DeleteWeakGlobalRef(JNIEnv* env, jweak ref) {
    CheckedEnv* c = self(env);
    c->enter("DeleteWeakGlobalRef", true);
    c->globalDeleted(ref);
    c->real()->DeleteWeakGlobalRef(ref);
}

jobject NewLocalRef(JNIEnv* env, jobject ref) {
    CheckedEnv* c = self(env);
    if (!c->enter("NewLocalRef")) return nullptr;
    return c->created(c->real()->NewLocalRef(ref));
}

jint EnsureLocalCapacity(JNIEnv* env, jint capacity) {
    if (!self(env)->enter("EnsureLocalCapacity")) return JNI_ERR;
    return realOf(env)->EnsureLocalCapacity(capacity);
}

jboolean IsSameObject(JNIEnv* env, jobject a, jobject b) {
    self(env)->enter("IsSameObject");
    return realOf(env)->IsSameObject(a, b);
}

jsize GetArrayLength(JNIEnv* env, jarray array) {
    // A refused call gives length 0, so a caller's loop over the elements does nothing.
    if (!self(env)->enter("GetArrayLength")) return 0;
    return realOf(env)->GetArrayLength(array);
}

void GetBooleanArrayRegion(JNIEnv* env, jbooleanArray a, jsize start, jsize len, jboolean* buf) {
    if (!self(env)->enter("GetBooleanArrayRegion")) return;
    realOf(env)->GetBooleanArrayRegion(a, start, len, buf);
}

void SetBooleanArrayRegion(JNIEnv* env, jbooleanArray a, jsize start, jsize len,
                           const jboolean* buf) {
    if (!self(env)->enter("SetBooleanArrayRegion")) return;
    if (buf == nullptr) self(env)->violation("SetBooleanArrayRegion given a null buffer");
    realOf(env)->SetBooleanArrayRegion(a, start, len, buf);
}

jobjectArray NewObjectArray(JNIEnv* env, jsize len, jclass cls, jobject init) {
    CheckedEnv* c = self(env);
    if (!c->enter("NewObjectArray")) return nullptr;
    if (c->shouldFail("NewObjectArray")) return nullptr;
    return static_cast<jobjectArray>(c->created(c->real()->NewObjectArray(len, cls, init)));
}

jobject GetObjectArrayElement(JNIEnv* env, jobjectArray a, jsize i) {
    CheckedEnv* c = self(env);
    if (!c->enter("GetObjectArrayElement")) return nullptr;
    // Each element read is a new local reference. A loop over 600 elements that deletes none, with
    // nothing else live, gets null from the 513th on.
    return c->created(c->real()->GetObjectArrayElement(a, i));
}

void SetObjectArrayElement(JNIEnv* env, jobjectArray a, jsize i, jobject value) {
    if (!self(env)->enter("SetObjectArrayElement")) return;
    realOf(env)->SetObjectArrayElement(a, i, value);
}

jstring NewStringUTF(JNIEnv* env, const char* bytes) {
    CheckedEnv* c = self(env);
    if (!c->enter("NewStringUTF")) return nullptr;
    if (bytes == nullptr) {
        c->violation("NewStringUTF given null");
        return nullptr;
    }
    if (!isValidModifiedUtf8(bytes)) {
        c->violation(std::string("NewStringUTF given invalid modified UTF-8: ") + bytes);
    }
    // Comes after the checks of the argument, so bad bytes are reported even for a call that is
    // made to fail.
    if (c->shouldFail("NewStringUTF")) return nullptr;
    return static_cast<jstring>(c->created(c->real()->NewStringUTF(bytes)));
}

jsize GetStringLength(JNIEnv* env, jstring s) {
    if (!self(env)->enter("GetStringLength")) return 0;
    return realOf(env)->GetStringLength(s);
}

jsize GetStringUTFLength(JNIEnv* env, jstring s) {
    if (!self(env)->enter("GetStringUTFLength")) return 0;
    return realOf(env)->GetStringUTFLength(s);
}

const char* GetStringUTFChars(JNIEnv* env, jstring s, jboolean* isCopy) {
    CheckedEnv* c = self(env);
    if (!c->enter("GetStringUTFChars")) return nullptr;
    if (c->shouldFail("GetStringUTFChars")) return nullptr;
    const char* chars = c->real()->GetStringUTFChars(s, isCopy);
    // A failed call holds nothing and needs no release. The owner is kept as the reference given,
    // so that reference must stay live until the release, where it is compared through the JVM.
    if (chars != nullptr) c->acquired("string characters", s, chars);
    return chars;
}

void ReleaseStringUTFChars(JNIEnv* env, jstring s, const char* chars) {
    CheckedEnv* c = self(env);
    c->enter("ReleaseStringUTFChars", true);
    c->released("string characters", s, chars);
    c->real()->ReleaseStringUTFChars(s, chars);
}

jbyteArray NewByteArray(JNIEnv* env, jsize len) {
    CheckedEnv* c = self(env);
    if (!c->enter("NewByteArray")) return nullptr;
    if (c->shouldFail("NewByteArray")) return nullptr;
    return static_cast<jbyteArray>(c->created(c->real()->NewByteArray(len)));
}

void SetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize len, const jbyte* buf) {
    if (!self(env)->enter("SetByteArrayRegion")) return;
    if (buf == nullptr) self(env)->violation("SetByteArrayRegion given a null buffer");
    realOf(env)->SetByteArrayRegion(a, start, len, buf);
}

void GetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize len, jbyte* buf) {
    if (!self(env)->enter("GetByteArrayRegion")) return;
    realOf(env)->GetByteArrayRegion(a, start, len, buf);
}

jbyte* GetByteArrayElements(JNIEnv* env, jbyteArray a, jboolean* isCopy) {
    CheckedEnv* c = self(env);
    if (!c->enter("GetByteArrayElements")) return nullptr;
    if (c->shouldFail("GetByteArrayElements")) return nullptr;
    jbyte* elems = c->real()->GetByteArrayElements(a, isCopy);
    if (elems != nullptr) c->acquired("array elements", a, elems);
    return elems;
}

void ReleaseByteArrayElements(JNIEnv* env, jbyteArray a, jbyte* elems, jint mode) {
    CheckedEnv* c = self(env);
    c->enter("ReleaseByteArrayElements", true);
    // A mode the JVM does not know (a violation) is given to it as JNI_ABORT.
    if (!c->byteReleased(a, mode)) mode = JNI_ABORT;
    // Done before the real release, so a mode that copies back carries the 0x5a bytes into the
    // Java array, where a test can see them. The length is asked of the real environment, to keep
    // it out of calls().
    if (c->scribbles() && elems != nullptr) {
        memset(elems, 0x5a, static_cast<size_t>(c->real()->GetArrayLength(a)));
    }
    // JNI_COMMIT copies back but keeps the elements.
    if (mode != JNI_COMMIT) c->released("array elements", a, elems);
    c->real()->ReleaseByteArrayElements(a, elems, mode);
}

}  // namespace

// Checks the shape of each sequence, not the value it encodes. So C0 80, the two-byte form of
// U+0000, and surrogate halves of three bytes each pass, as modified UTF-8 needs.
bool isValidModifiedUtf8(const char* bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    while (*p != 0) {
        const unsigned char lead = *p++;
        int follow;
        if (lead < 0x80) {
            follow = 0;
        } else if (lead < 0xc0 || lead >= 0xf0) {
            return false;  // stray continuation byte, or a 4-byte (or longer) form
        } else if (lead < 0xe0) {
            follow = 1;
        } else {
            follow = 2;
        }
        // The terminating NUL fails this test as well, so the loop cannot run past the end: in E2
        // 82 00 two bytes must follow, 82 passes and 00 returns false.
        for (int i = 0; i < follow; ++i, ++p) {
            if ((*p & 0xc0) != 0x80) return false;
        }
    }
    return true;
}

CheckedEnv::CheckedEnv(JNIEnv* real)
    : mReal(real), mTable(*real->functions), mOuter(tCurrent) {
    tCurrent = this;
    static const auto kUnexpected = unexpectedTable(std::make_index_sequence<kSlots>());
    void** slots = reinterpret_cast<void**>(&mTable);
    // Slots 0 to 3 are reserved entries, not functions, and stay as copied from the JVM's table.
    // This loop must run before the FORWARD lines, which overwrite the defaults it sets.
    for (size_t i = 4; i < kSlots; ++i) slots[i] = kUnexpected[i];
// Each function above bears the name of its table field. A further JNI function the library may
// call needs both a function there and a line here; until then its use is reported as unexpected.
#define FORWARD(name) mTable.name = &name
    FORWARD(GetVersion);
    FORWARD(FindClass);
    FORWARD(ExceptionOccurred);
    FORWARD(ExceptionDescribe);
    FORWARD(ExceptionClear);
    FORWARD(ExceptionCheck);
    FORWARD(PushLocalFrame);
    FORWARD(PopLocalFrame);
    FORWARD(DeleteLocalRef);
    FORWARD(NewGlobalRef);
    FORWARD(DeleteGlobalRef);
    FORWARD(NewWeakGlobalRef);
    FORWARD(DeleteWeakGlobalRef);
    FORWARD(NewLocalRef);
    FORWARD(EnsureLocalCapacity);
    FORWARD(IsSameObject);
    FORWARD(GetArrayLength);
    FORWARD(GetBooleanArrayRegion);
    FORWARD(SetBooleanArrayRegion);
    FORWARD(NewObjectArray);
    FORWARD(GetObjectArrayElement);
    FORWARD(SetObjectArrayElement);
    FORWARD(NewStringUTF);
    FORWARD(GetStringLength);
    FORWARD(GetStringUTFLength);
    FORWARD(GetStringUTFChars);
    FORWARD(ReleaseStringUTFChars);
    FORWARD(NewByteArray);
    FORWARD(SetByteArrayRegion);
    FORWARD(GetByteArrayRegion);
    FORWARD(GetByteArrayElements);
    FORWARD(ReleaseByteArrayElements);
#undef FORWARD
    // Points into this object, which therefore must stay where it is for as long as env() is in
    // use.
    mWrapped.env.functions = &mTable;
    mWrapped.owner = this;
    // mFrames starts with one empty set, which stands for this frame.
    mReal->PushLocalFrame(16);
}

CheckedEnv::~CheckedEnv() {
    // Given back by the test or not, none outlives it.
    for (const auto& [global, weak] : mGlobals) {
        // JNI has a separate delete function for weak references, which is why the flag is kept
        // with each one.
        if (weak) {
            mReal->DeleteWeakGlobalRef(global);
        } else {
            mReal->DeleteGlobalRef(global);
        }
    }
    for (jobject unchanged : mUnchanged) mReal->DeleteGlobalRef(unchanged);
    mReal->PopLocalFrame(nullptr);
    tCurrent = mOuter;
}

CheckedEnv* CheckedEnv::current() { return tCurrent; }

// A second order for the same function replaces the first. A name that no forwarding function
// passes to shouldFail() is stored without effect.
void CheckedEnv::failCall(const std::string& function, int nth) { mFailAt[function] = nth; }

// Counts refused and failed calls too, since enter() records the name before anything is decided.
bool CheckedEnv::called(const std::string& function) const {
    for (const auto& name : mCalls) {
        if (name == function) return true;
    }
    return false;
}

std::vector<std::string> CheckedEnv::violations() const {
    std::vector<std::string> all = mViolations;
    // Worked out at the time of asking and not stored, so a buffer still in rightful use is listed
    // too. Ask once the function under test has returned.
    for (const auto& held : mHeld) all.push_back(held.kind + " acquired and not released");
    if (!mGlobals.empty()) {
        all.push_back(std::to_string(mGlobals.size()) + " global reference(s) made and not deleted");
    }
    return all;
}

void CheckedEnv::keepUnchanged(jbyteArray array) {
    // A global reference still works for comparing after the caller's local one is gone. Made
    // through the real environment, it is not taken for a leak of the code under test.
    mUnchanged.push_back(mReal->NewGlobalRef(array));
}

bool CheckedEnv::byteReleased(jbyteArray array, jint mode) {
    // Recorded before it is judged, so byteReleaseModes() shows unknown modes as they were given.
    mByteReleaseModes.push_back(mode);
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
        violation("ReleaseByteArrayElements given mode " + std::to_string(mode) +
                  ", none of 0, JNI_COMMIT, JNI_ABORT");
        return false;
    }
    if (mode == JNI_ABORT) return true;
    for (jobject unchanged : mUnchanged) {
        // Two references to one array may differ as pointers, so the JVM has to compare them. A
        // match is only reported: the mode is a known one, and the release goes ahead with it.
        if (mReal->IsSameObject(unchanged, array)) {
            violation("elements copied back (mode " + std::to_string(mode) +
                      ") into an array the call must leave unchanged");
        }
    }
    return true;
}

void CheckedEnv::globalMade(jobject ref, bool weak) {
    if (ref != nullptr) mGlobals.emplace_back(ref, weak);
}

void CheckedEnv::globalDeleted(jobject ref) {
    for (size_t i = 0; i < mGlobals.size(); ++i) {
        // Compared as pointers, unlike arrays and strings: two global references to one object are
        // separate debts, each with its own delete.
        if (mGlobals[i].first == ref) {
            mGlobals.erase(mGlobals.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
    // Deleting null is let pass. A second delete of the same reference ends here, because the
    // first took it off the list.
    if (ref != nullptr) violation("a global reference deleted that was not made here");
}

bool CheckedEnv::enter(const char* function, bool allowedWithPending) {
    mCalls.emplace_back(function);
    // Asks the real environment; going through the wrapped one would record a call the code under
    // test never made.
    const bool refused = !allowedWithPending && mReal->ExceptionCheck();
    if (refused) violation(std::string(function) + " called with an exception pending");
    // Last, so that nothing of ours undoes it; the real call after it
    // leaves errno alone or changes it itself.
    errno = kJniErrno;
    return !refused;
}

bool CheckedEnv::shouldFail(const char* function) {
    auto it = mFailAt.find(function);
    // The count goes down only while an entry exists. After failCall("NewByteArray", 3) it goes 2,
    // 1, 0: the third call fails, the entry is erased and the fourth call works again.
    if (it == mFailAt.end() || --it->second != 0) return false;
    mFailAt.erase(it);
    throwOutOfMemory();
    return true;
}

// Needs a state with no exception pending, which its callers have because enter() has already
// turned away the other case.
void CheckedEnv::throwOutOfMemory() {
    jclass oom = mReal->FindClass("java/lang/OutOfMemoryError");
    mReal->ThrowNew(oom, "injected by the test");
    mReal->DeleteLocalRef(oom);
}

void CheckedEnv::violation(const std::string& what) { mViolations.push_back(what); }

jobject CheckedEnv::created(jobject ref) {
    if (ref == nullptr) return ref;
    // Starts at 1 for the reference just made, which is in no frame yet. With 500 in an outer
    // frame and 12 in an inner one, this comes to 513 and the call fails.
    size_t live = 1;
    for (const auto& frame : mFrames) live += frame.size();
    if (live > kMaxLocalRefs) {
        // Where Android's runtime aborts the process, the call fails: no
        // reference is made, and the test fails on the violation.
        mReal->DeleteLocalRef(ref);
        // Reported once, so a runaway loop does not fill the list with the same line; calls beyond
        // the limit go on failing.
        if (!mOverflowReported) {
            mOverflowReported = true;
            violation("local reference table overflow: more than 512 live local references");
        }
        return nullptr;
    }
    mFrames.back().insert(ref);
    if (live > mPeakLocals) mPeakLocals = live;
    return ref;
}

void CheckedEnv::deleted(jobject ref) {
    // A reference may be deleted while a later frame is open, so every frame is searched. Null or
    // an unknown reference changes nothing.
    for (auto& frame : mFrames) frame.erase(ref);
}

void CheckedEnv::pushFrame() { mFrames.emplace_back(); }

void CheckedEnv::popFrame() {
    // The first set is never popped, so created() can rely on mFrames.back() being there.
    if (mFrames.size() > 1) {
        mFrames.pop_back();
    } else {
        violation("PopLocalFrame without PushLocalFrame");
    }
}

void CheckedEnv::acquired(const char* kind, jobject owner, const void* ptr) {
    // Appending keeps mHeld in the order of acquisition, which released() relies on to judge the
    // order of releases.
    mHeld.push_back({kind, owner, ptr});
}

void CheckedEnv::released(const char* kind, jobject owner, const void* ptr) {
    for (size_t i = mHeld.size(); i-- > 0;) {
        if (mHeld[i].ptr == ptr && mReal->IsSameObject(mHeld[i].owner, owner)) {
            // Only the last entry may go without a report. With A then B held, releasing A finds i
            // = 0 of 2 and is a violation; A is still erased, so the release of B that follows is
            // in order.
            if (i + 1 != mHeld.size()) {
                violation(std::string(kind) + " released before a later acquisition");
            }
            mHeld.erase(mHeld.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
    violation(std::string(kind) + " released but not held");
}

}  // namespace tolmtest

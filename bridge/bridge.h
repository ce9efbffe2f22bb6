// Helpers shared by the native methods of PriviledgedProc.
#pragma once

#include <jni.h>

#include <cerrno>
#include <string>

#include "PriviledgedProcService.h"

namespace tolm {

constexpr const char* kLogTag = "libtolm_jni";

// The bridge failure for a bad Java argument: logs `message` (a fixed text)
// at ERROR, then sets errno to EINVAL.
void failArgument(const char* message);

// Ends a failed call with `err` in errno and in this thread's error slot.
void failWith(int err);

// Takes the characters of `j_path` (GetStringUTFChars) into *chars, which
// the caller gives back with ReleaseStringUTFChars, and returns the path as
// the service wants it: standard UTF-8, converted into *scratch if need be.
// Null when the JVM could not give the characters (it then has an
// OutOfMemoryError pending, and *chars is null).
const char* takePath(JNIEnv* env, jstring j_path, const char** chars, std::string* scratch);

// One service operation on one path: takes the path's characters, calls
// `op(service, path)` with a strong pointer to the proxy held for the whole
// call, gives the characters back, and returns the operation's result with
// the errno it left in *err. False with ENOMEM in *err, and no call, when the
// JVM could not give the characters.
template <typename Op>
bool callWithPath(JNIEnv* env, jstring j_path, Op op, int* err) {
    const char* chars = nullptr;
    std::string scratch;
    const char* path = takePath(env, j_path, &chars, &scratch);
    if (path == nullptr) {
        *err = ENOMEM;
        return false;
    }
    bool ok;
    {
        const android::sp<android::IPriviledgedProcService> service = holdPriviledgedProcService();
        ok = op(*service, path);
        *err = errno;  // before anything else can change it
    }
    env->ReleaseStringUTFChars(j_path, chars);
    return ok;
}

}  // namespace tolm

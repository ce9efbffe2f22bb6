// Helpers shared by the native methods of PriviledgedProc.
//
// A service-backed method checks its arguments, then hands its paths to one
// of the call helpers below, which take the characters, call the service,
// give everything back in the reverse order of taking it, and on failure end
// the call with the error number in errno and in the thread's error slot.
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
// the caller gives back with ReleaseStringUTFChars when it is not null, and
// returns the path's bytes for the service (see pathToNameBytes), converted
// into *scratch if need be. Null, with the reason in *err, when there is no
// path to send: ENOMEM when the JVM could not give the characters (it then
// has an OutOfMemoryError pending, and *chars is null), EINVAL when the path
// cannot name a file (it holds U+0000 or a lone surrogate that is no escape).
const char* takePath(JNIEnv* env, jstring j_path, const char** chars, std::string* scratch,
                     int* err);

// Calls `op(service)` with a strong pointer to the proxy held for that call
// only, and returns its result, with errno as `op` left it in *err.
template <typename Op>
bool callService(Op op, int* err) {
    const android::sp<android::IPriviledgedProcService> service = holdPriviledgedProcService();
    const bool ok = op(*service);
    *err = errno;  // before anything else can change it
    return ok;
}

// One request on one path: takes the path (takePath), runs `body(path,
// &err)`, which returns its result and, on failure, the reason in err, then
// gives the characters back. On failure (the path's own included) ends the
// call with failWith. The service is not reached when the path is refused.
template <typename Body>
bool withPath(JNIEnv* env, jstring j_path, Body body) {
    const char* chars = nullptr;
    std::string scratch;
    int err = 0;
    const char* path = takePath(env, j_path, &chars, &scratch, &err);
    const bool ok = path != nullptr && body(path, &err);
    if (chars != nullptr) env->ReleaseStringUTFChars(j_path, chars);
    if (!ok) failWith(err);
    return ok;
}

// withPath for a body that is one service operation, `op(service, path)`.
template <typename Op>
bool callWithPath(JNIEnv* env, jstring j_path, Op op) {
    return withPath(env, j_path, [&op](const char* path, int* err) {
        return callService(
            [&op, path](android::IPriviledgedProcService& service) { return op(service, path); },
            err);
    });
}

// callWithPath for two paths, `op(service, first, second)`: the first path is
// taken before the second (which is not taken when the first fails) and
// given back after it.
template <typename Op>
bool callWithPaths(JNIEnv* env, jstring j_first, jstring j_second, Op op) {
    const char* firstChars = nullptr;
    const char* secondChars = nullptr;
    std::string firstScratch, secondScratch;
    int err = 0;
    const char* first = takePath(env, j_first, &firstChars, &firstScratch, &err);
    const char* second =
        first != nullptr ? takePath(env, j_second, &secondChars, &secondScratch, &err) : nullptr;
    const bool ok =
        second != nullptr && callService(
                                 [&op, first, second](android::IPriviledgedProcService& service) {
                                     return op(service, first, second);
                                 },
                                 &err);
    if (secondChars != nullptr) env->ReleaseStringUTFChars(j_second, secondChars);
    if (firstChars != nullptr) env->ReleaseStringUTFChars(j_first, firstChars);
    if (!ok) failWith(err);
    return ok;
}

}  // namespace tolm

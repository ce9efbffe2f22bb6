// Helpers shared by the native methods of PriviledgedProc.
#pragma once

#include <jni.h>

#include <string>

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

}  // namespace tolm

// Every path argument of every service-backed native method of
// PriviledgedProc, as one table for the tests that go through them all.
#pragma once

#include <jni.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tolmtest {

struct PathArgument {
    const char* name;  // the method, and which path for nativeMove
    const char* op;    // the service operation the method reaches
    // What the method holds from the JVM (characters and elements) while it
    // reaches the service.
    size_t held;
    // Calls the method through `env` with `path` in this argument and valid
    // others ("/other" for the other path, a one-byte array, a fresh
    // boolean[1] preset to true); true when it succeeded. A query that fails
    // must leave rst[0] false, or the test fails.
    std::function<bool(JNIEnv* env, JNIEnv* real, jstring path)> call;
};

// Ten: one per method, two for nativeMove.
const std::vector<PathArgument>& everyPathArgument();

}  // namespace tolmtest

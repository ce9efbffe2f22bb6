// Helpers shared by the native methods of PriviledgedProc.
#pragma once

#include <jni.h>

namespace tolm {

constexpr const char* kLogTag = "libtolm_jni";

// The bridge failure for a bad Java argument: logs `message` (a fixed text)
// at ERROR, then sets errno to EINVAL.
void failArgument(const char* message);

// Ends a failed call with `err` in errno.
void failWith(int err);

}  // namespace tolm

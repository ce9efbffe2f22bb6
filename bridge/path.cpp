/*
 * Turns a Java string into path bytes that may lie in *chars or *scratch; *chars stays held even
 * when conversion fails.
 */
#include "bridge.h"
#include "modified_utf8.h"

namespace tolm {

const char* takePath(JNIEnv* env, jstring j_path, const char** chars, std::string* scratch,
                     int* err) {
    *chars = env->GetStringUTFChars(j_path, nullptr);
    if (*chars == nullptr) {
        *err = ENOMEM;
        return nullptr;
    }
    const char* path = pathToNameBytes(*chars, scratch);
    if (path == nullptr) *err = EINVAL;
    return path;
}

}  // namespace tolm

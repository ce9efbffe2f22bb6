#include "bridge.h"
#include "modified_utf8.h"

namespace tolm {

const char* takePath(JNIEnv* env, jstring j_path, const char** chars, std::string* scratch) {
    *chars = env->GetStringUTFChars(j_path, nullptr);
    if (*chars == nullptr) return nullptr;
    return pathToStandardUtf8(*chars, scratch);
}

}  // namespace tolm

// nativeRemove, nativeMkdir, nativeMove: changes to the file system.

#include <cerrno>
#include <string>

#include "PriviledgedProcService.h"
#include "bridge.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "export.h"

using android::IPriviledgedProcService;
using android::sp;

namespace {

using Change = bool (IPriviledgedProcService::*)(const char*);

jboolean changePath(JNIEnv* env, jstring j_path, Change change, const char* pathMessage) {
    if (j_path == nullptr) {
        tolm::failArgument(pathMessage);
        return JNI_FALSE;
    }
    int err = 0;
    const bool ok = tolm::callWithPath(
        env, j_path,
        [change](IPriviledgedProcService& service, const char* path) {
            return (service.*change)(path);
        },
        &err);
    if (!ok) tolm::failWith(err);
    return ok ? JNI_TRUE : JNI_FALSE;
}

}  // namespace

// Removes a file, a symlink or an empty directory. False with errno on
// failure: EINVAL for a null path, otherwise the service's reason.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeRemove(JNIEnv* env, jclass,
                                                               jstring j_path) {
    return changePath(env, j_path, &IPriviledgedProcService::remove, "nativeRemove: !j_path");
}

// Creates one directory; results as nativeRemove.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(JNIEnv* env, jclass, jstring j_path) {
    return changePath(env, j_path, &IPriviledgedProcService::mkdir, "nativeMkdir: !j_path");
}

// Renames oldPath to newPath in one step; results as nativeRemove.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(JNIEnv* env, jclass, jstring j_oldPath,
                                                             jstring j_newPath) {
    if (j_oldPath == nullptr) {
        tolm::failArgument("nativeMove: !j_oldPath");
        return JNI_FALSE;
    }
    if (j_newPath == nullptr) {
        tolm::failArgument("nativeMove: !j_newPath");
        return JNI_FALSE;
    }
    const char* oldChars = nullptr;
    const char* newChars = nullptr;
    std::string oldScratch, newScratch;
    const char* oldPath = tolm::takePath(env, j_oldPath, &oldChars, &oldScratch);
    const char* newPath =
        oldPath != nullptr ? tolm::takePath(env, j_newPath, &newChars, &newScratch) : nullptr;

    bool ok = false;
    int err = ENOMEM;
    if (newPath != nullptr) {
        sp<IPriviledgedProcService> service = tolm::holdPriviledgedProcService();
        ok = service->move(oldPath, newPath);
        err = errno;
    }
    if (newChars != nullptr) env->ReleaseStringUTFChars(j_newPath, newChars);
    if (oldChars != nullptr) env->ReleaseStringUTFChars(j_oldPath, oldChars);

    if (!ok) tolm::failWith(err);
    return ok ? JNI_TRUE : JNI_FALSE;
}

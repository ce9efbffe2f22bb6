// nativeRemove, nativeMkdir, nativeMove: changes to the file system.

#include "PriviledgedProcService.h"
#include "bridge.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "export.h"

using android::IPriviledgedProcService;

namespace {

using Change = bool (IPriviledgedProcService::*)(const char*);

jboolean changePath(JNIEnv* env, jstring j_path, Change change, const char* pathMessage) {
    if (j_path == nullptr) {
        tolm::failArgument(pathMessage);
        return JNI_FALSE;
    }
    const bool ok = tolm::callWithPath(
        env, j_path, [change](IPriviledgedProcService& service, const char* path) {
            return (service.*change)(path);
        });
    return ok ? JNI_TRUE : JNI_FALSE;
}

}  // namespace

// Asks the service to remove the path. False with errno on failure: EINVAL
// for a null path or one that cannot name a file (U+0000, a lone surrogate
// that is no escape), ENOMEM when the JVM runs out of memory, otherwise the
// service's reason.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeRemove(JNIEnv* env, jclass,
                                                               jstring j_path) {
    return changePath(env, j_path, &IPriviledgedProcService::remove, "nativeRemove: !j_path");
}

// Asks the service to create the directory; results as nativeRemove.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(JNIEnv* env, jclass, jstring j_path) {
    return changePath(env, j_path, &IPriviledgedProcService::mkdir, "nativeMkdir: !j_path");
}

// Asks the service to rename oldPath to newPath; results as nativeRemove.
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
    const bool ok =
        tolm::callWithPaths(env, j_oldPath, j_newPath,
                            [](IPriviledgedProcService& service, const char* oldPath,
                               const char* newPath) { return service.move(oldPath, newPath); });
    return ok ? JNI_TRUE : JNI_FALSE;
}

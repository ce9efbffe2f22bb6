// nativeExists, nativeIsFile, nativeIsDir: yes/no questions about a path.

#include "PriviledgedProcService.h"
#include "bridge.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "export.h"

using android::IPriviledgedProcService;

namespace {

using Query = bool (IPriviledgedProcService::*)(const char*, bool*);

jboolean queryPath(JNIEnv* env, jstring j_path, jbooleanArray j_rst, Query query,
                   const char* arrayMessage, const char* pathMessage) {
    if (j_rst == nullptr || env->GetArrayLength(j_rst) < 1) {
        tolm::failArgument(arrayMessage);
        return JNI_FALSE;
    }
    const jboolean no = JNI_FALSE;
    env->SetBooleanArrayRegion(j_rst, 0, 1, &no);
    if (j_path == nullptr) {
        tolm::failArgument(pathMessage);
        return JNI_FALSE;
    }
    bool answer = false;
    if (!tolm::callWithPath(env, j_path, [&](IPriviledgedProcService& service, const char* path) {
            return (service.*query)(path, &answer);
        })) {
        return JNI_FALSE;
    }
    const jboolean value = answer ? JNI_TRUE : JNI_FALSE;
    env->SetBooleanArrayRegion(j_rst, 0, 1, &value);
    return JNI_TRUE;
}

}  // namespace

// Whether `path` exists. Returns true with the answer in rst[0] when the
// service answered; false otherwise, with rst[0] false (when rst is usable)
// and the reason in errno: EINVAL for a null path, a path that cannot name a
// file (U+0000, a lone surrogate that is no escape) or an rst shorter than 1.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists(JNIEnv* env, jclass, jstring j_path,
                                                               jbooleanArray j_rst) {
    return queryPath(env, j_path, j_rst, &IPriviledgedProcService::exists,
                     "nativeExists: !j_rst || env->GetArrayLength(j_rst) < 1",
                     "nativeExists: !j_path");
}

// Whether `path` is a regular file; results as nativeExists.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsFile(JNIEnv* env, jclass, jstring j_path,
                                                               jbooleanArray j_rst) {
    return queryPath(env, j_path, j_rst, &IPriviledgedProcService::isFile,
                     "nativeIsFile: !j_rst || env->GetArrayLength(j_rst) < 1",
                     "nativeIsFile: !j_path");
}

// Whether `path` is a directory; results as nativeExists.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsDir(JNIEnv* env, jclass, jstring j_path,
                                                              jbooleanArray j_rst) {
    return queryPath(env, j_path, j_rst, &IPriviledgedProcService::isDir,
                     "nativeIsDir: !j_rst || env->GetArrayLength(j_rst) < 1",
                     "nativeIsDir: !j_path");
}

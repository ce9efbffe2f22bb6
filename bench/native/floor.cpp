// The floor the design sets for one query: the two round trips every call
// makes (the liveness ping and the operation) and the two INFO lines the
// connection logs, with nothing of the bridge around them. Java calls it in
// the same loop shape as the real method, so the difference is the bridge's
// own share.

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <jni.h>

#include "IPriviledgedProcService.h"

namespace {

android::sp<android::IPriviledgedProcService>& proxy() {
    static android::sp<android::IPriviledgedProcService> sProxy =
        android::IPriviledgedProcService::asInterface(
            android::defaultServiceManager()->getService(android::String16("zerv.tolm")));
    return sProxy;
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL
Java_com_quelta_corbalinex_bench_Floor_query(JNIEnv* env, jclass, jstring j_path, jint iterations) {
    android::sp<android::IPriviledgedProcService> service = proxy();
    if (service == nullptr) return JNI_FALSE;
    const char* path = env->GetStringUTFChars(j_path, nullptr);
    bool all = true;
    for (jint i = 0; i < iterations; ++i) {
        __android_log_print(ANDROID_LOG_INFO, "libtolm_jni",
                            "getPriviledgedProcService: sService != NULL. ");
        all &= android::IInterface::asBinder(service)->pingBinder() == android::NO_ERROR;
        __android_log_print(ANDROID_LOG_INFO, "libtolm_jni",
                            "getPriviledgedProcService: binder alive. ");
        bool answer = false;
        all &= service->exists(path, &answer) && answer;
    }
    env->ReleaseStringUTFChars(j_path, path);
    return all ? JNI_TRUE : JNI_FALSE;
}

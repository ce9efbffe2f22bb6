// Floors for one query, with nothing of the library in them: what the
// design makes nativeExists do, written out plainly, so that Java can run it
// in the same loop as the real method and the difference is the library's
// own cost.
//
// Floor.exists is nativeExists as designed: check the answer array, clear
// it, check the path, take its characters, get the proxy through a copy of
// the connection accessor (its own lock held over the liveness ping and the
// two INFO lines, the reference taken before unlocking), ask exists(), give
// the characters back, write the answer.
//
// Floor.existsUnlocked is the same with the lock left out, to show the
// ceiling the lock over the ping puts on several threads.
//
// Both start from the library's own proxy, so that the floor and the
// library cross the same connections to the service: each connection is
// served by a thread of its own, and how fast a connection is depends on
// where the scheduler puts that thread.
//
// Floor.pageOffset tells where an array's elements land within a page.

#include <android/log.h>
#include <binder/IServiceManager.h>
#include <jni.h>
#include <unistd.h>
#include <utils/Mutex.h>

#include <cstdint>

#include "IPriviledgedProcService.h"
#include "PriviledgedProcService.h"

namespace {

using android::IPriviledgedProcService;
using android::sp;

constexpr const char* kTag = "libtolm_jni";

// The first lookup takes the library's proxy; later ones (after the service
// died) look the service up as the accessor does.
sp<IPriviledgedProcService> lookUp() {
    static bool sSeeded = false;
    if (!sSeeded) {
        sSeeded = true;
        return getPriviledgedProcService();
    }
    const sp<android::IServiceManager> sm = android::defaultServiceManager();
    for (;;) {
        const sp<android::IBinder> binder = sm->getService(android::String16("zerv.tolm"));
        if (binder != nullptr) return IPriviledgedProcService::asInterface(binder);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed to get PriviledgedProcService binder. ");
        sleep(1);
    }
}

// The accessor as designed, with its own cache and lock.
sp<IPriviledgedProcService> lockedAccessor() {
    static android::Mutex sLock;
    static sp<IPriviledgedProcService> sService;
    android::Mutex::Autolock lock(sLock);
    if (sService != nullptr) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: sService != NULL. ");
        if (android::IInterface::asBinder(sService)->pingBinder() == android::NO_ERROR) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: binder alive. ");
            return sService;
        }
    } else {
        __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: sService == NULL. ");
    }
    __android_log_print(ANDROID_LOG_WARN, kTag, "getPriviledgedProcService: binder not alive. ");
    sService = lookUp();
    return sService;
}

// The same ping and log lines with no lock: a cache set once, then shared.
sp<IPriviledgedProcService> unlockedAccessor() {
    static const sp<IPriviledgedProcService> sService = getPriviledgedProcService();
    __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: sService != NULL. ");
    if (android::IInterface::asBinder(sService)->pingBinder() == android::NO_ERROR) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: binder alive. ");
    }
    return sService;
}

template <typename Accessor>
jboolean exists(JNIEnv* env, jstring j_path, jbooleanArray j_rst, Accessor accessor) {
    if (j_rst == nullptr || env->GetArrayLength(j_rst) < 1) return JNI_FALSE;
    const jboolean no = JNI_FALSE;
    env->SetBooleanArrayRegion(j_rst, 0, 1, &no);
    if (j_path == nullptr) return JNI_FALSE;
    const char* path = env->GetStringUTFChars(j_path, nullptr);
    if (path == nullptr) return JNI_FALSE;
    bool answer = false;
    const bool ok = accessor()->exists(path, &answer);
    env->ReleaseStringUTFChars(j_path, path);
    if (!ok) return JNI_FALSE;
    const jboolean value = answer ? JNI_TRUE : JNI_FALSE;
    env->SetBooleanArrayRegion(j_rst, 0, 1, &value);
    return JNI_TRUE;
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL Java_com_quelta_corbalinex_bench_Floor_exists(
    JNIEnv* env, jclass, jstring j_path, jbooleanArray j_rst) {
    return exists(env, j_path, j_rst, lockedAccessor);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_quelta_corbalinex_bench_Floor_existsUnlocked(
    JNIEnv* env, jclass, jstring j_path, jbooleanArray j_rst) {
    return exists(env, j_path, j_rst, unlockedAccessor);
}

extern "C" JNIEXPORT jint JNICALL Java_com_quelta_corbalinex_bench_Floor_pageOffset(JNIEnv* env,
                                                                                  jclass,
                                                                                  jbyteArray a) {
    void* p = env->GetPrimitiveArrayCritical(a, nullptr);
    if (p == nullptr) return -1;
    const auto offset = static_cast<jint>(reinterpret_cast<uintptr_t>(p) % 4096);
    env->ReleasePrimitiveArrayCritical(a, p, JNI_ABORT);
    return offset;
}

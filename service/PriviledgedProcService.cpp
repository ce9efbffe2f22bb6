/*
 * Keeps one proxy to the file service for the whole process and pings it each time a caller asks.
 * Both getters go through connect(): one hands out a reference to the shared pointer, the other a
 * counted copy. A failed lookup is retried every second, so the caller blocks until the service
 * registers.
 */
#include "PriviledgedProcService.h"

#include <android/log.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/String16.h>

using android::IBinder;
using android::IInterface;
using android::IPriviledgedProcService;
using android::IServiceManager;
using android::Mutex;
using android::sp;
using android::String16;

namespace {

constexpr const char* kTag = "libtolm_jni";

// The connection itself. Pings the cached proxy and reconnects when needed,
// all under sLock; stores a strong pointer to the result in *held (when
// given) before the lock is released.
sp<IPriviledgedProcService>& connect(sp<IPriviledgedProcService>* held) {
    static Mutex sLock;
    static sp<IPriviledgedProcService> sService;

    // Held through the ping and the retry loop, so one thread reconnects while the others wait
    // here.
    Mutex::Autolock lock(sLock);
    if (sService != nullptr) {
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "getPriviledgedProcService: sService != NULL. ");
        // On a failed ping the old proxy stays in sService until the lookup below replaces it.
        if (IInterface::asBinder(sService)->pingBinder() == android::NO_ERROR) {
            __android_log_print(ANDROID_LOG_INFO, kTag,
                                "getPriviledgedProcService: binder alive. ");
            if (held != nullptr) *held = sService;
            return sService;
        }
    } else {
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "getPriviledgedProcService: sService == NULL. ");
    }
    // Also reached on the first call, when nothing is cached yet.
    __android_log_print(ANDROID_LOG_WARN, kTag, "getPriviledgedProcService: binder not alive. ");

    const sp<IServiceManager> sm = android::defaultServiceManager();
    sp<IBinder> binder;
    for (;;) {
        binder = sm->getService(String16("zerv.tolm"));
        if (binder != nullptr) break;
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "Failed to get PriviledgedProcService binder. ");
        sleep(1);
    }
    const sp<IPriviledgedProcService> proxy = IPriviledgedProcService::asInterface(binder);
    sService = proxy;  // takes the new reference, then releases the old one
    if (held != nullptr) *held = sService;
    return sService;
}

}  // namespace

sp<IPriviledgedProcService>& getPriviledgedProcService() { return connect(nullptr); }

namespace tolm {

sp<IPriviledgedProcService> holdPriviledgedProcService() {
    sp<IPriviledgedProcService> held;
    // The returned reference is ignored, since reading the cache through it would happen after the
    // lock is released.
    connect(&held);
    return held;
}

}  // namespace tolm

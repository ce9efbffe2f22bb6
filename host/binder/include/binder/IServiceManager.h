// Host stand-in of the platform's service manager: names registered services
// and hands out binders for them.
#pragma once

#include <binder/IBinder.h>

namespace android {

class IServiceManager : public virtual RefBase {
public:
    // Returns at once: the binder registered under `name`, or null when no
    // live service has that name.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;

    // Serves `service` under `name` from this process until the process ends
    // or the host-only removeService() withdraws it. Replaces an earlier
    // registration of the same name.
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false) = 0;

protected:
    ~IServiceManager() override = default;
};

sp<IServiceManager> defaultServiceManager();

}  // namespace android

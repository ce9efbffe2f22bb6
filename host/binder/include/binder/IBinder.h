// Host stand-in of the platform's binder object: a reference-counted handle
// on an object that may live in another process.
#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstdint>

namespace android {

class BBinder;
class IInterface;
class Parcel;

class IBinder : public virtual RefBase {
public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,
    };

    IBinder();

    // Returns NO_ERROR while the object's process answers, DEAD_OBJECT once
    // it has gone. A binder that has died never comes back to life.
    virtual status_t pingBinder() = 0;

    // Carries `data` to the object and its answer back into `reply`.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) = 0;

    virtual const String16& getInterfaceDescriptor() const = 0;

    // The interface object behind a binder of this process, or null for a
    // remote one.
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

    // This binder as a local object, or null when it is a remote one.
    virtual BBinder* localBinder();

protected:
    virtual ~IBinder();
};

}  // namespace android

// Host stand-in of the local side of a binder: the object that serves
// transactions in the process that registered it.
#pragma once

#include <binder/IBinder.h>
#include <sys/types.h>

namespace android {

class BBinder : public IBinder {
public:
    BBinder();

    status_t pingBinder() override;
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) final;
    const String16& getInterfaceDescriptor() const override;
    BBinder* localBinder() override { return this; }

    // Host transport hook, asked once for every incoming connection with the
    // peer's kernel-checked credentials. The default admits only peers of
    // this process's own effective uid. A refused peer's pings are still
    // answered; its transactions fail with PERMISSION_DENIED.
    virtual bool onConnect(uid_t uid, pid_t pid);

protected:
    ~BBinder() override;

    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
};

// Base of the client side of an interface: holds the remote binder.
class BpRefBase : public virtual RefBase {
protected:
    explicit BpRefBase(const sp<IBinder>& remote);
    ~BpRefBase() override;

    IBinder* remote() const { return mRemote.get(); }

private:
    const sp<IBinder> mRemote;
};

}  // namespace android

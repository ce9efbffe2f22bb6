/*
 * Supplies the default behaviour of binder objects and interfaces: a local transact() runs the
 * virtual onTransact() directly on the calling thread, and codes that no override handles end in
 * UNKNOWN_TRANSACTION.
 */
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <unistd.h>

namespace android {

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) { return nullptr; }

BBinder* IBinder::localBinder() { return nullptr; }

BBinder::BBinder() = default;
BBinder::~BBinder() = default;

status_t BBinder::pingBinder() { return NO_ERROR; }

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    return onTransact(code, data, reply, flags);
}

const String16& BBinder::getInterfaceDescriptor() const {
    // Never deleted, so the returned reference stays valid even while other statics are being
    // destroyed.
    static const String16* const sEmpty = new String16();
    return *sEmpty;
}

// Unless overridden, this accepts only peers whose uid equals this process's effective uid; the
// pid plays no part.
bool BBinder::onConnect(uid_t uid, pid_t /*pid*/) { return uid == geteuid(); }

status_t BBinder::onTransact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                             uint32_t /*flags*/) {
    return UNKNOWN_TRANSACTION;
}

BpRefBase::BpRefBase(const sp<IBinder>& remote) : mRemote(remote) {}
BpRefBase::~BpRefBase() = default;

IInterface::IInterface() = default;
IInterface::~IInterface() = default;

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    if (iface == nullptr) return nullptr;
    return iface->onAsBinder();
}

}  // namespace android

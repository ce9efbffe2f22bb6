// Host stand-in of the platform's interface base and the macros that give an
// interface its descriptor and asInterface().
#pragma once

#include <binder/Binder.h>

namespace android {

// Common base of the server and client side of an interface. RefBase is a virtual base here as in
// IBinder, so a BnInterface, which is both interface and binder, has a single reference count.
class IInterface : public virtual RefBase {
public:
    IInterface();

    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    ~IInterface() override;
    // The binder behind this interface as a plain pointer that carries no reference of its own.
    virtual IBinder* onAsBinder() = 0;
};

// Server side of INTERFACE: implement its operations and onTransact().
template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& wanted) override {
        // This match is what makes the unchecked static_cast in asInterface() valid; null for any
        // other descriptor makes asInterface() build a proxy instead.
        if (wanted == INTERFACE::descriptor) return sp<IInterface>(this);
        return nullptr;
    }
    // Overrides both inherited virtuals, BBinder's and the one DECLARE_META_INTERFACE puts in
    // INTERFACE.
    const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor; }

protected:
    IBinder* onAsBinder() override { return this; }
};

// Client side of INTERFACE: marshals each operation into a transaction.
template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

protected:
    // The pointer stays valid as long as this proxy, whose base holds the reference.
    IBinder* onAsBinder() override { return remote(); }
};

}  // namespace android

// Goes inside the class body and leaves access public. The argument lacks the leading I: Foo
// declares the members of IFoo.
#define DECLARE_META_INTERFACE(INTERFACE)                                                         \
public:                                                                                           \
    static const ::android::String16 descriptor;                                                  \
    static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj); \
    virtual const ::android::String16& getInterfaceDescriptor() const;                            \
    I##INTERFACE();                                                                               \
    virtual ~I##INTERFACE();

// For Foo, BpFoo must be complete here and constructible from a binder. asInterface() keeps null
// as null, gives a local object with this descriptor itself, so its calls need no transaction, and
// otherwise makes a new BpFoo each time: two calls on one remote binder give two proxies.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                             \
    const ::android::String16 I##INTERFACE::descriptor(NAME);                 \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const { \
        return I##INTERFACE::descriptor;                                      \
    }                                                                         \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                    \
        const ::android::sp<::android::IBinder>& obj) {                       \
        ::android::sp<I##INTERFACE> intr;                                     \
        if (obj != nullptr) {                                                 \
            intr = static_cast<I##INTERFACE*>(                                \
                obj->queryLocalInterface(I##INTERFACE::descriptor).get());    \
            if (intr == nullptr) intr = new Bp##INTERFACE(obj);               \
        }                                                                     \
        return intr;                                                          \
    }                                                                         \
    I##INTERFACE::I##INTERFACE() {}                                           \
    I##INTERFACE::~I##INTERFACE() {}

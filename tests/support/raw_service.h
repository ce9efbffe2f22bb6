// The service reached by hand, through the stand-in binder alone: the name
// the library looks it up by, that lookup, and a binder whose replies a test
// writes itself.
#pragma once

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <utils/String16.h>

#include <functional>
#include <utility>

namespace tolmtest {

constexpr char kServiceName[] = "zerv.tolm";

inline android::String16 serviceName() { return android::String16(kServiceName); }

// What the service manager has registered under the name, or null.
inline android::sp<android::IBinder> lookUp() {
    return android::defaultServiceManager()->getService(serviceName());
}

class RawService : public android::BBinder {
public:
    using Answer =
        std::function<android::status_t(const android::Parcel& data, android::Parcel* reply)>;
    using Reply = std::function<android::status_t(android::Parcel* reply)>;

    explicit RawService(Answer answer) : mAnswer(std::move(answer)) {}
    // The same reply whatever the request.
    explicit RawService(Reply reply)
        : mAnswer([reply = std::move(reply)](const android::Parcel&, android::Parcel* r) {
              return reply(r);
          }) {}

protected:
    android::status_t onTransact(uint32_t, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t) override {
        return mAnswer(data, reply);
    }

private:
    Answer mAnswer;
};

}  // namespace tolmtest

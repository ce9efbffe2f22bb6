// Server side of IPriviledgedProcService in the stand-in of the closed service
// library. An implementation overrides the nine operations; onTransact()
// unmarshals each request, calls the operation, and sends its result and
// errno back to the proxy.
#pragma once

#include <binder/IInterface.h>

#include "IPriviledgedProcService.h"

namespace android {

class BnPriviledgedProcService : public BnInterface<IPriviledgedProcService> {
public:
    enum {
        EXISTS = IBinder::FIRST_CALL_TRANSACTION,
        REMOVE,
        LS_DIR,
        IS_FILE,
        IS_DIR,
        MOVE,
        MKDIR,
        WRITE_TINY_FILE,
        READ_TINY_FILE,
    };

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

}  // namespace android

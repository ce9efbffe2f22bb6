// The process-wide connection to the privileged file service.
#pragma once

#include <utils/RefBase.h>

#include "IPriviledgedProcService.h"
#include "export.h"

// Returns the process-wide proxy, first making sure the service behind it is
// alive: pings the cached proxy and, when there is none or it has died, looks
// the service up again, waiting as long as it takes to be registered. Never
// fails. The reference is to the cache itself, which a later call may
// replace: callers that use the proxy should hold their own strong pointer,
// as holdPriviledgedProcService() gives.
TOLM_EXPORT android::sp<android::IPriviledgedProcService>& getPriviledgedProcService();

namespace tolm {

// As getPriviledgedProcService(), but returns a strong pointer taken while
// the connection's lock is held, so the proxy stays alive for as long as the
// caller keeps it, whatever other threads do to the cache meanwhile.
android::sp<android::IPriviledgedProcService> holdPriviledgedProcService();

}  // namespace tolm

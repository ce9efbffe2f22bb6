// Settings and controls of the host binder stand-in that the device's binder
// does not have. Only host code (the stand-in service and tests) uses them.
#pragma once

#include <utils/Errors.h>
#include <utils/String16.h>

#include <cstddef>
#include <string>

namespace android {
namespace host {

// Largest transaction or reply, in bytes of parcel data. Read once from
// TOLM_BINDER_MAX_TXN; defaults to 1 MiB less 8 KiB, as on the device.
size_t maxTransactionSize();

// The registry (one socket per registered name) is TOLM_BINDER_DIR, or
// /run/tolm-binder for root and /tmp/tolm-binder-<euid> for anyone else;
// a client of another user also looks in /run/tolm-binder first. Who may be
// trusted in it is the transport's own business (src/Registry.h).

// The path of the registry this process's services register in, created
// and checked as addService() does; empty when it cannot be used (addService
// then fails and says why). For a service's own files kept beside its
// registration.
std::string serviceRegistryDir();

// Size of a transaction buffer, as on the device: the requests a process's
// services have taken in share one, and the replies of each remote binder
// the process holds share another, which the serving process allocates in.
// Read once from TOLM_BINDER_BUFFER_SIZE; defaults to 1 MiB less two pages. A
// transaction that does not fit in what is free of it fails as an
// oversized one does.
size_t transactionBufferSize();
// Bytes of this process's transaction buffers in use: requests being
// served, and replies its parcels still hold; for tests.
size_t transactionBufferInUse();

// Threads that serve this process's services, as binder's thread pool:
// calls beyond them wait in a queue. Defaults to 16 (binder's 15 and the
// main thread); takes effect only before the first addService().
void setThreadPoolMaxThreadCount(size_t threads);

// Withdraws a service that this process registered, as if its process had
// died: the name is unregistered, every open connection is cut, and every
// binder handed out for it is dead from now on. Calls already inside the
// service object run to their end, but their replies are lost.
status_t removeService(const String16& name);

}  // namespace host
}  // namespace android

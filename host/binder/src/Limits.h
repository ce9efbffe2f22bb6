// Every limit of the stand-in transport, in one place. Only this unit reads
// the environment; the transport, the proxy and the stub ask it.
#pragma once

#include <chrono>
#include <cstddef>

namespace android {
namespace limits {

// Largest transaction or reply, in bytes of parcel data
// (TOLM_BINDER_MAX_TXN; 1 MiB less 8 KiB by default, as on the device).
size_t maxTransaction();
// Whether `size` bytes of parcel data may cross at all.
bool fitsTransaction(size_t size);

// Size of a transaction buffer, which is not the transaction limit above
// (TOLM_BINDER_BUFFER_SIZE; by default the same as the largest transaction):
// a service's buffer for the requests it has taken in, and each caller's
// buffer for the replies of one remote binder.
size_t bufferSize();

// Serving threads of a process that registers services (binder's 15 and
// the main thread), unless setThreadPoolMaxThreadCount() said otherwise.
constexpr size_t kDefaultThreads = 16;

// A peer must send its SETUP this long after it was let in, and the rest
// of a frame this long after the frame's first byte; a reply it does not
// take ends its connection after kStall of no progress. A frame keeps its
// time while parked. The rules are Deadline's (Connection.h); the times
// count only while the service runs (see Server.cpp).
constexpr auto kSetupTimeout = std::chrono::seconds(5);
constexpr auto kFrameTimeout = std::chrono::seconds(10);
constexpr auto kStall = std::chrono::seconds(10);

// What one uid can make a serving process hold (UidShares.h says each
// rule): connections (its oldest idle one is dropped for a new one past
// this), caller buffers mapped at once, bytes of requests that have partly
// arrived and of inline replies not yet taken from the socket (a request is
// not read on until its whole length fits; a reply that does not fit
// fails), and descriptors its peers passed that wait to be closed (past
// this its new connections are refused). Its steps are served by all but
// one of the serving threads at most.
constexpr size_t kConnectionsPerUid = 1024;
constexpr size_t kBuffersPerUid = 32;
size_t stagedBytesPerUid();
constexpr size_t kClosesPerUid = 64;

// The send buffer of a connection that is only ever sent notices (a
// refused peer, or one with a reply buffer): a few pages, as the kernel
// doubles it. The socket of a peer that sends without reading fills, and
// the connection ends, before it holds more.
constexpr size_t kNoticeSendBuffer = 4096;

// Descriptors a serving process keeps free for the work of its calls (a
// file opened, a directory held for a rename): when a new connection leaves
// fewer below its descriptor limit (counting those that peers passed and
// that wait to be closed, PeerFds.h), the oldest idle connection makes way,
// or else the oldest one that has not begun its SETUP, so that no call
// fails with EMFILE for a descriptor a silent peer holds. (With neither,
// the new connection is kept all the same, and the next ones wait in the
// listen backlog for 100 ms, or until a connection goes, while those in
// take their turn.)
// A limit set lower than four times this keeps a quarter of itself.
constexpr size_t kDescriptorsForCalls = 32;

}  // namespace limits
}  // namespace android

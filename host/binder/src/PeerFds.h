// What a peer passed or left behind on a connection, dealt with so that no
// serving thread ever blocks on it, and so that what waits to be closed is
// bounded and counted against the uid that passed it.
//
// Closing a descriptor can block for as long as whoever made it likes: a
// TCP socket with SO_LINGER blocks its closer, a socket that still holds
// descriptors in flight has the kernel close those then (in the closing
// thread), a file of a slow file system may flush. A memfd, a pipe or a TCP
// socket told not to linger never blocks, and is closed at once; anything
// else goes to its uid's own closer thread, so that one uid's blocking
// closes hold up none of another's. What waits there counts in the uid's
// share (UidShare::closeQueued, limits::kClosesPerUid: past it, the uid's
// new connections are refused) and, all uids together, against the
// descriptors kept for the calls (Admission.cpp).
#pragma once

#include <android-base/unique_fd.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace android {

namespace server {
class UidShare;
}

namespace peerfd {

// Closes `fd`, a descriptor a peer of `share`'s uid passed, without blocking.
void closeLater(android::base::unique_fd fd, const std::shared_ptr<server::UidShare>& share);
// Descriptors waiting to be closed, all uids together.
size_t queued();

// Receives into `buf` without waiting, handing any descriptor that came
// along to *passed when it is empty (else to closeLater()). Returns what
// recv() returns; *extra is set when a descriptor came and was not taken,
// or more came than a message can carry.
ssize_t receive(int fd, void* buf, size_t len, android::base::unique_fd* passed, bool* extra,
                const std::shared_ptr<server::UidShare>& share);

// Ends a connection without blocking: no more sends from the peer, and
// what it has sent is drained (its descriptors to closeLater()), so that
// closing it never has the kernel close descriptors in flight.
void drain(int fd, const std::shared_ptr<server::UidShare>& share);
// The same, then closes it.
void closeConnection(android::base::unique_fd fd, const std::shared_ptr<server::UidShare>& share);

}  // namespace peerfd
}  // namespace android

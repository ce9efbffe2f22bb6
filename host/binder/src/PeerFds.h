// What a peer passed or left behind on a connection, dealt with so that no
// serving thread ever blocks on it. Closing a descriptor can block for as
// long as whoever made it likes (a TCP socket with SO_LINGER blocks its
// closer); so can closing a socket that still holds descriptors in flight,
// as the kernel closes those then.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace android {
namespace peerfd {

// Closes `fd`, a descriptor a peer passed, on a thread of its own.
void closeLater(int fd);

// Receives into `buf` without waiting, handing any descriptor that came
// along to *passed when it is empty (else to closeLater()). Returns what
// recv() returns; *extra is set when a descriptor came and was not taken,
// or more came than a message can carry.
ssize_t receive(int fd, void* buf, size_t len, std::vector<int>* passed, bool* extra);

// Ends a connection without blocking: no more sends from the peer, what it
// has sent is drained (its descriptors to closeLater()), then it is closed.
void closeConnection(int fd);

}  // namespace peerfd
}  // namespace android

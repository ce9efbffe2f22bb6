// How the stand-in proxy treats the caller's buffers. The device's closed
// proxy promises nothing about an output after a failure, and may scribble
// on the buffer a write hands it; the stand-in's is tidy unless told
// otherwise, so that tests can check that the library relies on neither.
#pragma once

namespace android {
namespace host {

enum class ProxyMode {
    // Outputs are written on success only; the write buffer is left alone.
    kTidy,
    // After a failure every output is written all the same (a query's
    // answer true, a listing of one name, a file of a few bytes), and the
    // write buffer is overwritten once sent, whatever the result.
    kScribbling,
};

// For every proxy of this process, from the next call on.
void setProxyMode(ProxyMode mode);

}  // namespace host
}  // namespace android

// Any request a client can send to tolmd: the first four bytes choose the
// transaction code, the rest is the parcel. Decoding never crashes, never
// hangs and never allocates beyond what the request holds. The service
// works beneath a scratch root of its own, at a fixed path so that the
// corpus can name files in it.

#include <binder/Parcel.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "TolmService.h"

namespace {

tolm::TolmService* service() {
    static tolm::TolmService* sService = [] {
        const char* root = "/tmp/tolm-fuzz-root";
        mkdir(root, 0700);
        std::string error;
        auto fs = tolm::RootedFs::open(root, &error);
        if (!fs) abort();
        auto* s = new tolm::TolmService(std::move(fs), {getuid()});
        s->incStrong(nullptr);  // kept for the whole run
        return s;
    }();
    return sService;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t code = 0;
    memcpy(&code, data, 4);
    // Codes a little past the last operation reach the generic path too.
    code %= 16;
    android::Parcel request, reply;
    request.setData(data + 4, size - 4);
    service()->dispatch(code, request, &reply);
    return 0;
}

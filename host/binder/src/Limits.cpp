#include "Limits.h"

#include <android/log.h>

#include <cerrno>
#include <cstdlib>

namespace android {
namespace limits {

namespace {

constexpr const char* kTag = "hostbinder";
constexpr size_t kDefaultMaxTransaction = 1024 * 1024 - 8 * 1024;

// A size from the environment: between a bare header's worth and 256 MiB;
// anything else is a typo.
size_t sizeFromEnv(const char* name, size_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 64 || value > (256ull << 20)) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "ignoring %s=%s (64 to 268435456)", name, text);
        return fallback;
    }
    return static_cast<size_t>(value);
}

}  // namespace

size_t maxTransaction() {
    static const size_t sMax = sizeFromEnv("TOLM_BINDER_MAX_TXN", kDefaultMaxTransaction);
    return sMax;
}

bool fitsTransaction(size_t size) { return size <= maxTransaction(); }

size_t bufferSize() {
    // Whole 4-byte words: parcels are made of them.
    static const size_t sSize =
        (sizeFromEnv("TOLM_BINDER_BUFFER_SIZE", kDefaultMaxTransaction) + 3) / 4 * 4;
    return sSize;
}

size_t stagedBytesPerUid() { return 2 * maxTransaction(); }

}  // namespace limits
}  // namespace android

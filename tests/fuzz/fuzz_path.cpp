// Any modified-UTF-8 path: the standard form keeps every byte but the
// surrogate pairs, each of which becomes its 4-byte sequence, and a second
// conversion changes nothing.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modified_utf8.h"
#include "utf8_reference.h"

namespace {

// The reference: UTF-16 units in, one pair at a time.
std::string expected(const char* s) {
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    const size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        auto unitAt = [&](size_t at, uint32_t* unit) {
            if (at + 3 > n || p[at] != 0xed || (p[at + 1] & 0xc0) != 0x80 ||
                (p[at + 2] & 0xc0) != 0x80)
                return false;
            *unit = 0xd000 | ((p[at + 1] & 0x3f) << 6) | (p[at + 2] & 0x3f);
            return true;
        };
        uint32_t hi = 0, lo = 0;
        if (unitAt(i, &hi) && hi >= 0xd800 && hi <= 0xdbff && unitAt(i + 3, &lo) && lo >= 0xdc00 &&
            lo <= 0xdfff) {
            const uint32_t cp = 0x10000 + ((hi - 0xd800) << 10) + (lo - 0xdc00);
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
            i += 6;
        } else {
            out += static_cast<char>(p[i]);
            i += 1;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> path(data, data + size);
    path.push_back('\0');
    std::string scratch;
    const char* out = tolm::pathToStandardUtf8(path.data(), &scratch);
    if (out != expected(path.data())) abort();
    std::string again;
    if (tolm::pathToStandardUtf8(out, &again) != std::string(out)) abort();
    return 0;
}

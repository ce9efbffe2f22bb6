// Any bytes as the characters of a path: the conversion either refuses them
// or gives what a reference gives (which reads the characters as UTF-16
// units, in either runtime's form), never a NUL inside, and converting the
// path's own listing back gives the same bytes.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "modified_utf8.h"
#include "utf8_reference.h"

namespace {

void put(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xe0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The reference: the characters as UTF-16 units (modified UTF-8, where a
// supplementary character may also come as a standard 4-byte sequence),
// then each unit or pair as the bytes it stands for. Nothing for input no
// runtime gives, U+0000, or a lone surrogate outside U+DC80..U+DCFF.
std::optional<std::string> expected(const uint8_t* p, size_t n) {
    std::vector<uint32_t> units;
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xc0) == 0x80; };
        if (b < 0x80) {
            units.push_back(b);
            i += 1;
        } else if (b >= 0xc0 && b <= 0xdf && cont(1)) {
            const uint32_t u = (b & 0x1fu) << 6 | (p[i + 1] & 0x3fu);
            if (u != 0 && u < 0x80) return std::nullopt;  // overlong, but for U+0000
            units.push_back(u);
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef && cont(1) && cont(2)) {
            const uint32_t u = (b & 0x0fu) << 12 | (p[i + 1] & 0x3fu) << 6 | (p[i + 2] & 0x3fu);
            if (u < 0x800) return std::nullopt;
            units.push_back(u);
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf7 && cont(1) && cont(2) && cont(3)) {
            const uint32_t cp = (b & 0x07u) << 18 | (p[i + 1] & 0x3fu) << 12 |
                                (p[i + 2] & 0x3fu) << 6 | (p[i + 3] & 0x3fu);
            if (cp < 0x10000 || cp > 0x10ffff) return std::nullopt;
            units.push_back(0xd800 + ((cp - 0x10000) >> 10));
            units.push_back(0xdc00 + ((cp - 0x10000) & 0x3ff));
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        const bool high = u >= 0xd800 && u <= 0xdbff;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            put(&out, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else if (u >= 0xdc80 && u <= 0xdcff) {
            out += static_cast<char>(u - 0xdc00);
        } else if (u == 0 || (u >= 0xd800 && u <= 0xdfff)) {
            return std::nullopt;
        } else {
            put(&out, u);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The characters end at the first NUL, as GetStringUTFChars gives them.
    std::vector<char> path(data, data + size);
    path.push_back('\0');
    const size_t len = strlen(path.data());
    std::string scratch;
    const char* out = tolm::pathToNameBytes(path.data(), &scratch);
    const std::optional<std::string> want = expected(data, len);
    if ((out == nullptr) != !want.has_value()) abort();
    if (out == nullptr) return 0;
    if (std::string(out) != *want) abort();
    if (out != path.data() && out != scratch.c_str()) abort();
    if (strlen(out) != want->size()) abort();  // no NUL inside

    // The bytes, listed and passed back, are the same bytes.
    std::string nameScratch, backScratch;
    const char* listed = tolm::nameToModifiedUtf8(out, strlen(out) + 1, &nameScratch);
    const char* back = tolm::pathToNameBytes(listed, &backScratch);
    if (back == nullptr || std::string(back) != out) abort();
    return 0;
}

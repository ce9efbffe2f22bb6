// A reference decoder, written apart from the library's conversions and as
// plainly as possible, for the fuzz targets to check them against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolmfuzz {

// UTF-8 to UTF-16 with surrogate escapes: well-formed sequences decode as
// in Java's decoder, and each byte of a maximal ill-formed subpart becomes
// U+DC00 + byte.
inline std::u16string decodeUtf8(const uint8_t* p, size_t n) {
    std::u16string out;
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        uint32_t cp = 0, min = 0;
        size_t len = 0;
        if (b <= 0x7f) {
            cp = b;
            len = 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            cp = b & 0x1f;
            len = 2;
            min = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            cp = b & 0x0f;
            len = 3;
            min = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            cp = b & 0x07;
            len = 4;
            min = 0x10000;
        } else {
            out.push_back(static_cast<char16_t>(0xdc00 + b));
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const uint8_t c = p[i + k];
            if ((c & 0xc0) != 0x80) break;
            const uint32_t next = (cp << 6) | (c & 0x3f);
            // The second byte must already rule out overlongs, surrogates
            // and values above U+10FFFF, or the subpart ends before it.
            if (k == 1) {
                const uint32_t lowest = next << (6 * (len - 2));
                const uint32_t highest = lowest | ((1u << (6 * (len - 2))) - 1);
                if (highest < min || lowest > 0x10ffff || (lowest >= 0xd800 && highest <= 0xdfff))
                    break;
            }
            cp = next;
        }
        if (k < len) {
            for (size_t j = 0; j < k; ++j) out.push_back(static_cast<char16_t>(0xdc00 + p[i + j]));
            i += k;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Modified UTF-8 to UTF-16; false when the bytes are not valid modified
// UTF-8 (as CheckJNI judges it: 1-, 2- and 3-byte forms only).
inline bool decodeModifiedUtf8(const char* s, std::u16string* out) {
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    out->clear();
    while (*p != 0) {
        const uint8_t b = *p++;
        if (b < 0x80) {
            out->push_back(b);
            continue;
        }
        if ((b & 0xe0) == 0xc0) {
            if ((p[0] & 0xc0) != 0x80) return false;
            out->push_back(static_cast<char16_t>(((b & 0x1f) << 6) | (p[0] & 0x3f)));
            p += 1;
        } else if ((b & 0xf0) == 0xe0) {
            if ((p[0] & 0xc0) != 0x80 || (p[1] & 0xc0) != 0x80) return false;
            out->push_back(
                static_cast<char16_t>(((b & 0x0f) << 12) | ((p[0] & 0x3f) << 6) | (p[1] & 0x3f)));
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace tolmfuzz

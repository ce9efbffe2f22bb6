#include "modified_utf8.h"

#include <cstdint>

namespace tolm {

namespace {

constexpr bool isContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Length of the well-formed sequence at `p` within `left` bytes, or 0 when
// none starts there; *skip then gives the length of the ill-formed subpart
// to replace (at least 1). Follows the table of well-formed sequences of
// the Unicode standard (no overlongs, no surrogates, nothing above U+10FFFF).
size_t wellFormed(const unsigned char* p, size_t left, size_t* skip) {
    const unsigned char lead = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        need = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 3;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 4;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        *skip = 1;
        return 0;
    }
    size_t have = 1;
    while (have < need && have < left) {
        const unsigned char b = p[have];
        const bool ok = have == 1 ? (b >= lo && b <= hi) : isContinuation(b);
        if (!ok) break;
        ++have;
    }
    if (have == need) return need;
    *skip = have;
    return 0;
}

void append3(std::string* out, uint32_t unit) {
    out->push_back(static_cast<char>(0xe0 | (unit >> 12)));
    out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (unit & 0x3f)));
}

// A 3-byte form of a UTF-16 unit in the given range starts at `p`.
bool isSurrogateForm(const unsigned char* p, unsigned char lo, unsigned char hi) {
    return p[0] == 0xed && p[1] >= lo && p[1] <= hi && isContinuation(p[2]);
}

}  // namespace

const char* nameToModifiedUtf8(const char* bytes, size_t size, std::string* scratch) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t len = 0;
    while (len < size && in[len] != 0) ++len;

    // Fast path: terminated within the entry, and nothing to change.
    size_t i = 0;
    while (i < len) {
        size_t skip = 0;
        const size_t n = wellFormed(in + i, len - i, &skip);
        if (n == 0 || n == 4) break;
        i += n;
    }
    if (i == len && len < size) return bytes;

    scratch->assign(bytes, i);
    while (i < len) {
        size_t skip = 0;
        const size_t n = wellFormed(in + i, len - i, &skip);
        if (n == 4) {
            const uint32_t cp = (uint32_t{in[i]} & 0x07) << 18 |
                                (uint32_t{in[i + 1]} & 0x3f) << 12 |
                                (uint32_t{in[i + 2]} & 0x3f) << 6 | (uint32_t{in[i + 3]} & 0x3f);
            append3(scratch, 0xd800 + ((cp - 0x10000) >> 10));
            append3(scratch, 0xdc00 + ((cp - 0x10000) & 0x3ff));
            i += 4;
        } else if (n != 0) {
            scratch->append(bytes + i, n);
            i += n;
        } else {
            scratch->append("\xef\xbf\xbd");  // U+FFFD
            i += skip;
        }
    }
    return scratch->c_str();
}

const char* pathToStandardUtf8(const char* chars, std::string* scratch) {
    const auto* in = reinterpret_cast<const unsigned char*>(chars);
    // A high surrogate (U+D800..U+DBFF) is written ED A0..AF xx; the string
    // ends at the first NUL, so the checks below never read past it.
    size_t i = 0;
    while (in[i] != 0 && !(in[i] == 0xed && in[i + 1] >= 0xa0 && in[i + 1] <= 0xaf)) ++i;
    if (in[i] == 0) return chars;

    scratch->assign(chars, i);
    while (in[i] != 0) {
        if (isSurrogateForm(in + i, 0xa0, 0xaf) && isSurrogateForm(in + i + 3, 0xb0, 0xbf)) {
            const uint32_t high = (uint32_t{in[i + 1]} & 0x0f) << 6 | (in[i + 2] & 0x3f);
            const uint32_t low = (uint32_t{in[i + 4]} & 0x0f) << 6 | (in[i + 5] & 0x3f);
            const uint32_t cp = 0x10000 + (high << 10) + low;
            scratch->push_back(static_cast<char>(0xf0 | (cp >> 18)));
            scratch->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            scratch->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            scratch->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
            i += 6;
        } else {
            scratch->push_back(static_cast<char>(in[i]));
            ++i;
        }
    }
    return scratch->c_str();
}

}  // namespace tolm

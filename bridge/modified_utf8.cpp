#include "modified_utf8.h"

#include <cstdint>

namespace tolm {

namespace {

constexpr bool isContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `p`, or 0 when none starts
// there. Follows the table of well-formed sequences of the Unicode standard
// (no overlongs, no surrogates, nothing above U+10FFFF). Reads no further
// than `left` bytes, nor past the first byte that cannot continue the
// sequence (a NUL, say).
size_t wellFormed(const unsigned char* p, size_t left) {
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
        return 0;
    }
    if (left < need) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < need; ++k) {
        if (!isContinuation(p[k])) return 0;
    }
    return need;
}

// The 3-byte form of a UTF-16 unit.
void append3(std::string* out, uint32_t unit) {
    out->push_back(static_cast<char>(0xe0 | (unit >> 12)));
    out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (unit & 0x3f)));
}

void append4(std::string* out, uint32_t cp) {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
}

// The surrogate (U+D800 to U+DFFF) whose 3-byte form starts at `p`, or 0
// when none does. Stops at the first byte that does not fit.
uint32_t surrogateAt(const unsigned char* p) {
    if (p[0] != 0xed || p[1] < 0xa0 || p[1] > 0xbf || !isContinuation(p[2])) return 0;
    return 0xd000 | (uint32_t{p[1]} & 0x3f) << 6 | (uint32_t{p[2]} & 0x3f);
}

constexpr bool isHigh(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
constexpr bool isLow(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }
// The escapes of the bytes 0x80 to 0xFF.
constexpr bool isEscape(uint32_t unit) { return unit >= 0xdc80 && unit <= 0xdcff; }

}  // namespace

const char* nameToModifiedUtf8(const char* bytes, size_t size, std::string* scratch) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    // Plain ASCII, terminated within the entry, is modified UTF-8 as it
    // stands: one pass that only compares. Most names are.
    size_t ascii = 0;
    while (ascii < size && in[ascii] != 0 && in[ascii] < 0x80) ++ascii;
    if (ascii < size && in[ascii] == 0) return bytes;
    size_t len = ascii;
    while (len < size && in[len] != 0) ++len;

    // Otherwise, well-formed UTF-8 without 4-byte forms needs no change
    // either; the ASCII before it is known to be well formed.
    size_t i = ascii;
    while (i < len) {
        const size_t n = wellFormed(in + i, len - i);
        if (n == 0 || n == 4) break;
        i += n;
    }
    if (i == len && len < size) return bytes;

    scratch->assign(bytes, i);
    while (i < len) {
        const size_t n = wellFormed(in + i, len - i);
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
            // Not the start of a character: this byte (0x80 or above, since
            // every ASCII byte is one) is escaped on its own.
            append3(scratch, 0xdc00u + in[i]);
            i += 1;
        }
    }
    return scratch->c_str();
}

const char* pathToNameBytes(const char* chars, std::string* scratch) {
    const auto* in = reinterpret_cast<const unsigned char*>(chars);
    // Fast path: well-formed UTF-8 (the 4-byte forms included) stands as it
    // is. The string ends at its first NUL, and no check reads past a byte
    // that does not fit, so nothing past the NUL is read.
    size_t i = 0;
    while (in[i] != 0) {
        const size_t n = wellFormed(in + i, SIZE_MAX);
        if (n == 0) break;
        i += n;
    }
    if (in[i] == 0) return chars;

    scratch->assign(chars, i);
    while (in[i] != 0) {
        const size_t n = wellFormed(in + i, SIZE_MAX);
        if (n != 0) {
            scratch->append(chars + i, n);
            i += n;
            continue;
        }
        // C0 80 (U+0000) and every other form but a surrogate's is refused.
        const uint32_t unit = surrogateAt(in + i);
        if (unit == 0) return nullptr;
        const uint32_t next = isHigh(unit) ? surrogateAt(in + i + 3) : 0;
        if (isLow(next)) {
            append4(scratch, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
            i += 6;
        } else if (isEscape(unit)) {
            scratch->push_back(static_cast<char>(unit - 0xdc00));
            i += 3;
        } else {
            return nullptr;
        }
    }
    return scratch->c_str();
}

}  // namespace tolm

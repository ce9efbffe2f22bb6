// Text conversions at the Java boundary.
//
// Names from the file system are bytes, usually UTF-8; NewStringUTF takes
// modified UTF-8, which has no 4-byte forms (supplementary characters are
// written as surrogate pairs, three bytes each) and must be well formed.
// Paths from GetStringUTFChars are modified UTF-8 on HotSpot (surrogate
// pairs) but standard UTF-8 on Android's runtime; the service must get the
// standard form the file system holds.
#pragma once

#include <cstddef>
#include <string>

namespace tolm {

// The name held in `size` bytes at `bytes` (up to its first NUL, or all of
// them if there is none) as valid modified UTF-8, ready for NewStringUTF.
// Well-formed UTF-8 is decoded as it stands, each supplementary character
// becoming its surrogate pair; each ill-formed subsequence (a stray or
// invalid byte, an overlong or surrogate form, a truncated sequence)
// becomes U+FFFD, as Java's own UTF-8 decoder replaces it. Never reads past
// `size` bytes.
//
// Returns `bytes` itself when the name is NUL-terminated within `size` and
// already valid; otherwise converts into *scratch and returns its data.
const char* nameToModifiedUtf8(const char* bytes, size_t size, std::string* scratch);

// The path `chars` (NUL-terminated modified UTF-8) in standard UTF-8: each
// surrogate pair becomes the 4-byte sequence of its character; everything
// else, lone surrogates included, is left as it is. Returns `chars` itself
// when there is nothing to convert; otherwise converts into *scratch.
const char* pathToStandardUtf8(const char* chars, std::string* scratch);

}  // namespace tolm

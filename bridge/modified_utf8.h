// Text conversions at the Java boundary.
//
// Names from the file system are bytes, usually UTF-8 but not always; Java
// strings are UTF-16. Names cross with surrogate escapes, so that every
// name a listing gives names its file again:
//   - well-formed UTF-8 is decoded as it stands; a 4-byte sequence becomes
//     its surrogate pair;
//   - each byte of an ill-formed part (0x80 to 0xFF: a stray continuation,
//     an invalid lead, an overlong, surrogate or truncated form) becomes the
//     lone surrogate U+DC00 + byte, U+DC80 to U+DCFF;
//   - back from Java, each lone U+DC80 to U+DCFF becomes its byte again and
//     each surrogate pair its 4-byte sequence.
// Decoding a name and encoding the result gives back the name's bytes.
//
// NewStringUTF takes modified UTF-8: no 4-byte forms (pairs are written as
// two 3-byte forms) and well formed. GetStringUTFChars gives modified UTF-8
// on HotSpot (pairs as two 3-byte forms, U+0000 as C0 80) and, on Android's
// runtime, the same with 4-byte sequences in place of pairs; both forms are
// taken.
#pragma once

#include <cstddef>
#include <string>

namespace tolm {

// The name held in `size` bytes at `bytes` (up to its first NUL, or all of
// them if there is none) as valid modified UTF-8 for NewStringUTF, with the
// surrogate escapes above. Never reads past `size` bytes.
//
// Returns `bytes` itself when the name is NUL-terminated within `size` and
// needs no change; otherwise converts into *scratch and returns its data.
const char* nameToModifiedUtf8(const char* bytes, size_t size, std::string* scratch);

// The bytes of the path `chars` (NUL-terminated, from GetStringUTFChars) for
// the service: surrogate pairs (either form) as 4-byte UTF-8, escapes as
// their bytes, everything else as it stands. Null when the path cannot name
// a file: it holds U+0000, a lone surrogate that is no escape, or bytes that
// no runtime gives. Returns `chars` itself when there is nothing to convert;
// otherwise converts into *scratch and returns its data.
const char* pathToNameBytes(const char* chars, std::string* scratch);

}  // namespace tolm

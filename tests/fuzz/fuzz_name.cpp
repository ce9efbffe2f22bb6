// Any bytes a service may send as a name: the text for NewStringUTF is
// always valid modified UTF-8, reads nothing past the entry, decodes to what
// the reference decoder gives for the bytes up to the first NUL, and, handed
// back as a path, gives exactly those bytes again.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modified_utf8.h"
#include "utf8_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the entry is caught.
    std::vector<char> entry(data, data + size);
    std::string scratch;
    const char* text = tolm::nameToModifiedUtf8(entry.data(), entry.size(), &scratch);

    std::u16string got;
    if (!tolmfuzz::decodeModifiedUtf8(text, &got)) abort();
    const void* nul = memchr(data, 0, size);
    const size_t len = nul != nullptr ? static_cast<const uint8_t*>(nul) - data : size;
    if (got != tolmfuzz::decodeUtf8(data, len)) abort();
    // Valid input without supplementary characters is passed on as it is.
    if (text != entry.data() && text != scratch.c_str()) abort();

    // The round trip: the listed name, as the runtime gives it back (HotSpot's
    // form, the one NewStringUTF took), names the same bytes.
    const std::string listed(text);
    std::string pathScratch;
    const char* bytes = tolm::pathToNameBytes(listed.c_str(), &pathScratch);
    if (bytes == nullptr) abort();
    if (std::string(bytes) != std::string(reinterpret_cast<const char*>(data), len)) abort();
    return 0;
}

// Host stand-in of the platform's parcel: the flat data of one transaction.
// Every value is stored in host byte order, padded to 4 bytes. Reads never
// go past the data: a short or malformed parcel gives an error, not garbage.
#pragma once

#include <utils/Errors.h>
#include <utils/String16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

class Parcel {
public:
    Parcel() = default;

    // The bytes written so far, except a tail (see writeByteArrayTail).
    const uint8_t* data() const { return mData.data(); }
    size_t dataSize() const { return mData.size() + mTail.size() + mTailPad; }
    size_t dataAvail() const { return mData.size() - mPos; }
    // Replaces the contents with a copy of `len` bytes and rewinds.
    status_t setData(const uint8_t* buffer, size_t len);
    // Replaces the contents with `len` bytes for the caller to fill in
    // place (as the transport does from a socket), and rewinds.
    uint8_t* setDataForReceive(size_t len);
    void freeData();

    status_t writeInt32(int32_t value);
    status_t writeBool(bool value) { return writeInt32(value ? 1 : 0); }
    // A NUL-terminated string, terminator included.
    status_t writeCString(const char* str);
    // A count followed by the bytes. `len` must fit in an int32.
    status_t writeByteArray(size_t len, const void* bytes);
    status_t writeInterfaceToken(const String16& descriptor);
    // As writeByteArray, but takes the bytes over instead of copying them:
    // they travel after data() as the parcel's tail. Nothing may be written
    // after a tail.
    status_t writeByteArrayTail(std::vector<uint8_t>&& bytes);
    const std::vector<uint8_t>& tail() const { return mTail; }
    size_t tailPadding() const { return mTailPad; }

    status_t readInt32(int32_t* out) const;
    status_t readBool(bool* out) const;
    // The next string, or null when no terminator lies within the data.
    const char* readCString() const;
    // A byte array as written by writeByteArray; the count is checked against
    // the data actually present before anything is allocated.
    status_t readByteVector(std::vector<uint8_t>* out) const;
    status_t readByteVector(std::vector<char>* out) const;
    // As readByteVector, but when the array is the last thing in the parcel
    // its bytes are moved out of the parcel's own storage instead of copied
    // into a new vector; the parcel is left empty then.
    status_t takeByteVector(std::vector<uint8_t>* out);
    bool enforceInterface(const String16& descriptor) const;

private:
    // Points at the next array's bytes without copying them.
    status_t readInplaceByteArray(const uint8_t** bytes, size_t* len) const;
    status_t writeRaw(const void* bytes, size_t len);
    const uint8_t* readRaw(size_t len) const;

    std::vector<uint8_t> mData;
    std::vector<uint8_t> mTail;
    size_t mTailPad = 0;
    mutable size_t mPos = 0;
};

}  // namespace android

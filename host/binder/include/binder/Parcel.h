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
    // Host transport hook: gives the buffer a reply is placed in, in the
    // memory of the process that receives it.
    class Placer {
    public:
        // Room for `size` bytes of parcel data, `bulkAt` of them before the
        // bulk; null when the receiver cannot take them.
        virtual uint8_t* place(size_t size, size_t bulkAt) = 0;

    protected:
        ~Placer() = default;
    };
    // Hands a buffer back to whoever gave it (see adoptData).
    using Release = void (*)(void* cookie, const uint8_t* data, size_t size);

    Parcel() = default;
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // The bytes written so far, except a tail (see writeByteArrayTail).
    const uint8_t* data() const { return mExt != nullptr ? mExt : mData.data(); }
    size_t dataSize() const {
        return mExt != nullptr ? mExtSize : mData.size() + mTail.size() + mTailPad;
    }
    size_t dataAvail() const { return readable() - mPos; }
    // Replaces the contents with a copy of `len` bytes and rewinds.
    status_t setData(const uint8_t* buffer, size_t len);
    // Host transport hook: replaces the contents with `len` bytes at `data`
    // that the parcel does not own, and rewinds; `release` (when given) is
    // called once they are no longer needed.
    void adoptData(const uint8_t* data, size_t len, Release release, void* cookie);
    void freeData();
    // FAILED_TRANSACTION once an array too large for any transaction was
    // refused (it is never copied in, and the transaction then fails
    // before anything is sent); NO_ERROR otherwise.
    status_t error() const { return mError; }

    // Host transport hook for a reply being written: where a large array
    // written in place goes.
    void setPlacer(Placer* placer) { mPlacer = placer; }
    // True once the data lives in a buffer from the placer.
    bool placed() const { return mExt != nullptr && mRelease == nullptr; }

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
    // Writes the count of a `len`-byte array and returns where its bytes go,
    // for the caller to fill in (a file read straight into a reply, say).
    // In a reply, the parcel's data then lives in the caller's memory, so
    // the bytes cross only once. Nothing may be written after it. Null when
    // `len` does not fit in an int32, or when the receiver has no room for
    // the transaction (then the reply fails).
    uint8_t* writeByteArrayInPlace(size_t len);
    // Cuts the array just written in place down to its first `len` bytes
    // (a file that turned out shorter than the room asked for).
    status_t shrinkByteArrayInPlace(size_t len);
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
    // As readByteVector; when the array is the last thing in the parcel, the
    // parcel is freed afterwards, so its buffer goes back at once.
    status_t takeByteVector(std::vector<uint8_t>* out);
    bool enforceInterface(const String16& descriptor) const;

private:
    // Points at the next array's bytes without copying them.
    status_t readInplaceByteArray(const uint8_t** bytes, size_t* len) const;
    status_t writeRaw(const void* bytes, size_t len);
    const uint8_t* readRaw(size_t len) const;
    size_t readable() const { return mExt != nullptr ? mExtSize : mData.size(); }

    std::vector<uint8_t> mData;
    std::vector<uint8_t> mTail;
    size_t mTailPad = 0;
    mutable size_t mPos = 0;
    // Data that lives outside mData: adopted, or placed by mPlacer.
    const uint8_t* mExt = nullptr;
    size_t mExtSize = 0;
    Release mRelease = nullptr;
    void* mCookie = nullptr;
    Placer* mPlacer = nullptr;
    size_t mInPlaceAt = 0;  // where the array written in place starts
    status_t mError = NO_ERROR;
};

}  // namespace android

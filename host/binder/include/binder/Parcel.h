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
    // Host transport hook: gives the room a reply is written in, in the
    // memory of the process that receives it.
    class Placer {
    public:
        // Room for `size` bytes, at least cache-line aligned; null when the
        // receiver has none.
        virtual uint8_t* place(size_t size) = 0;
        // Makes the room at `at` `size` bytes long where it lies; false
        // when it cannot grow there.
        virtual bool resize(uint8_t* at, size_t size) = 0;
        // Gives the room at `at` back.
        virtual void release(uint8_t* at) = 0;

    protected:
        ~Placer() = default;
    };
    // Hands a buffer back to whoever gave it (see adoptData).
    using Release = void (*)(void* cookie, const uint8_t* data, size_t size);

    Parcel() = default;
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // The data, one buffer of dataSize() bytes in every parcel. Once an
    // array has been written in place, its bytes come first in the buffer,
    // from data() on, and the dataSplit() bytes written before it follow
    // them: the array then starts aligned however long it is. Readers and
    // parts() give the bytes in the order they were written.
    const uint8_t* data() const { return mData; }
    size_t dataSize() const { return mSize; }
    size_t dataSplit() const { return mSplit; }
    size_t dataAvail() const { return mSize - mPos; }
    struct Part {
        const uint8_t* at;
        size_t size;
    };
    // The data in the order it was written, in `out`: how many parts
    // (none, one, or two once an array was written in place).
    size_t parts(Part out[2]) const;
    // Replaces the contents with a copy of `len` bytes and rewinds.
    status_t setData(const uint8_t* buffer, size_t len);
    // Host transport hook: replaces the contents with `len` bytes at `data`
    // that the parcel does not own, the first `split` of them stored after
    // the rest (see data()), and rewinds; `release` (when given) is called
    // once they are no longer needed.
    void adoptData(const uint8_t* data, size_t len, Release release, void* cookie,
                   size_t split = 0);
    void freeData();
    // FAILED_TRANSACTION once a write was refused because the data would
    // pass the transaction limit or the receiver had no room for it (no
    // write succeeds after it, and the transaction fails); NO_ERROR
    // otherwise. freeData() clears it.
    status_t error() const { return mError; }

    // Host transport hook for a reply being written: every byte of it is
    // then written straight into room from `placer`.
    void setPlacer(Placer* placer) { mPlacer = placer; }

    status_t writeInt32(int32_t value);
    status_t writeBool(bool value) { return writeInt32(value ? 1 : 0); }
    // A NUL-terminated string, terminator included.
    status_t writeCString(const char* str);
    // A count followed by the bytes. `len` must fit in an int32.
    status_t writeByteArray(size_t len, const void* bytes);
    status_t writeInterfaceToken(const String16& descriptor);
    // Overwrites the int32 written at `offset` of the data (a count known
    // only once what it counts is written).
    status_t replaceInt32(size_t offset, int32_t value);
    // Writes the count of a `len`-byte array and returns where its bytes go,
    // for the caller to fill in (a file read straight into a reply, say).
    // In a reply, they are in the caller's memory, so the bytes cross only
    // once. Nothing may be written after it. Null when `len` does not fit
    // in an int32, or when the receiver has no room for the transaction
    // (then the reply fails).
    uint8_t* writeByteArrayInPlace(size_t len);
    // Cuts the array just written in place down to its first `len` bytes
    // (a file that turned out shorter than the room asked for).
    status_t shrinkByteArrayInPlace(size_t len);

    status_t readInt32(int32_t* out) const;
    status_t readBool(bool* out) const;
    // The next string, or null when no terminator lies within the data.
    const char* readCString() const;
    // The next `len` bytes (padded to 4) where they lie, or null.
    const void* readInplace(size_t len) const;
    // A byte array as written by writeByteArray; the count is checked against
    // the data actually present before anything is allocated.
    status_t readByteVector(std::vector<uint8_t>* out) const;
    status_t readByteVector(std::vector<char>* out) const;
    // As readByteVector; when the array is the last thing in the parcel, the
    // parcel is freed afterwards, so its buffer goes back at once.
    status_t takeByteVector(std::vector<uint8_t>* out);
    bool enforceInterface(const String16& descriptor) const;

private:
    enum class Owner { kNone, kHeap, kPlacer, kAdopted };

    // Points at the next array's bytes without copying them.
    status_t readInplaceByteArray(const uint8_t** bytes, size_t* len) const;
    // Room for `more` bytes past the data; false (and the error set) when
    // there is none.
    bool reserve(size_t more);
    // A buffer of `size` bytes from the placer or the heap, or null.
    uint8_t* obtain(size_t size);
    void giveUp(uint8_t* at);
    status_t writeRaw(const void* bytes, size_t len);
    const uint8_t* readRaw(size_t len) const;
    // Where the byte at `offset` of the data lies.
    uint8_t* at(size_t offset) const;

    uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mCapacity = 0;
    size_t mSplit = 0;
    Owner mOwner = Owner::kNone;
    mutable size_t mPos = 0;
    Release mRelease = nullptr;
    void* mCookie = nullptr;
    Placer* mPlacer = nullptr;
    status_t mError = NO_ERROR;
};

}  // namespace android

/*
 * Builds call data in memory and reads it back, padding written items to four bytes. The room
 * comes from the heap, a placer or a lent buffer, and mOwner records which, so that it is given
 * back the right way. Writes get their room from reserve(), whose first failure stays in mError
 * and refuses more until freeData() clears it. Reads move the shared cursor mPos and hand out
 * pointers into the buffer, good only while that room is kept. A nonzero mSplit means that the
 * first mSplit bytes in reading order lie behind the rest, and at() and parts() translate between
 * the two orders.
 */
#include <binder/Parcel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Limits.h"

namespace android {

namespace {

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8. Near the top of size_t the sum wraps
// to a small number, which is why writeRaw() and readRaw() compare the result with len.
constexpr size_t pad4(size_t len) { return (len + 3) & ~size_t{3}; }
// A parcel's first room, and how its own buffers are aligned.
constexpr size_t kFirstRoom = 256;
constexpr size_t kLine = 64;

}  // namespace

Parcel::~Parcel() { freeData(); }

// Maps an offset in reading order to its place in memory. With mSize 24 and mSplit 12, offset 4
// lies at mData + 16, while offset 12, the first byte of the array, lies at mData itself.
uint8_t* Parcel::at(size_t offset) const {
    if (offset < mSplit) return mData + (mSize - mSplit) + offset;
    return mData + (offset - mSplit);
}

// Gives the pieces in reading order, so that joining them yields the logical parcel even when the
// first piece lies last in memory. An empty parcel leaves out untouched.
size_t Parcel::parts(Part out[2]) const {
    if (mSize == 0) return 0;
    if (mSplit == 0) {
        out[0] = {mData, mSize};
        return 1;
    }
    out[0] = {mData + mSize - mSplit, mSplit};
    out[1] = {mData, mSize - mSplit};
    return 2;
}

uint8_t* Parcel::obtain(size_t size) {
    if (mPlacer != nullptr) return mPlacer->place(size);
    void* own = nullptr;
    // posix_memalign() reports failure in its return value and not in errno.
    return posix_memalign(&own, kLine, size) == 0 ? static_cast<uint8_t*>(own) : nullptr;
}

// Goes by mOwner, so it has to run before mOwner is changed for a new room. Adopted data is left
// alone here, as freeData() hands it to its release callback.
void Parcel::giveUp(uint8_t* at) {
    if (mOwner == Owner::kPlacer) {
        mPlacer->release(at);
    } else if (mOwner == Owner::kHeap) {
        free(at);
    }
}

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    // The old room goes before the copy is made, so buffer must not point into this parcel's own
    // data.
    freeData();
    if (len == 0) return NO_ERROR;
    if (!reserve(len)) return mError;
    memcpy(mData, buffer, len);
    mSize = len;
    return NO_ERROR;
}

void Parcel::adoptData(const uint8_t* data, size_t len, Release release, void* cookie,
                       size_t split) {
    freeData();
    mData = const_cast<uint8_t*>(data);
    mSize = len;
    mCapacity = len;
    // A split beyond the data would make at() compute places outside it, so such a parcel is taken
    // as one plain run.
    mSplit = split <= len ? split : 0;
    mOwner = Owner::kAdopted;
    mRelease = release;
    mCookie = cookie;
}

void Parcel::freeData() {
    if (mOwner == Owner::kAdopted) {
        // The callback gets the pointer and size as adopted, so it has to run before the fields
        // below are cleared.
        if (mRelease != nullptr) mRelease(mCookie, mData, mSize);
    } else if (mData != nullptr) {
        giveUp(mData);
    }
    mData = nullptr;
    mSize = 0;
    mCapacity = 0;
    mSplit = 0;
    mOwner = Owner::kNone;
    mRelease = nullptr;
    mCookie = nullptr;
    mPos = 0;
    mError = NO_ERROR;
}

// Makes sure that more bytes fit behind mSize, without changing mSize. Once it has failed it
// refuses every request, even a small one, so a parcel that lost a write cannot go on growing with
// a gap in it.
bool Parcel::reserve(size_t more) {
    if (mError != NO_ERROR) return false;
    // A room is never larger than the transaction limit.
    if (more <= mCapacity - mSize) return true;
    const size_t need = mSize + more;
    // The first test catches a sum that wrapped around, which could otherwise pass as a small
    // size.
    if (need < mSize || !limits::fitsTransaction(need)) {
        mError = FAILED_TRANSACTION;
        return false;
    }
    // Doubling, up to the limit: a reply growing name by name moves (or,
    // from a placer, grows where it lies) a few times at most.
    const size_t want =
        std::min(std::max({need, 2 * mCapacity, kFirstRoom}), limits::maxTransaction());
    if (mOwner == Owner::kPlacer) {
        // The generous size is tried first, then the bare need. With 248 bytes used of 256 and 12
        // more asked for, that is 512 and then 260, if the limit allows as much. mData stays where
        // it is, so nothing is copied.
        for (const size_t size : {want, need}) {
            if (mPlacer->resize(mData, size)) {
                mCapacity = size;
                return true;
            }
        }
    }
    uint8_t* fresh = obtain(want);
    size_t got = want;
    if (fresh == nullptr && want != need) {
        fresh = obtain(need);
        got = need;
    }
    if (fresh == nullptr) {
        mError = FAILED_TRANSACTION;
        return false;
    }
    if (mSize != 0) memcpy(fresh, mData, mSize);
    // Only after the copy, and while mOwner still tells where the old room came from.
    if (mData != nullptr) giveUp(mData);
    mData = fresh;
    mCapacity = got;
    mOwner = mPlacer != nullptr ? Owner::kPlacer : Owner::kHeap;
    return true;
}

status_t Parcel::writeRaw(const void* bytes, size_t len) {
    // Adopted data belongs to someone else, and behind a split the end of memory is not the end in
    // reading order, so nothing can be appended to either.
    if (mOwner == Owner::kAdopted || mSplit != 0) return INVALID_OPERATION;
    const size_t padded = pad4(len);
    if (padded < len || !reserve(padded)) return mError != NO_ERROR ? mError : BAD_VALUE;
    if (len != 0) memcpy(mData + mSize, bytes, len);
    // The padding is zeroed so that no leftover memory contents travel with the parcel.
    memset(mData + mSize + len, 0, padded - len);
    mSize += padded;
    return NO_ERROR;
}

// Hands out len bytes at the cursor and moves past their padding too: reading 5 bytes moves it by
// 8. On failure the cursor stays put.
const uint8_t* Parcel::readRaw(size_t len) const {
    const size_t padded = pad4(len);
    if (padded < len || padded > dataAvail()) return nullptr;
    // Nothing lies across the split: the array starts right at it.
    if (mPos < mSplit && mPos + padded > mSplit) return nullptr;
    const uint8_t* where = at(mPos);
    mPos += padded;
    return where;
}

status_t Parcel::writeInt32(int32_t value) { return writeRaw(&value, sizeof value); }

status_t Parcel::writeCString(const char* str) { return writeRaw(str, strlen(str) + 1); }

status_t Parcel::writeByteArray(size_t len, const void* bytes) {
    if (len > size_t{std::numeric_limits<int32_t>::max()}) return BAD_VALUE;
    if (mOwner == Owner::kAdopted || mSplit != 0) return INVALID_OPERATION;
    // Room for both at once, so that a refused array is never copied in.
    const size_t padded = pad4(len);
    // For 5 bytes this asks for 4 + 8 = 12, the count and the padded array together.
    if (!reserve(sizeof(int32_t) + padded)) return mError;
    const int32_t count = static_cast<int32_t>(len);
    uint8_t* at = mData + mSize;
    memcpy(at, &count, sizeof count);
    if (len != 0) memcpy(at + sizeof count, bytes, len);
    memset(at + sizeof count + len, 0, padded - len);
    mSize += sizeof count + padded;
    return NO_ERROR;
}

status_t Parcel::replaceInt32(size_t offset, int32_t value) {
    // Checking offset against mSize first keeps the subtraction after it from wrapping. A value
    // that would straddle the split is refused, as its bytes are not adjacent in memory.
    if (offset % sizeof value != 0 || offset > mSize || mSize - offset < sizeof value ||
        (offset < mSplit && offset + sizeof value > mSplit) || mOwner == Owner::kAdopted) {
        return BAD_VALUE;
    }
    memcpy(at(offset), &value, sizeof value);
    return NO_ERROR;
}

// Appends a byte array whose contents the caller fills in through the returned pointer; only its
// padding is set here. With 8 bytes written before and len 10, bulk is 12 and total 24: the array
// lies at 0, the earlier bytes at 12 and the count at 20, and mSplit becomes 12. Afterwards
// nothing more can be appended.
uint8_t* Parcel::writeByteArrayInPlace(size_t len) {
    if (mOwner == Owner::kAdopted || mSplit != 0 || mError != NO_ERROR ||
        len > size_t{std::numeric_limits<int32_t>::max()}) {
        return nullptr;
    }
    const int32_t count = static_cast<int32_t>(len);
    const size_t head = mSize + sizeof count;
    const size_t bulk = pad4(len);
    const size_t total = head + bulk;
    if (!limits::fitsTransaction(total)) {
        mError = FAILED_TRANSACTION;
        return nullptr;
    }
    // The array goes first, where the room starts aligned, and what was
    // written before it follows: set aside, the old room given up, then
    // copied behind the array, so that a room the size of the whole
    // buffer can be had.
    uint8_t small[kFirstRoom];
    std::vector<uint8_t> large;
    uint8_t* aside = small;
    if (mSize > sizeof small) {
        large.resize(mSize);
        aside = large.data();
    }
    if (mSize != 0) memcpy(aside, mData, mSize);
    const size_t before = mSize;
    if (mData != nullptr) giveUp(mData);
    mData = nullptr;
    mSize = 0;
    mCapacity = 0;
    mOwner = Owner::kNone;
    uint8_t* fresh = obtain(total);
    if (fresh == nullptr) {
        // The earlier contents are gone by now, so the error has to stick: the parcel is empty,
        // not merely short of its array.
        mError = FAILED_TRANSACTION;
        return nullptr;
    }
    memset(fresh + len, 0, bulk - len);
    if (before != 0) memcpy(fresh + bulk, aside, before);
    memcpy(fresh + bulk + before, &count, sizeof count);
    mData = fresh;
    mSize = total;
    mCapacity = total;
    mSplit = head;
    mOwner = mPlacer != nullptr ? Owner::kPlacer : Owner::kHeap;
    mPos = 0;
    return fresh;
}

// Cuts the array to the len bytes really filled in and closes the gap. Going from 10 to 5 with a
// split of 12, the front part moves from 12 to 8, the count is rewritten at 16, bytes 5 to 7 are
// zeroed and mSize falls from 24 to 20.
status_t Parcel::shrinkByteArrayInPlace(size_t len) {
    if (mSplit == 0 || mOwner == Owner::kAdopted) return INVALID_OPERATION;
    const size_t had = mSize - mSplit;
    if (len > had) return BAD_VALUE;
    const size_t bulk = pad4(len);
    // The two ranges can overlap when the array shrinks by less than mSplit, hence memmove().
    memmove(mData + bulk, mData + had, mSplit);
    const int32_t count = static_cast<int32_t>(len);
    memcpy(mData + bulk + mSplit - sizeof count, &count, sizeof count);
    memset(mData + len, 0, bulk - len);
    mSize = mSplit + bulk;
    return NO_ERROR;
}

status_t Parcel::writeInterfaceToken(const String16& descriptor) {
    return writeByteArray(descriptor.size() * sizeof(char16_t), descriptor.string());
}

status_t Parcel::readInt32(int32_t* out) const {
    const uint8_t* at = readRaw(sizeof *out);
    if (at == nullptr) return NOT_ENOUGH_DATA;
    memcpy(out, at, sizeof *out);
    return NO_ERROR;
}

status_t Parcel::readBool(bool* out) const {
    int32_t value = 0;
    const status_t err = readInt32(&value);
    if (err != NO_ERROR) return err;
    *out = value != 0;
    return NO_ERROR;
}

const char* Parcel::readCString() const {
    // Within the part the string starts in.
    const size_t avail = (mPos < mSplit ? mSplit : mSize) - mPos;
    if (avail == 0) return nullptr;
    const uint8_t* start = at(mPos);
    const void* nul = memchr(start, 0, avail);
    if (nul == nullptr) return nullptr;
    const size_t len = static_cast<const uint8_t*>(nul) - start + 1;
    // len counts the terminator, so "abcd" is 5 bytes and moves the cursor by 8.
    return reinterpret_cast<const char*>(readRaw(len));
}

const void* Parcel::readInplace(size_t len) const { return readRaw(len); }

status_t Parcel::readInplaceByteArray(const uint8_t** bytes, size_t* len) const {
    // Kept so that a bad count or a short array puts the cursor back before the count, and a
    // failed read consumes nothing.
    const size_t start = mPos;
    int32_t count = 0;
    status_t err = readInt32(&count);
    if (err != NO_ERROR) return err;
    if (count < 0) {
        mPos = start;
        return BAD_VALUE;
    }
    const uint8_t* at = readRaw(static_cast<size_t>(count));
    if (at == nullptr) {
        mPos = start;
        return NOT_ENOUGH_DATA;
    }
    *bytes = at;
    *len = static_cast<size_t>(count);
    return NO_ERROR;
}

status_t Parcel::readByteVector(std::vector<uint8_t>* out) const {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    const status_t err = readInplaceByteArray(&bytes, &len);
    if (err != NO_ERROR) return err;
    out->assign(bytes, bytes + len);
    return NO_ERROR;
}

status_t Parcel::takeByteVector(std::vector<uint8_t>* out) {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    const status_t err = readInplaceByteArray(&bytes, &len);
    if (err != NO_ERROR) return err;
    // One copy, straight from the received buffer; no zero-fill first.
    out->assign(bytes, bytes + len);
    // With everything read the room can go at once. This has to follow the copy, since bytes
    // points into it.
    if (mPos == mSize) freeData();
    return NO_ERROR;
}

status_t Parcel::readByteVector(std::vector<char>* out) const {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    const status_t err = readInplaceByteArray(&bytes, &len);
    if (err != NO_ERROR) return err;
    out->assign(reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(bytes) + len);
    return NO_ERROR;
}

// Reads the token that writeInterfaceToken() wrote and compares it byte for byte. The cursor moves
// past a well-formed token even when it does not match.
bool Parcel::enforceInterface(const String16& descriptor) const {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    if (readInplaceByteArray(&bytes, &len) != NO_ERROR) return false;
    return len == descriptor.size() * sizeof(char16_t) &&
           memcmp(bytes, descriptor.string(), len) == 0;
}

}  // namespace android

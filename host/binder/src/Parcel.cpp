#include <binder/Parcel.h>

#include <cstring>
#include <limits>
#include <new>

#include "Limits.h"

namespace android {

namespace {

constexpr size_t pad4(size_t len) { return (len + 3) & ~size_t{3}; }

}  // namespace

Parcel::~Parcel() { freeData(); }

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    freeData();
    mData.assign(buffer, buffer + len);
    return NO_ERROR;
}

void Parcel::adoptData(const uint8_t* data, size_t len, Release release, void* cookie) {
    freeData();
    mExt = data;
    mExtSize = len;
    mRelease = release;
    mCookie = cookie;
}

void Parcel::freeData() {
    if (mRelease != nullptr) mRelease(mCookie, mExt, mExtSize);
    mExt = nullptr;
    mExtSize = 0;
    mInPlaceAt = 0;
    mRelease = nullptr;
    mCookie = nullptr;
    mData.clear();
    mData.shrink_to_fit();
    mTail.clear();
    mTail.shrink_to_fit();
    mTailPad = 0;
    mPos = 0;
    mError = NO_ERROR;
}

status_t Parcel::writeRaw(const void* bytes, size_t len) {
    if (mExt != nullptr || !mTail.empty() || mTailPad != 0) return INVALID_OPERATION;
    const auto* from = static_cast<const uint8_t*>(bytes);
    if (len != 0) mData.insert(mData.end(), from, from + len);
    mData.resize(mData.size() + (pad4(len) - len), 0);
    return NO_ERROR;
}

const uint8_t* Parcel::readRaw(size_t len) const {
    const size_t padded = pad4(len);
    if (padded < len || padded > dataAvail()) return nullptr;
    const uint8_t* at = data() + mPos;
    mPos += padded;
    return at;
}

status_t Parcel::writeInt32(int32_t value) { return writeRaw(&value, sizeof value); }

status_t Parcel::writeCString(const char* str) { return writeRaw(str, strlen(str) + 1); }

status_t Parcel::writeByteArray(size_t len, const void* bytes) {
    if (len > size_t{std::numeric_limits<int32_t>::max()}) return BAD_VALUE;
    if (!limits::fitsTransaction(len)) {
        mError = FAILED_TRANSACTION;
        return mError;
    }
    writeInt32(static_cast<int32_t>(len));
    return writeRaw(bytes, len);
}

status_t Parcel::writeByteArrayTail(std::vector<uint8_t>&& bytes) {
    if (mExt != nullptr || !mTail.empty() || mTailPad != 0 ||
        bytes.size() > size_t{std::numeric_limits<int32_t>::max()}) {
        return BAD_VALUE;
    }
    writeInt32(static_cast<int32_t>(bytes.size()));
    mTailPad = pad4(bytes.size()) - bytes.size();
    mTail = std::move(bytes);
    return NO_ERROR;
}

uint8_t* Parcel::writeByteArrayInPlace(size_t len) {
    if (mExt != nullptr || !mTail.empty() || mTailPad != 0 ||
        len > size_t{std::numeric_limits<int32_t>::max()}) {
        return nullptr;
    }
    const int32_t count = static_cast<int32_t>(len);
    const size_t head = mData.size() + sizeof count;
    const size_t total = head + pad4(len);
    if (total < head) return nullptr;
    uint8_t* at = nullptr;
    if (mPlacer != nullptr) {
        at = mPlacer->place(total, head);
        if (at == nullptr) return nullptr;
        if (!mData.empty()) memcpy(at, mData.data(), mData.size());
        mData.clear();
        mData.shrink_to_fit();
    } else {
        // No receiver to place it with: the parcel keeps the bytes itself,
        // uninitialised until the caller fills them in.
        auto* own = new (std::nothrow) uint8_t[total];
        if (own == nullptr) return nullptr;
        if (!mData.empty()) memcpy(own, mData.data(), mData.size());
        mData.clear();
        mData.shrink_to_fit();
        adoptData(
            own, total, [](void*, const uint8_t* d, size_t) { delete[] d; }, nullptr);
        at = own;
    }
    memcpy(at + head - sizeof count, &count, sizeof count);
    memset(at + head + len, 0, total - head - len);
    mExt = at;
    mExtSize = total;
    mInPlaceAt = head;
    mPos = 0;
    return at + head;
}

status_t Parcel::shrinkByteArrayInPlace(size_t len) {
    if (mExt == nullptr || mInPlaceAt == 0) return INVALID_OPERATION;
    const size_t had = mExtSize - mInPlaceAt;
    if (len > had) return BAD_VALUE;
    auto* at = const_cast<uint8_t*>(mExt);
    const int32_t count = static_cast<int32_t>(len);
    memcpy(at + mInPlaceAt - sizeof count, &count, sizeof count);
    mExtSize = mInPlaceAt + pad4(len);
    memset(at + mInPlaceAt + len, 0, mExtSize - mInPlaceAt - len);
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
    const size_t avail = dataAvail();
    const uint8_t* start = data() + mPos;
    const void* nul = memchr(start, 0, avail);
    if (nul == nullptr) return nullptr;
    const size_t len = static_cast<const uint8_t*>(nul) - start + 1;
    return reinterpret_cast<const char*>(readRaw(len));
}

status_t Parcel::readInplaceByteArray(const uint8_t** bytes, size_t* len) const {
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
    if (mPos == readable() && mTail.empty()) freeData();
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

bool Parcel::enforceInterface(const String16& descriptor) const {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    if (readInplaceByteArray(&bytes, &len) != NO_ERROR) return false;
    return len == descriptor.size() * sizeof(char16_t) &&
           memcmp(bytes, descriptor.string(), len) == 0;
}

}  // namespace android

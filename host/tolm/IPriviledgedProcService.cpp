// The proxy and the stub of IPriviledgedProcService, side by side.
//
// Every request starts with the interface token, then the operation's
// arguments. Every reply starts with the operation's result (bool) and the
// errno it left (int32), then, on success, its outputs. After a false result
// the proxy leaves the reason in errno:
//   - the service's errno (EIO if the service gave none);
//   - EPIPE when the service has died (DEAD_OBJECT);
//   - EMSGSIZE when the request or the reply exceeds the transaction limit;
//   - EBADMSG for a reply the proxy cannot decode.

#include <binder/HostBinder.h>
#include <binder/Parcel.h>
#include <tolm/BnPriviledgedProcService.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace android {

namespace {

int transportErrno(status_t status) {
    switch (status) {
        case DEAD_OBJECT:
            return EPIPE;
        case FAILED_TRANSACTION:
            return EMSGSIZE;
        case PERMISSION_DENIED:  // the service does not serve this caller
            return EACCES;
        default:
            return EBADMSG;
    }
}

bool failWith(int err) {
    errno = err;
    return false;
}

}  // namespace

class BpPriviledgedProcService : public BpInterface<IPriviledgedProcService> {
public:
    explicit BpPriviledgedProcService(const sp<IBinder>& remote)
        : BpInterface<IPriviledgedProcService>(remote) {}

    bool exists(const char* path, bool* rst) override {
        return query(BnPriviledgedProcService::EXISTS, path, rst);
    }
    bool isFile(const char* path, bool* rst) override {
        return query(BnPriviledgedProcService::IS_FILE, path, rst);
    }
    bool isDir(const char* path, bool* rst) override {
        return query(BnPriviledgedProcService::IS_DIR, path, rst);
    }

    bool remove(const char* path) override {
        Parcel data, reply;
        request(&data)->writeCString(path);
        return call(BnPriviledgedProcService::REMOVE, data, &reply);
    }

    bool mkdir(const char* path) override {
        Parcel data, reply;
        request(&data)->writeCString(path);
        return call(BnPriviledgedProcService::MKDIR, data, &reply);
    }

    bool move(const char* oldPath, const char* newPath) override {
        Parcel data, reply;
        request(&data)->writeCString(oldPath);
        data.writeCString(newPath);
        return call(BnPriviledgedProcService::MOVE, data, &reply);
    }

    bool lsDir(const char* path, std::vector<std::vector<char>>* list) override {
        Parcel data, reply;
        request(&data)->writeCString(path);
        if (!call(BnPriviledgedProcService::LS_DIR, data, &reply)) return false;
        int32_t count = 0;
        // Every entry takes at least its 4-byte length: a count beyond what
        // the reply can hold is refused before anything is allocated.
        if (reply.readInt32(&count) != NO_ERROR || count < 0 ||
            static_cast<size_t>(count) > reply.dataAvail() / 4) {
            return failWith(EBADMSG);
        }
        std::vector<std::vector<char>> entries(static_cast<size_t>(count));
        for (auto& entry : entries) {
            if (reply.readByteVector(&entry) != NO_ERROR) return failWith(EBADMSG);
        }
        *list = std::move(entries);
        return true;
    }

    bool writeTinyFile(const char* path, bool flag, char* bytes, int32_t size) override {
        if (size < 0 || (size > 0 && bytes == nullptr)) return failWith(EINVAL);
        Parcel data, reply;
        request(&data)->writeCString(path);
        data.writeBool(flag);
        data.writeByteArray(static_cast<size_t>(size), bytes);
        return call(BnPriviledgedProcService::WRITE_TINY_FILE, data, &reply);
    }

    bool readTinyFile(const char* path, std::vector<unsigned char>* bytes) override {
        Parcel data, reply;
        request(&data)->writeCString(path);
        if (!call(BnPriviledgedProcService::READ_TINY_FILE, data, &reply)) return false;
        std::vector<unsigned char> contents;
        if (reply.takeByteVector(&contents) != NO_ERROR) return failWith(EBADMSG);
        *bytes = std::move(contents);
        return true;
    }

private:
    Parcel* request(Parcel* data) const {
        data->writeInterfaceToken(IPriviledgedProcService::descriptor);
        return data;
    }

    // Runs one transaction and reads the common head of its reply.
    bool call(uint32_t code, const Parcel& data, Parcel* reply) {
        const status_t status = remote()->transact(code, data, reply);
        if (status != NO_ERROR) return failWith(transportErrno(status));
        bool ok = false;
        int32_t err = 0;
        if (reply->readBool(&ok) != NO_ERROR || reply->readInt32(&err) != NO_ERROR) {
            return failWith(EBADMSG);
        }
        if (!ok) return failWith(err > 0 ? err : EIO);
        return true;
    }

    bool query(uint32_t code, const char* path, bool* rst) {
        Parcel data, reply;
        request(&data)->writeCString(path);
        if (!call(code, data, &reply)) return false;
        bool answer = false;
        if (reply.readBool(&answer) != NO_ERROR) return failWith(EBADMSG);
        *rst = answer;
        return true;
    }
};

IMPLEMENT_META_INTERFACE(PriviledgedProcService, "com.quelta.corbalinex.IPriviledgedProcService")

namespace {

// Writes the common head of a reply: the result and, after a failure, the
// errno the operation left.
void writeResult(Parcel* reply, bool ok, int err) {
    reply->writeBool(ok);
    reply->writeInt32(ok ? 0 : (err > 0 ? err : EIO));
}

// A reply that would not fit in one transaction becomes a plain EMSGSIZE
// failure, so the caller gets a clear reason rather than a transport error.
void fitOrFail(Parcel* reply) {
    if (reply->dataSize() <= host::maxTransactionSize()) return;
    reply->freeData();
    writeResult(reply, false, EMSGSIZE);
}

}  // namespace

status_t BnPriviledgedProcService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                              uint32_t flags) {
    if (code < EXISTS || code > READ_TINY_FILE) {
        return BBinder::onTransact(code, data, reply, flags);
    }
    if (!data.enforceInterface(IPriviledgedProcService::descriptor)) return BAD_TYPE;
    const char* path = data.readCString();
    if (path == nullptr) return BAD_VALUE;

    errno = 0;
    switch (code) {
        case EXISTS:
        case IS_FILE:
        case IS_DIR: {
            bool answer = false;
            const bool ok = code == EXISTS    ? exists(path, &answer)
                            : code == IS_FILE ? isFile(path, &answer)
                                              : isDir(path, &answer);
            writeResult(reply, ok, errno);
            if (ok) reply->writeBool(answer);
            return NO_ERROR;
        }
        case REMOVE: {
            const bool ok = remove(path);
            writeResult(reply, ok, errno);
            return NO_ERROR;
        }
        case MKDIR: {
            const bool ok = mkdir(path);
            writeResult(reply, ok, errno);
            return NO_ERROR;
        }
        case MOVE: {
            const char* newPath = data.readCString();
            if (newPath == nullptr) return BAD_VALUE;
            const bool ok = move(path, newPath);
            writeResult(reply, ok, errno);
            return NO_ERROR;
        }
        case LS_DIR: {
            std::vector<std::vector<char>> list;
            const bool ok = lsDir(path, &list);
            const int err = errno;
            if (ok && list.size() > size_t{std::numeric_limits<int32_t>::max()}) {
                writeResult(reply, false, EMSGSIZE);
                return NO_ERROR;
            }
            writeResult(reply, ok, err);
            if (ok) {
                reply->writeInt32(static_cast<int32_t>(list.size()));
                for (const auto& entry : list) reply->writeByteArray(entry.size(), entry.data());
                fitOrFail(reply);
            }
            return NO_ERROR;
        }
        case WRITE_TINY_FILE: {
            bool flag = false;
            std::vector<char> bytes;
            if (data.readBool(&flag) != NO_ERROR || data.readByteVector(&bytes) != NO_ERROR) {
                return BAD_VALUE;
            }
            const bool ok =
                writeTinyFile(path, flag, bytes.data(), static_cast<int32_t>(bytes.size()));
            writeResult(reply, ok, errno);
            return NO_ERROR;
        }
        case READ_TINY_FILE: {
            std::vector<unsigned char> bytes;
            const bool ok = readTinyFile(path, &bytes);
            writeResult(reply, ok, errno);
            if (ok) {
                reply->writeByteArrayTail(std::move(bytes));
                fitOrFail(reply);
            }
            return NO_ERROR;
        }
    }
    return UNKNOWN_TRANSACTION;
}

}  // namespace android

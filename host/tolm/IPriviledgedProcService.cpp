// The proxy and the stub of IPriviledgedProcService, side by side.
//
// Every request starts with the interface token, then the operation's
// arguments. Every reply starts with the operation's result (bool) and the
// errno it left (int32), then, on success, its outputs. After a false result
// the proxy leaves the reason in errno:
//   - the service's errno (EIO if the service gave none);
//   - EPIPE when the service has died (DEAD_OBJECT);
//   - EACCES when the service does not serve the caller (PERMISSION_DENIED);
//   - EMSGSIZE when the request or the reply exceeds the transaction limit,
//     or does not fit in what is free of the receiver's transaction buffer;
//   - ENOMEM when this process has no descriptor or memory for a connection;
//   - EBADMSG for a reply the proxy cannot decode.
// The proxy writes its outputs on success only and leaves the write buffer
// alone, unless a test has made it scribble (tolm/ProxyMode.h).

#include <binder/Parcel.h>
#include <tolm/BnPriviledgedProcService.h>
#include <tolm/ProxyMode.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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
        case NO_MEMORY:  // this process is out of descriptors or memory
            return ENOMEM;
        default:
            return EBADMSG;
    }
}

bool failWith(int err) {
    errno = err;
    return false;
}

std::atomic<host::ProxyMode> gProxyMode{host::ProxyMode::kTidy};

bool scribbling() {
    return gProxyMode.load(std::memory_order_relaxed) == host::ProxyMode::kScribbling;
}

// failWith for a call with an output, which a scribbling proxy writes all
// the same.
bool failWith(int err, bool* rst) {
    if (scribbling()) *rst = true;
    return failWith(err);
}
template <typename T>
bool failWith(int err, std::vector<T>* out) {
    if (scribbling()) out->assign(3, T{'?'});
    return failWith(err);
}

}  // namespace

void host::setProxyMode(host::ProxyMode mode) { gProxyMode.store(mode); }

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
        if (!call(BnPriviledgedProcService::LS_DIR, data, &reply)) return failWith(errno, list);
        int32_t count = 0;
        // Every entry takes at least its 4-byte length: a count beyond what
        // the reply can hold is refused before anything is allocated.
        if (reply.readInt32(&count) != NO_ERROR || count < 0 ||
            static_cast<size_t>(count) > reply.dataAvail() / 4) {
            return failWith(EBADMSG, list);
        }
        std::vector<std::vector<char>> entries(static_cast<size_t>(count));
        for (auto& entry : entries) {
            if (reply.readByteVector(&entry) != NO_ERROR) return failWith(EBADMSG, list);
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
        if (scribbling() && size > 0) memset(bytes, 0x5a, static_cast<size_t>(size));
        return call(BnPriviledgedProcService::WRITE_TINY_FILE, data, &reply);
    }

    bool readTinyFile(const char* path, std::vector<unsigned char>* bytes) override {
        Parcel data, reply;
        request(&data)->writeCString(path);
        if (!call(BnPriviledgedProcService::READ_TINY_FILE, data, &reply)) {
            return failWith(errno, bytes);
        }
        std::vector<unsigned char> contents;
        if (reply.takeByteVector(&contents) != NO_ERROR) return failWith(EBADMSG, bytes);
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
        if (!call(code, data, &reply)) return failWith(errno, rst);
        bool answer = false;
        if (reply.readBool(&answer) != NO_ERROR) return failWith(EBADMSG, rst);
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

// One transaction: reads what follows the path, runs the operation and
// writes its reply; BAD_VALUE for arguments that cannot be read.
using Handler = status_t (*)(BnPriviledgedProcService* service, const char* path,
                             const Parcel& data, Parcel* reply);

template <bool (IPriviledgedProcService::*kQuery)(const char*, bool*)>
status_t handleQuery(BnPriviledgedProcService* service, const char* path, const Parcel&,
                     Parcel* reply) {
    bool answer = false;
    const bool ok = (service->*kQuery)(path, &answer);
    writeResult(reply, ok, errno);
    if (ok) reply->writeBool(answer);
    return NO_ERROR;
}

template <bool (IPriviledgedProcService::*kChange)(const char*)>
status_t handleChange(BnPriviledgedProcService* service, const char* path, const Parcel&,
                      Parcel* reply) {
    const bool ok = (service->*kChange)(path);
    writeResult(reply, ok, errno);
    return NO_ERROR;
}

status_t handleMove(BnPriviledgedProcService* service, const char* path, const Parcel& data,
                    Parcel* reply) {
    const char* newPath = data.readCString();
    if (newPath == nullptr) return BAD_VALUE;
    const bool ok = service->move(path, newPath);
    writeResult(reply, ok, errno);
    return NO_ERROR;
}

// The names of a listing, written into the reply as they are read, behind
// the head of a success and a count filled in at the end: in the caller's
// memory, so each name is copied once.
class ReplyNames final : public BnPriviledgedProcService::NameSink {
public:
    explicit ReplyNames(Parcel* reply) : mReply(reply) {
        writeResult(reply, true, 0);
        mCountAt = reply->dataSize();
        reply->writeInt32(0);
    }
    void name(const char* bytes, size_t size) override {
        // Past the transaction limit the parcel refuses every write, and the
        // reply fails.
        if (mReply->writeByteArray(size, bytes) == NO_ERROR) ++mCount;
    }
    // False when there were more names than a count can say.
    bool finish() {
        if (mCount > size_t{std::numeric_limits<int32_t>::max()}) return false;
        mReply->replaceInt32(mCountAt, static_cast<int32_t>(mCount));
        return true;
    }

private:
    Parcel* const mReply;
    size_t mCountAt = 0;
    size_t mCount = 0;
};

status_t handleLsDir(BnPriviledgedProcService* service, const char* path, const Parcel&,
                     Parcel* reply) {
    ReplyNames names(reply);
    const bool ok = service->lsDirInto(path, &names);
    const int err = errno;
    if (!ok || !names.finish()) {
        reply->freeData();
        writeResult(reply, false, ok ? EMSGSIZE : err);
    }
    return NO_ERROR;
}

status_t handleWrite(BnPriviledgedProcService* service, const char* path, const Parcel& data,
                     Parcel* reply) {
    bool flag = false;
    std::vector<char> bytes;
    if (data.readBool(&flag) != NO_ERROR || data.readByteVector(&bytes) != NO_ERROR) {
        return BAD_VALUE;
    }
    const bool ok =
        service->writeTinyFile(path, flag, bytes.data(), static_cast<int32_t>(bytes.size()));
    writeResult(reply, ok, errno);
    return NO_ERROR;
}

// The reply of a read: the head, then the contents, written straight into
// the room the transport gives in the caller's memory when the size is
// known before reading.
class ReplySink final : public BnPriviledgedProcService::FileSink {
public:
    explicit ReplySink(Parcel* reply) : mReply(reply) {}

    uint8_t* room(size_t size) override {
        mReply->freeData();
        writeResult(mReply, true, 0);
        uint8_t* at = mReply->writeByteArrayInPlace(size);
        if (at == nullptr) mReply->freeData();
        return at;
    }
    void took(size_t size) override { mReply->shrinkByteArrayInPlace(size); }
    void take(std::vector<unsigned char>&& bytes) override {
        mReply->freeData();
        writeResult(mReply, true, 0);
        uint8_t* at = mReply->writeByteArrayInPlace(bytes.size());
        if (at != nullptr && !bytes.empty()) memcpy(at, bytes.data(), bytes.size());
    }

private:
    Parcel* const mReply;
};

status_t handleRead(BnPriviledgedProcService* service, const char* path, const Parcel&,
                    Parcel* reply) {
    ReplySink sink(reply);
    if (!service->readTinyFileInto(path, &sink)) {
        // Whatever room was given goes back unused.
        const int err = errno;
        reply->freeData();
        writeResult(reply, false, err);
    }
    return NO_ERROR;
}

using Bn = BnPriviledgedProcService;
using I = IPriviledgedProcService;

const struct {
    uint32_t code;
    Handler handle;
} kTransactions[] = {
    {Bn::EXISTS, handleQuery<&I::exists>},
    {Bn::REMOVE, handleChange<&I::remove>},
    {Bn::LS_DIR, handleLsDir},
    {Bn::IS_FILE, handleQuery<&I::isFile>},
    {Bn::IS_DIR, handleQuery<&I::isDir>},
    {Bn::MOVE, handleMove},
    {Bn::MKDIR, handleChange<&I::mkdir>},
    {Bn::WRITE_TINY_FILE, handleWrite},
    {Bn::READ_TINY_FILE, handleRead},
};

}  // namespace

bool BnPriviledgedProcService::lsDirInto(const char* path, NameSink* sink) {
    std::vector<std::vector<char>> list;
    if (!lsDir(path, &list)) return false;
    for (const auto& entry : list) sink->name(entry.data(), entry.size());
    return true;
}

bool BnPriviledgedProcService::readTinyFileInto(const char* path, FileSink* sink) {
    std::vector<unsigned char> bytes;
    if (!readTinyFile(path, &bytes)) return false;
    sink->take(std::move(bytes));
    return true;
}

status_t BnPriviledgedProcService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                              uint32_t flags) {
    for (const auto& transaction : kTransactions) {
        if (transaction.code != code) continue;
        // Every request carries the interface token, then a path.
        if (!data.enforceInterface(IPriviledgedProcService::descriptor)) return BAD_TYPE;
        const char* path = data.readCString();
        if (path == nullptr) return BAD_VALUE;
        errno = 0;
        return transaction.handle(this, path, data, reply);
    }
    return BBinder::onTransact(code, data, reply, flags);
}

}  // namespace android

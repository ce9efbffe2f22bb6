// Server side of IPriviledgedProcService in the stand-in of the closed service
// library. An implementation overrides the nine operations; onTransact()
// unmarshals each request, calls the operation, and sends its result and
// errno back to the proxy.
#pragma once

#include <binder/IInterface.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "IPriviledgedProcService.h"
#include "Sinks.h"

namespace android {

class BnPriviledgedProcService : public BnInterface<IPriviledgedProcService> {
public:
    enum {
        EXISTS = IBinder::FIRST_CALL_TRANSACTION,
        REMOVE,
        LS_DIR,
        IS_FILE,
        IS_DIR,
        MOVE,
        MKDIR,
        WRITE_TINY_FILE,
        READ_TINY_FILE,
    };

    // Where READ_TINY_FILE puts a file's contents and LS_DIR the names of
    // a listing as they are read: the stub's reply.
    using FileSink = ::tolm::FileSink;
    using NameSink = ::tolm::NameSink;

    // LS_DIR as the stub serves it: lsDir() with each name handed to
    // `sink` (on failure, with errno set, whatever it was given is dropped).
    // This default lists through lsDir(); a service that can hand the names
    // over as it reads them overrides it.
    virtual bool lsDirInto(const char* path, NameSink* sink);

    // READ_TINY_FILE as the stub serves it: readTinyFile() with its
    // contents handed to `sink` (one of room() and took(), or take(), on
    // success; nothing or room() alone on failure, with errno set). This
    // default reads through readTinyFile(); a service that can read
    // straight into the room overrides it.
    virtual bool readTinyFileInto(const char* path, FileSink* sink);

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

}  // namespace android

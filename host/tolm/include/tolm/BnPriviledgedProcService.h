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

    // Where READ_TINY_FILE puts a file's contents as they are read: the
    // stub's reply, whose array lives in the caller's memory.
    class FileSink {
    public:
        // Room for `size` bytes, asked for once the file's size is known;
        // null when the caller has none (the read then fails, EMSGSIZE).
        virtual uint8_t* room(size_t size) = 0;
        // The contents took the first `size` bytes of the room.
        virtual void took(size_t size) = 0;
        // The contents, read elsewhere: the file reported no size, or grew
        // past its room while being read (the room is then given up).
        virtual void take(std::vector<unsigned char>&& bytes) = 0;

    protected:
        ~FileSink() = default;
    };

    // Where LS_DIR puts the names of a listing as they are read: the
    // stub's reply, which takes them without a copy of its own per name.
    class NameSink {
    public:
        // One entry of `size` bytes as the reply carries it: a name and
        // the NUL after it.
        virtual void name(const char* bytes, size_t size) = 0;

    protected:
        ~NameSink() = default;
    };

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

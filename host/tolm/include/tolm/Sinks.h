// Where a listing's names and a file's contents go as they are read: the
// file layer writes into these, the stub's reply implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolm {

// Where a file's contents go as they are read: the stub's reply, whose
// array lives in the caller's memory.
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

// Where the names of a listing go as they are read: the stub's reply,
// which takes them without a copy of its own per name.
class NameSink {
public:
    // One entry of `size` bytes as the reply carries it: a name and the
    // NUL after it.
    virtual void name(const char* bytes, size_t size) = 0;

protected:
    ~NameSink() = default;
};

}  // namespace tolm

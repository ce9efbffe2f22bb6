// The floor's wire: the least a request and its answer can carry. Shared by
// floord and the floor's client only.
#pragma once

#include <cstdint>

namespace floorwire {

enum Op : uint32_t { kPing, kExists, kRead, kList, kAppend, kReplace };

// Followed in the same message by the path's bytes (no NUL). A write's
// data is in the shared mapping, from its start.
struct Request {
    uint32_t op;
    uint32_t pathSize;
    uint32_t dataSize;
};

// A read's data, or a listing's getdents64 records, are in the shared
// mapping, from its start.
struct Reply {
    int32_t err;  // 0 on success
    uint32_t answer;
    uint64_t size;
};

// Room enough for the getdents64 records of 100,000 short names.
constexpr uint64_t kMappingSize = 8u << 20;
// What a read may return: the whole of the library's transaction limit
// (1 MiB less 8 KiB), so that the floor reads every file the library can,
// whatever room the library's reply takes beside the data.
constexpr uint64_t kReadLimit = (1u << 20) - 8192;

}  // namespace floorwire

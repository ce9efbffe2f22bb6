// POSIX ACLs as the kernel stores them in system.posix_acl_access and
// system.posix_acl_default, for tests that set them without a library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>

namespace tolmtest {

// A version, then (tag, permissions, id) entries in the order of their
// tags and ids.
inline std::string aclBytes(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
    std::string bytes;
    auto put = [&bytes](const void* data, size_t size) {
        bytes.append(static_cast<const char*>(data), size);
    };
    const uint32_t version = 2;
    put(&version, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(&tag, 2);
        put(&perm, 2);
        put(&id, 4);
    }
    return bytes;
}
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = static_cast<uint32_t>(-1);

}  // namespace tolmtest

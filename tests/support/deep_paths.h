// The deepest paths and longest chains of symlinks a tree can hold, for the
// tests of how many descriptors a lookup takes.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace tolmtest {

struct DeepPaths {
    std::string deepest;  // "d/d/.../d", as long as a path beneath the root may be
    std::string chain;    // "c0": 40 symlinks, each 600 folders down and back up to the next
    std::string downAndUp;  // "t/x/.../x/../../.../": 600 folders down and back to the root
};

// Makes them beneath `root` (paths relative to it); empty names when that
// fails.
inline DeepPaths makeDeepPaths(const std::string& root) {
    DeepPaths paths;
    std::string deepest;
    while (root.size() + deepest.size() + 3 < PATH_MAX - 1) deepest += "d/";
    deepest.pop_back();
    std::string down = "t", up = "../";
    for (int i = 0; i < 600; ++i) {
        down += "/x";
        up += "../";
    }
    if (system(("cd " + root + " && mkdir -p " + deepest + " " + down).c_str()) != 0) return {};
    for (int i = 0; i < 40; ++i) {
        const std::string target = i == 39 ? down : down + "/" + up + "c" + std::to_string(i + 1);
        if (symlink(target.c_str(), (root + "/c" + std::to_string(i)).c_str()) != 0) return {};
    }
    return {deepest, "c0", down + "/" + up};
}

}  // namespace tolmtest

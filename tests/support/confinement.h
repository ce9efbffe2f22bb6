// For the suites that run under both ways RootedFs confines its paths.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RootedFs.h"

namespace tolmtest {

constexpr char kNoKernelConfinement[] = "openat2() is not available here (as under qemu-user)";

// Whether RootedFs confines `dir` with the kernel's help here.
inline bool kernelConfinementHere(const std::string& dir) {
    std::string error;
    const std::unique_ptr<tolm::RootedFs> fs = tolm::RootedFs::open(dir, &error);
    return fs != nullptr && fs->confinement() == tolm::RootedFs::Confinement::kKernel;
}

// The test name suffix of each confinement.
inline std::string confinementName(
    const ::testing::TestParamInfo<tolm::RootedFs::Confinement>& param) {
    return param.param == tolm::RootedFs::Confinement::kKernel ? "Kernel" : "Walk";
}

}  // namespace tolmtest

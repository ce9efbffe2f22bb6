// Base of the tests that call the exported methods: a scripted service is
// registered for each test, the log is cleared, and each call goes through
// a fresh checking environment.
#pragma once

#include <gtest/gtest.h>
#include <tolm/ProxyMode.h>

#include <vector>

#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "harness.h"
#include "scripted_service.h"

namespace tolmtest {

constexpr int kWrongErrno = 1234;  // preset, so a test proves who set errno

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { clearLog(); }
    void TearDown() override { android::host::setProxyMode(android::host::ProxyMode::kTidy); }

    ScriptedService& service() { return mRegistration.service(); }
    void script(const Script& s) { service().setScript(s); }
    // For the rest of the test, the proxy writes every output after a
    // failure and scribbles on the write buffer, as a closed one may.
    static void scribblingProxy() {
        android::host::setProxyMode(android::host::ProxyMode::kScribbling);
    }

    static jclass cls() { return priviledgedProcClass(); }

    static void expectClean(const CheckedEnv& checked) {
        for (const auto& v : checked.violations()) ADD_FAILURE() << v;
    }

    static std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : logLines()) out.push_back(line.message);
        return out;
    }

    static jbyteArray bytes(JNIEnv* env, const std::vector<jbyte>& values) {
        jbyteArray a = env->NewByteArray(static_cast<jsize>(values.size()));
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(values.size()), values.data());
        return a;
    }

    static std::vector<jbyte> contents(JNIEnv* env, jbyteArray a) {
        std::vector<jbyte> out(static_cast<size_t>(env->GetArrayLength(a)));
        env->GetByteArrayRegion(a, 0, static_cast<jsize>(out.size()), out.data());
        return out;
    }

private:
    ServiceRegistration mRegistration;
};

}  // namespace tolmtest

// What every service-backed native method does around its service call:
// the characters are taken before the connection is made and held through
// it, and a success leaves errno as the call's last step left it.

#include <cerrno>
#include <cstring>

#include "bridge_fixture.h"
#include "native_methods.h"

namespace tolmtest {
namespace {

class NativeMethodsTest : public BridgeTest {};

// The accessor's lines are written with the path's characters (and the
// write's elements) already held: the connection is made inside the call,
// as the first call of a process shows.
TEST_F(NativeMethodsTest, ConnectionIsMadeWhileTheCharactersAreHeld) {
    Script s;
    s.listing = {{'a', '\0'}};
    script(s);
    for (const auto& m : everyPathArgument()) {
        SCOPED_TRACE(m.name);
        clearLog();
        {
            CheckedEnv checked(attachedEnv());
            EXPECT_TRUE(m.call(checked.env(), checked.real(), javaString(checked.real(), "/p")));
            expectClean(checked);
        }
        size_t connectionLines = 0;
        for (const auto& line : logLines()) {
            if (strncmp(line.message.c_str(), "getPriviledgedProcService: ", 27) != 0) continue;
            ++connectionLines;
            EXPECT_EQ(line.held, static_cast<long>(m.held)) << line.message;
        }
        EXPECT_EQ(connectionLines, 2u) << "one connection check per call";
    }
    EXPECT_EQ(service().callCount(), everyPathArgument().size());
}

// Nothing the bridge does after its last JNI call touches errno: the value
// the runtime's last call left (kJniErrno here) is what the caller finds.
TEST_F(NativeMethodsTest, SuccessLeavesErrnoAsTheCallsLastStepLeftIt) {
    Script s;
    s.answer = true;
    s.listing = {{'a', '\0'}, {'b', '\0'}};
    s.contents = {1, 2, 3};
    script(s);
    for (const auto& m : everyPathArgument()) {
        SCOPED_TRACE(m.name);
        CheckedEnv checked(attachedEnv());
        jstring path = javaString(checked.real(), "/p");
        errno = kWrongErrno;
        EXPECT_TRUE(m.call(checked.env(), checked.real(), path));
        EXPECT_EQ(errno, kJniErrno);
        expectClean(checked);
    }
}

}  // namespace
}  // namespace tolmtest

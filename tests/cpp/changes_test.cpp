// nativeRemove, nativeMkdir, nativeMove, and the argument checks of every
// path-taking method, against a scripted service.

#include <cerrno>
#include <functional>

#include "bridge_fixture.h"

namespace tolmtest {
namespace {

using Invoke = std::function<bool(JNIEnv* env, JNIEnv* real)>;  // true when the call failed

struct ArgumentCase {
    const char* name;
    Invoke invoke;
    const char* message;
};

jstring str(JNIEnv* real, const char* text) { return javaString(real, text); }

// Every path-taking method but the three queries (which have their own
// table), with each null argument it checks.
const ArgumentCase kArgumentCases[] = {
    {"remove, null path",
     [](JNIEnv* e, JNIEnv*) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeRemove(
             e, priviledgedProcClass(), nullptr);
     },
     "nativeRemove: !j_path"},
    {"mkdir, null path",
     [](JNIEnv* e, JNIEnv*) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(
             e, priviledgedProcClass(), nullptr);
     },
     "nativeMkdir: !j_path"},
    {"move, null old path",
     [](JNIEnv* e, JNIEnv* r) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
             e, priviledgedProcClass(), nullptr, str(r, "/b"));
     },
     "nativeMove: !j_oldPath"},
    {"move, null new path",
     [](JNIEnv* e, JNIEnv* r) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
             e, priviledgedProcClass(), str(r, "/a"), nullptr);
     },
     "nativeMove: !j_newPath"},
    {"move, both null",
     [](JNIEnv* e, JNIEnv*) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
             e, priviledgedProcClass(), nullptr, nullptr);
     },
     "nativeMove: !j_oldPath"},
    {"lsDir, null path",
     [](JNIEnv* e, JNIEnv*) {
         return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeLsDir(
                    e, priviledgedProcClass(), nullptr) == nullptr;
     },
     "nativeLsDir: !j_path"},
    {"readTinyFile, null path",
     [](JNIEnv* e, JNIEnv*) {
         return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                    e, priviledgedProcClass(), nullptr) == nullptr;
     },
     "nativeReadTinyFile: !j_path"},
    {"writeTinyFile, null path",
     [](JNIEnv* e, JNIEnv* r) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
             e, priviledgedProcClass(), nullptr, JNI_TRUE, r->NewByteArray(1));
     },
     "nativeWriteTinyFile: !j_path"},
    {"writeTinyFile, null data",
     [](JNIEnv* e, JNIEnv* r) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
             e, priviledgedProcClass(), str(r, "/a"), JNI_FALSE, nullptr);
     },
     "nativeWriteTinyFile: !j_data"},
    {"writeTinyFile, both null",
     [](JNIEnv* e, JNIEnv*) {
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
             e, priviledgedProcClass(), nullptr, JNI_FALSE, nullptr);
     },
     "nativeWriteTinyFile: !j_path"},
};

class ChangesTest : public BridgeTest {};

TEST_F(ChangesTest, NullArgumentsFailWithEinvalOneMessageAndNoService) {
    for (const auto& c : kArgumentCases) {
        SCOPED_TRACE(c.name);
        clearLog();
        CheckedEnv checked(attachedEnv());
        errno = kWrongErrno;
        EXPECT_TRUE(c.invoke(checked.env(), checked.real()));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(checked.env(),
                                                                                     cls()),
                  EINVAL);
        const auto log = logLines();
        ASSERT_EQ(log.size(), 1u) << "one line, and no connection made";
        EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(log[0].message, c.message);
        EXPECT_FALSE(checked.called("GetStringUTFChars")) << "no characters taken";
        expectClean(checked);
    }
    EXPECT_EQ(service().callCount(), 0u);
}

TEST_F(ChangesTest, ResultsAndErrnoOfTheServicePassThroughUnchanged) {
    struct Case {
        const char* op;
        std::function<jboolean(JNIEnv*, JNIEnv*)> call;
    };
    const Case cases[] = {
        {"remove",
         [](JNIEnv* e, JNIEnv* r) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeRemove(
                 e, priviledgedProcClass(), str(r, "/d/a"));
         }},
        {"mkdir",
         [](JNIEnv* e, JNIEnv* r) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(
                 e, priviledgedProcClass(), str(r, "/d/a"));
         }},
        {"move",
         [](JNIEnv* e, JNIEnv* r) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
                 e, priviledgedProcClass(), str(r, "/d/a"), str(r, "/d/b"));
         }},
    };
    for (const auto& c : cases) {
        for (const int err : {0, ENOTEMPTY, EEXIST, EXDEV}) {
            SCOPED_TRACE(std::string(c.op) + " errno " + std::to_string(err));
            Script s;
            s.result = err == 0;
            s.err = err;
            script(s);
            clearLog();
            CheckedEnv checked(attachedEnv());
            errno = kWrongErrno;
            EXPECT_EQ(c.call(checked.env(), checked.real()), err == 0 ? JNI_TRUE : JNI_FALSE);
            if (err != 0) {
                EXPECT_EQ(errno, err);
            }
            const Call last = service().calls().back();
            EXPECT_EQ(last.op, c.op);
            EXPECT_EQ(last.path, "/d/a");
            if (std::string(c.op) == "move") {
                EXPECT_EQ(last.newPath, "/d/b");
            }
            for (const auto& line : logLines())
                EXPECT_NE(line.priority, ANDROID_LOG_ERROR) << line.message;
            expectClean(checked);  // includes: new path released before old
        }
    }
}

TEST_F(ChangesTest, MoveGivesBackTheOldPathWhenTheNewOneCannotBeTaken) {
    CheckedEnv checked(attachedEnv());
    JNIEnv* real = checked.real();
    jstring oldPath = str(real, "/a");
    jstring newPath = str(real, "/b");
    checked.failCall("GetStringUTFChars", 2);
    errno = kWrongErrno;
    EXPECT_FALSE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(checked.env(), cls(),
                                                                              oldPath, newPath));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(checked.calls(), (std::vector<std::string>{"GetStringUTFChars", "GetStringUTFChars",
                                                         "ReleaseStringUTFChars"}));
    EXPECT_TRUE(real->ExceptionCheck());
    real->ExceptionClear();
    expectClean(checked);
    EXPECT_EQ(service().callCount(), 0u);
}

TEST_F(ChangesTest, PathsReachTheServiceAsStandardUtf8) {
    // U+1F600 arrives from HotSpot as a surrogate pair (6 bytes); the file
    // system holds it as 4-byte UTF-8. Lone surrogates are left alone.
    struct Case {
        std::u16string java;
        std::string service;
    };
    const Case cases[] = {
        {u"/d/caf\u00e9", "/d/caf\xC3\xA9"},
        {u"/d/\U0001F600.txt", "/d/\xF0\x9F\x98\x80.txt"},
        {u"/\U0001F600\U0010FFFF", "/\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {u"/lone\xD83D", "/lone\xED\xA0\xBD"},
        {u"/low\xDE00 first\xDE00\xD83D", "/low\xED\xB8\x80 first\xED\xB8\x80\xED\xA0\xBD"},
        {std::u16string(u"/nul\0in", 7), "/nul\xC0\x80in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        CheckedEnv checked(attachedEnv());
        EXPECT_TRUE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
            checked.env(), cls(), javaString16(checked.real(), c.java),
            javaString16(checked.real(), c.java)));
        const Call last = service().calls().back();
        EXPECT_EQ(last.path, c.service);
        EXPECT_EQ(last.newPath, c.service);
        expectClean(checked);
    }
}

}  // namespace
}  // namespace tolmtest

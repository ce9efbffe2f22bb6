// nativeRemove, nativeMkdir, nativeMove, and the argument checks of every
// path-taking method, against a scripted service.

#include <cerrno>
#include <functional>

#include "bridge_fixture.h"
#include "native_methods.h"

namespace tolmtest {
namespace {

using Invoke = std::function<bool(JNIEnv* env, JNIEnv* real)>;  // true when the call failed

// One row of the null-argument table. `invoke` gets the checking environment first and the plain
// one second, so a row can build its valid arguments without those calls being recorded, and
// `message` is the whole log line, compared for equality.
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
         // The other path is a valid string, so the failure can only come from the null one.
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
         // Only one line may be logged, so with both null this row fixes the order of the checks:
         // the old path is looked at first.
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
             e, priviledgedProcClass(), nullptr, nullptr);
     },
     "nativeMove: !j_oldPath"},
    {"lsDir, null path",
     [](JNIEnv* e, JNIEnv*) {
         // This method and nativeReadTinyFile return objects, so a null result is their failure;
         // the others return a jboolean.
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
         // The path is valid here, which makes the data the only reason to refuse.
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
             e, priviledgedProcClass(), str(r, "/a"), JNI_FALSE, nullptr);
     },
     "nativeWriteTinyFile: !j_data"},
    {"writeTinyFile, both null",
     [](JNIEnv* e, JNIEnv*) {
         // As with move, the first parameter wins: the path is reported and the null data is not
         // mentioned.
         return !Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
             e, priviledgedProcClass(), nullptr, JNI_FALSE, nullptr);
     },
     "nativeWriteTinyFile: !j_path"},
};

class ChangesTest : public BridgeTest {};

TEST_F(ChangesTest, NullArgumentsFailWithEinvalOneMessageAndNoService) {
    for (const auto& c : kArgumentCases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each row so that the count of one below belongs to this row
        // alone.
        clearLog();
        CheckedEnv checked(attachedEnv());
        // Every row ends with EINVAL, so without a different value planted here a call that never
        // set errno would pass on what the row before it left.
        errno = kWrongErrno;
        EXPECT_TRUE(c.invoke(checked.env(), checked.real()));
        EXPECT_EQ(errno, EINVAL);
        // The code must also be readable through the getter that Java calls, on the same thread
        // and right after the failure.
        EXPECT_EQ(Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(checked.env(),
                                                                                     cls()),
                  EINVAL);
        const auto log = logLines();
        // An assertion that stops the test, because log[0] is read next and an empty log has no
        // such element.
        ASSERT_EQ(log.size(), 1u) << "one line, and no connection made";
        EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
        EXPECT_EQ(log[0].message, c.message);
        // All null checks must come before the first acquisition. For move("/a", null) this means
        // that "/a" is never taken, so there is nothing to give back on the way out.
        EXPECT_FALSE(checked.called("GetStringUTFChars")) << "no characters taken";
        expectClean(checked);
    }
    // The loop never resets the service's count, so this single check covers every row.
    EXPECT_EQ(service().callCount(), 0u);
}

// Runs three operations against four scripted outcomes, twelve calls in all. An err of 0 scripts
// success; any other value scripts a false result with that errno, which the caller must see in
// place of the planted one.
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
            // After a success errno is not looked at; only the result counts there.
            if (err != 0) {
                EXPECT_EQ(errno, err);
            }
            // The list of calls grows over the whole test, so the entry of this round is the last
            // one.
            const Call last = service().calls().back();
            EXPECT_EQ(last.op, c.op);
            EXPECT_EQ(last.path, "/d/a");
            // The operation is wrapped in a std::string so that the text is compared and not two
            // pointers.
            if (std::string(c.op) == "move") {
                EXPECT_EQ(last.newPath, "/d/b");
            }
            // A refusal by the service is an ordinary answer, not a fault of the bridge, so it
            // must leave no error line, unlike the null arguments above.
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
    // Counted per function name: the first acquisition, for the old path, succeeds and the second,
    // for the new path, returns null with an exception pending.
    checked.failCall("GetStringUTFChars", 2);
    errno = kWrongErrno;
    EXPECT_FALSE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(checked.env(), cls(),
                                                                              oldPath, newPath));
    EXPECT_EQ(errno, ENOMEM);
    // The exact sequence matters. Without the release the old path's characters would leak, and a
    // second release would give back characters that were never obtained. The strings made through
    // `real` do not show up here.
    EXPECT_EQ(checked.calls(), (std::vector<std::string>{"GetStringUTFChars", "GetStringUTFChars",
                                                         "ReleaseStringUTFChars"}));
    // The exception has to be left pending for the Java caller to receive. It is cleared here only
    // so that it does not outlive the test.
    EXPECT_TRUE(real->ExceptionCheck());
    real->ExceptionClear();
    expectClean(checked);
    EXPECT_EQ(service().callCount(), 0u);
}

TEST_F(ChangesTest, PathsReachTheServiceAsTheBytesTheyStandFor) {
    // HotSpot gives a supplementary character as a surrogate pair (6 bytes);
    // the file system holds it as 4-byte UTF-8. U+DC80 to U+DCFF stand for
    // the bytes 0x80 to 0xFF, as a listing gives them.
    struct Case {
        std::u16string java;
        std::string service;
    };
    // An escape is a lone unit, and its byte is the unit minus 0xDC00: U+DCE9 gives 0xE9. The same
    // unit after a high surrogate is half of a pair instead, so D83D DCE9 is U+1F4E9 and becomes
    // F0 9F 93 A9. Pairs must therefore be recognised before escapes. The bytes that escapes yield
    // need not be valid UTF-8, as ED A0 80 shows.
    const Case cases[] = {
        {u"/d/caf\u00e9", "/d/caf\xC3\xA9"},
        {u"/d/\U0001F600.txt", "/d/\xF0\x9F\x98\x80.txt"},
        {u"/\U0001F600\U0010FFFF", "/\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {u"/latin\xDCE9", "/latin\xE9"},
        {u"/a\xDCE2\xDC82", "/a\xE2\x82"},
        {u"/s\xDCED\xDCA0\xDC80", "/s\xED\xA0\x80"},
        {u"/\xDC80\xDCFF", "/\x80\xFF"},
        {u"/pair \xD800\xDC80", "/pair \xF0\x90\x82\x80"},
        {u"/high then escape \xD83D\xDCE9", "/high then escape \xF0\x9F\x93\xA9"},
        {u"/\xDCC3\xDCA9", "/\xC3\xA9"},  // escapes that spell UTF-8: the same file as U+00E9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        CheckedEnv checked(attachedEnv());
        // Move takes two paths, so passing the same text twice checks the conversion of both
        // arguments in one call.
        EXPECT_TRUE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
            checked.env(), cls(), javaString16(checked.real(), c.java),
            javaString16(checked.real(), c.java)));
        const Call last = service().calls().back();
        EXPECT_EQ(last.path, c.service);
        EXPECT_EQ(last.newPath, c.service);
        expectClean(checked);
    }
    // Two different paths, each needing converting, short and long.
    const std::u16string escapes(300, u'\xDCE9');
    // Each U+DCE9 takes three bytes in modified UTF-8 but stands for one, so 900 bytes of
    // characters shrink to these 300.
    const std::string bytes(300, '\xE9');
    // The paths differ within each pair because equal ones, as in the loop above, could not show a
    // conversion that mixes the two up or reuses one buffer for both.
    const struct {
        std::u16string javaOld, javaNew;
        std::string old, now;
    } moves[] = {
        {u"/old\xDCE8", u"/new\U0001F600", "/old\xE8", "/new\xF0\x9F\x98\x80"},
        {u"/o\xDCE8" + escapes, u"/n\xDCE7" + escapes, "/o\xE8" + bytes, "/n\xE7" + bytes},
    };
    for (const auto& m : moves) {
        // The size tells the rows apart: 5 bytes for the short old path and 303 for the long one.
        SCOPED_TRACE(m.old.size());
        CheckedEnv checked(attachedEnv());
        EXPECT_TRUE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
            checked.env(), cls(), javaString16(checked.real(), m.javaOld),
            javaString16(checked.real(), m.javaNew)));
        const Call last = service().calls().back();
        EXPECT_EQ(last.path, m.old);
        EXPECT_EQ(last.newPath, m.now);
        expectClean(checked);
    }
}

// A path holding U+0000 or a lone surrogate that stands for no byte names no
// file: every method refuses it with EINVAL before reaching the service.
TEST_F(ChangesTest, PathsThatCannotNameAFileFailWithEinvalAndReachNoService) {
    // The first two entries pass a length, since a string built from the bare literal would end at
    // the U+0000 and lose what is being tested. DC7F and DD00 lie just outside the escape range of
    // DC80 to DCFF, one on each side, and the last entry shows that a valid escape does not excuse
    // a lone surrogate after it.
    const std::u16string refused[] = {
        std::u16string(u"/nul\0in", 7),
        std::u16string(u"/\0", 2),
        u"/lone high\xD83D",
        u"/lone high\xD83D then text",
        u"/lone low\xDE00",
        u"/reversed\xDE00\xD83D",
        u"/below the escapes\xDC7F",
        u"/above the escapes\xDD00",
        u"/\xDCE9 escape, then lone \xDBFF",
    };
    for (const auto& m : everyPathArgument()) {
        for (const auto& path : refused) {
            // The subtraction gives the index of the path in `refused`. It works only because
            // `path` is a reference into that array; a copy would have an unrelated address.
            SCOPED_TRACE(std::string(m.name) + ", path of " + std::to_string(path.size()) +
                         " units at " + std::to_string(&path - refused));
            clearLog();
            CheckedEnv checked(attachedEnv());
            errno = kWrongErrno;
            EXPECT_FALSE(m.call(checked.env(), checked.real(), javaString16(checked.real(), path)));
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(
                          checked.env(), cls()),
                      EINVAL);
            // Where a method also takes an array, the path has to be refused before the array's
            // elements are acquired.
            EXPECT_FALSE(checked.called("GetByteArrayElements")) << "no data taken";
            expectClean(checked);  // every character taken was given back
        }
    }
    EXPECT_EQ(service().callCount(), 0u) << "nothing reached the service";
}

}  // namespace
}  // namespace tolmtest

// nativeLsDir, nativeReadTinyFile, nativeWriteTinyFile against a scripted
// service: empty results, order, large listings, names that are not UTF-8,
// the write buffer, and the JVM running out of memory.

#include <binder/HostBinder.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "bridge_fixture.h"

// Every allocation of the process through operator new, the library's
// included, counted while it lives: the definitions here take the place
// of the C++ library's.
std::atomic<long> gLiveAllocations{0};

// A request for zero bytes asks malloc for one, because malloc(0) may return null and that would
// be taken here for exhausted memory. The counter goes up after the null check, so a request that
// throws is not counted.
void* operator new(size_t size) {
    void* p = malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    ++gLiveAllocations;
    return p;
}
// The array forms, and the sized deletes below, forward to the plain pair, so a block is counted
// once however it was requested and released.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    // Deleting null is legal and has no counted allocation behind it, so it has to return before
    // the counter is lowered.
    if (p == nullptr) return;
    --gLiveAllocations;
    free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace tolmtest {
namespace {

// The path string is made through the real environment while the call itself gets the wrapped one,
// so the recorded JNI calls are the library's. Checks on the first or last recorded call depend on
// this.
jobjectArray lsDir(JNIEnv* env, JNIEnv* real, const char* path) {
    return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeLsDir(
        env, priviledgedProcClass(), javaString(real, path));
}

// Names are collected as UTF-16 units, not UTF-8, so that the unpaired surrogates standing for
// escaped bytes can be compared exactly.
std::vector<std::u16string> names(JNIEnv* real, jobjectArray array) {
    std::vector<std::u16string> out;
    for (jsize i = 0; i < real->GetArrayLength(array); ++i) {
        auto s = static_cast<jstring>(real->GetObjectArrayElement(array, i));
        out.push_back(units(real, s));
        // Without this, reading back a listing of 5000 names would hold 5000 local references at
        // once.
        real->DeleteLocalRef(s);
    }
    return out;
}

// No NUL is added here, which is how the unterminated and the zero-length entries are built;
// terminated() appends exactly one.
std::vector<char> entry(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<char> terminated(const std::string& name) {
    std::vector<char> e(name.begin(), name.end());
    e.push_back('\0');
    return e;
}

class ListingTest : public BridgeTest {};

TEST_F(ListingTest, EmptyDirectoryAndEmptyFileGiveEmptyArraysNotNull) {
    script(Script{});
    CheckedEnv checked(attachedEnv());
    JNIEnv* real = checked.real();
    jobjectArray listing = lsDir(checked.env(), real, "/empty");
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(real->GetArrayLength(listing), 0);
    auto bytes = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
        checked.env(), cls(), javaString(real, "/empty.txt"));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(real->GetArrayLength(bytes), 0);
    EXPECT_EQ(checked.calls().front(), "GetStringUTFChars");
    // Two native calls ran on this environment, yet one class lookup is expected: an object array
    // needs its element class even at length 0, a byte array needs none.
    EXPECT_EQ(std::count(checked.calls().begin(), checked.calls().end(), "FindClass"), 1);
    expectClean(checked);
}

// Names that stand as they are and names that need converting alike: the
// device's runtime holds 512 local references, and aborts past them.
TEST_F(ListingTest, NamesKeepTheServicesOrderAndFiveThousandFitInOneCall) {
    const struct {
        const char* kind;
        const char* prefix;
        std::u16string decoded;
    } kinds[] = {
        {"ASCII", "name-", u"name-"},
        {"UTF-8 as it stands", "caf\xC3\xA9-", u"caf\u00e9-"},
        {"Latin-1, escaped", "caf\xE9-", u"caf\xDCE9-"},
        {"four-byte, as a pair", "\xF0\x9F\x98\x80-", u"\xD83D\xDE00-"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        Script s;
        // Counting down makes the expected order differ from a sorted one: the service gives 4999,
        // 4998 and so on to 0, while a listing sorted as text would start with 0.
        for (int i = 4999; i >= 0; --i) {
            s.listing.push_back(terminated(kind.prefix + std::to_string(i)));
        }
        script(s);
        CheckedEnv checked(attachedEnv());
        jobjectArray listing = lsDir(checked.env(), checked.real(), "/big");
        ASSERT_NE(listing, nullptr);
        const auto got = names(checked.real(), listing);
        ASSERT_EQ(got.size(), 5000u);
        EXPECT_EQ(got.front(), kind.decoded + u"4999");
        EXPECT_EQ(got[1], kind.decoded + u"4998");
        EXPECT_EQ(got.back(), kind.decoded + u"0");
        // The bound is a constant although 5000 names were listed, so the references made for a
        // name have to be dropped before the next names are handled, not at the end of the call.
        EXPECT_LE(checked.peakLocalRefs(), 4u);
        expectClean(checked);  // fails above 512 live local references
    }
}

// What each name lists as, code unit for code unit: UTF-8 decoded, every
// byte of an ill-formed part escaped as U+DC00 + byte.
TEST_F(ListingTest, EveryNameBecomesValidModifiedUtf8WithTheExpectedCharacters) {
    struct Case {
        const char* name;
        std::vector<char> entry;
        std::u16string expected;
    };
    // Worked values: byte E9 alone becomes DC00 + E9 = DCE9. U+1F600 less 10000 is F600, whose
    // upper ten bits give D83D and lower ten DE00. U+10080 gives D800 DC80, where DC80 equals the
    // escape of byte 80 and is told apart by the high surrogate before it. ED B3 A9 would decode
    // to DCE9, the same as a raw E9, so its three bytes are escaped one by one and the two names
    // stay distinct.
    const Case cases[] = {
        {"ASCII", terminated("plain.txt"), u"plain.txt"},
        {"accented", terminated("caf\xC3\xA9"), u"caf\u00e9"},
        {"CJK", terminated("\xE6\x96\x87\xE4\xBB\xB6"), u"\u6587\u4ef6"},
        {"emoji", terminated("x\xF0\x9F\x98\x80yz"), u"x\xD83D\xDE00yz"},
        {"highest character", terminated("\xF4\x8F\xBF\xBF"), u"\xDBFF\xDFFF"},
        {"pair whose low half looks like an escape", terminated("\xF0\x90\x82\x80"),
         u"\xD800\xDC80"},
        {"Latin-1 byte", terminated("latin\xE9"), u"latin\xDCE9"},
        {"lone continuation",
         terminated("a\x80"
                    "b"),
         u"a\xDC80"
         u"b"},
        {"truncated sequence", terminated("a\xE2\x82"), u"a\xDCE2\xDC82"},
        {"truncated then ASCII", terminated("\xF0\x9F\x98z"), u"\xDCF0\xDC9F\xDC98z"},
        {"overlong NUL",
         terminated("a\xC0\x80"
                    "b"),
         u"a\xDCC0\xDC80"
         u"b"},
        {"encoded surrogate", terminated("s\xED\xA0\x80"), u"s\xDCED\xDCA0\xDC80"},
        {"escape of an escape", terminated("\xED\xB3\xA9"), u"\xDCED\xDCB3\xDCA9"},
        {"above U+10FFFF", terminated("\xF4\x90\x80\x80"), u"\xDCF4\xDC90\xDC80\xDC80"},
        {"invalid lead bytes", terminated("z\xFF\xFE"), u"z\xDCFF\xDCFE"},
        {"valid after invalid", terminated("\xE9\xC3\xA9"), u"\xDCE9\u00e9"},
        {"empty entry", entry(""), u""},
        {"only a terminator", entry(std::string(1, '\0')), u""},
        {"unterminated", entry("abc"), u"abc"},
        {"unterminated mid-sequence", entry("ab\xE6\x96"), u"ab\xDCE6\xDC96"},
        {"bytes after the terminator", entry(std::string("ab\0cd", 5)), u"ab"},
    };
    Script s;
    // All the cases travel in one listing, so an ill-formed entry must neither end the listing nor
    // shift its neighbours: result i is compared with case i.
    for (const auto& c : cases) s.listing.push_back(c.entry);
    script(s);
    CheckedEnv checked(attachedEnv());
    jobjectArray listing = lsDir(checked.env(), checked.real(), "/names");
    ASSERT_NE(listing, nullptr);
    const auto got = names(checked.real(), listing);
    // Fatal on purpose, since the loop below uses the indexes of the result to read the case
    // table.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].name;
    expectClean(checked);  // every NewStringUTF input was valid modified UTF-8
}

// Whatever the proxy left in the outputs of the failed call.
// Empty names and empty files are handed on through a substitute that is
// made once: calls that keep coming keep no memory.
TEST_F(ListingTest, CallsLeaveNothingAllocatedBehind) {
    Script s;
    // Two empty entries here and one empty file read make three uses of the substitute in each
    // round.
    s.listing = {entry(""), terminated("a"), entry("")};
    script(s);
    // The checked environment lives for one round, so its own records are freed before the counter
    // is read. The fatal assertions need a function returning void, and a failing one leaves the
    // lambda, not the test.
    const auto calls = [](int n) {
        for (int i = 0; i < n; ++i) {
            CheckedEnv checked(attachedEnv());
            ASSERT_NE(lsDir(checked.env(), checked.real(), "/d"), nullptr);
            ASSERT_NE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                          checked.env(), cls(), javaString(checked.real(), "/empty")),
                      nullptr);
            expectClean(checked);
        }
    };
    calls(10);  // the connection, its buffers, the substitute
    clearLog();  // the lines the test keeps are no allocation of the library's
    // Read after the warm-up, so that what is allocated once is already included. A single block
    // kept per round would add 300 over the measured calls, well above the 100 tolerated below.
    const long before = gLiveAllocations;
    calls(300);
    clearLog();
    // 900 had each empty entry and each read kept one; a few may be in
    // flight on the transport's threads.
    EXPECT_LT(gLiveAllocations - before, 100) << "allocations kept by 300 listings and reads";
}

TEST_F(ListingTest, FailureOfTheServiceGivesNullWithItsErrno) {
    Script s;
    s.result = false;
    s.err = ENOTDIR;
    script(s);
    scribblingProxy();
    for (const bool listing : {true, false}) {
        CheckedEnv checked(attachedEnv());
        // A known wrong value is planted first, so the check on errno passes only if the call
        // itself set it.
        errno = kWrongErrno;
        // The cast gives both branches a common type, as jobjectArray and jbyteArray are unrelated
        // except through jobject.
        jobject got = listing
                          ? static_cast<jobject>(lsDir(checked.env(), checked.real(), "/f"))
                          : Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                                checked.env(), cls(), javaString(checked.real(), "/f"));
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(errno, ENOTDIR);
        // The failure has to be settled before any result array is prepared.
        EXPECT_FALSE(checked.called("FindClass") || checked.called("NewByteArray"));
        expectClean(checked);
    }
}

TEST_F(ListingTest, ListingOverTheTransactionLimitFailsWithEmsgsize) {
    Script s;
    const size_t limit = android::host::maxTransactionSize();
    // Each step counts 150 bytes but adds a name of 190 characters and its NUL, 191 bytes, so the
    // names alone exceed the limit whatever its value.
    for (size_t bytes = 0; bytes <= limit; bytes += 150)
        s.listing.push_back(terminated(std::string(190, 'n')));
    script(s);
    CheckedEnv checked(attachedEnv());
    errno = kWrongErrno;
    EXPECT_EQ(lsDir(checked.env(), checked.real(), "/huge"), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    expectClean(checked);
}

TEST_F(ListingTest, FileContentsArriveByteForByte) {
    Script s;
    // The cast keeps the low eight bits, so every byte value occurs four times. That includes 0,
    // which must not end the contents, and values from 0x80 up, which are negative as jbyte.
    for (int i = 0; i < 256 * 4; ++i) s.contents.push_back(static_cast<unsigned char>(i));
    script(s);
    CheckedEnv checked(attachedEnv());
    auto got = Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
        checked.env(), cls(), javaString(checked.real(), "/bin"));
    ASSERT_NE(got, nullptr);
    const auto data = contents(checked.real(), got);
    ASSERT_EQ(data.size(), s.contents.size());
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(data[i]), s.contents[i]) << i;
    expectClean(checked);
}

// The proxy scribbles on the buffer it is handed, as a closed one may; a
// failed write leaves the array as untouched as one that succeeded.
TEST_F(ListingTest, WriteHandsOverDataAndFlagAndLeavesTheArrayUntouched) {
    scribblingProxy();
    for (const bool result : {true, false}) {
        Script s;
        s.result = result;
        s.err = ENOSPC;
        script(s);
        // The 7 stands for a true value other than JNI_TRUE: it must reach the service as true,
        // which a comparison with JNI_TRUE would turn into false.
        for (const jboolean flag : {jboolean{JNI_TRUE}, jboolean{JNI_FALSE}, jboolean{7}}) {
            for (const size_t size : {size_t{0}, size_t{5}}) {
                SCOPED_TRACE(std::string(result ? "written" : "failed") + ", flag " +
                             std::to_string(flag) + ", " + std::to_string(size) + " bytes");
                CheckedEnv checked(attachedEnv());
                checked.scribbleBeforeRelease();
                std::vector<jbyte> original(size);
                // Values start at 1, so a zeroed buffer cannot pass for the original data.
                for (size_t i = 0; i < size; ++i) original[i] = static_cast<jbyte>(i + 1);
                jbyteArray data = bytes(checked.real(), original);
                checked.keepUnchanged(data);
                errno = kWrongErrno;
                EXPECT_EQ(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
                              checked.env(), cls(), javaString(checked.real(), "/w"), flag, data),
                          result);
                if (!result) {
                    EXPECT_EQ(errno, ENOSPC);
                }
                EXPECT_EQ(contents(checked.real(), data), original) << "j_data was changed";
                // Exactly one release, also for an empty array. The elements may be a copy, and
                // JNI_ABORT frees it without writing it back, whereas mode 0 would carry changes
                // made to the buffer into the Java array.
                EXPECT_EQ(checked.byteReleaseModes(), std::vector<jint>{JNI_ABORT});
                const Call last = service().calls().back();
                EXPECT_EQ(last.flag, flag != JNI_FALSE);
                EXPECT_EQ(last.data, std::vector<char>(original.begin(), original.end()));
                expectClean(checked);  // elements released before the path
            }
        }
    }
}

TEST_F(ListingTest, JvmOutOfMemoryEndsTheCallWithNoFurtherCallsButReleases) {
    Script s;
    s.listing = {terminated("a"), terminated("b"), terminated("c")};
    s.contents = {1, 2, 3};
    script(s);
    struct Case {
        const char* fail;
        // Which call of that name fails, counted from 1. NewStringUTF fails at its second call, so
        // "a" has been converted, "b" fails and "c" must not be tried.
        int nth;
        bool listing;
    };
    const Case cases[] = {
        {"FindClass", 1, true},     {"NewObjectArray", 1, true},    {"NewStringUTF", 2, true},
        {"NewByteArray", 1, false}, {"GetStringUTFChars", 1, true}, {"GetStringUTFChars", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        CheckedEnv checked(attachedEnv());
        checked.failCall(c.fail, c.nth);
        errno = kWrongErrno;
        jobject got = c.listing
                          ? static_cast<jobject>(lsDir(checked.env(), checked.real(), "/d"))
                          : Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                                checked.env(), cls(), javaString(checked.real(), "/d"));
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_TRUE(checked.real()->ExceptionCheck()) << "the OutOfMemoryError is left for Java";
        expectClean(checked);  // includes: nothing but releases after the failure
        // A pending exception belongs to the thread, and most JNI functions may not be called
        // while one is pending, so it is cleared before the next round creates its strings.
        checked.real()->ExceptionClear();
    }

    CheckedEnv checked(attachedEnv());
    // The service has already answered the rounds above, so the count is compared with this
    // reading and not with zero.
    const size_t before = service().callCount();
    checked.failCall("GetByteArrayElements");
    EXPECT_FALSE(Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
        checked.env(), cls(), javaString(checked.real(), "/w"), JNI_FALSE,
        checked.real()->NewByteArray(3)));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(service().callCount(), before) << "nothing written";
    // The path was obtained before the array elements, so it still has to be given back when
    // fetching the elements fails.
    EXPECT_EQ(checked.calls().back(), "ReleaseStringUTFChars");
    checked.real()->ExceptionClear();
    expectClean(checked);
}

}  // namespace
}  // namespace tolmtest

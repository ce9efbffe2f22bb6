// The two conversions of names and paths on their own, for what no runtime
// here gives: the characters of Android's runtime, which writes a
// supplementary character as one 4-byte sequence where HotSpot (whose form
// the JVM tests use) writes a surrogate pair.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "modified_utf8.h"

namespace {

const char* toBytes(const std::string& chars, std::string* scratch) {
    return tolm::pathToNameBytes(chars.c_str(), scratch);
}

TEST(NamesTest, BothRuntimesFormsOfAPathGiveTheSameBytes) {
    struct Case {
        const char* name;
        std::string hotspot;
        std::string device;
        std::string bytes;
    };
    const Case cases[] = {
        {"emoji", "/\xED\xA0\xBD\xED\xB8\x80.txt", "/\xF0\x9F\x98\x80.txt",
         "/\xF0\x9F\x98\x80.txt"},
        {"highest character", "/\xED\xAF\xBF\xED\xBF\xBF", "/\xF4\x8F\xBF\xBF",
         "/\xF4\x8F\xBF\xBF"},
        {"pair, then escape", "/\xED\xA0\xBD\xED\xB8\x80\xED\xB3\xA9",
         "/\xF0\x9F\x98\x80\xED\xB3\xA9", "/\xF0\x9F\x98\x80\xE9"},
        {"escape, then pair", "/\xED\xB3\xA9\xED\xA0\xBD\xED\xB8\x80",
         "/\xED\xB3\xA9\xF0\x9F\x98\x80", "/\xE9\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a, b;
        const char* fromHotspot = toBytes(c.hotspot, &a);
        const char* fromDevice = toBytes(c.device, &b);
        ASSERT_NE(fromHotspot, nullptr);
        ASSERT_NE(fromDevice, nullptr);
        EXPECT_EQ(std::string(fromHotspot), c.bytes);
        EXPECT_EQ(std::string(fromDevice), c.bytes);
    }
}

TEST(NamesTest, WhatNoRuntimeGivesOrNamesNoFileIsRefusedInEitherForm) {
    const std::string refused[] = {
        "/nul\xC0\x80",             // U+0000
        "/lone high \xED\xA0\xBD",  // either form
        "/high before 4-byte \xED\xA0\xBD\xF0\x9F\x98\x80",
        "/lone low \xED\xB8\x80",
        "/below the escapes \xED\xB1\xBF",  // U+DC7F
        "/stray \x80",
        "/latin \xE9 raw",
        "/overlong \xC1\xBF",
        "/overlong \xE0\x80\xAF",
        "/above U+10FFFF \xF4\x90\x80\x80",
        "/invalid lead \xF8\x88\x80\x80\x80",
        "/truncated \xF0\x9F\x98",
    };
    for (const auto& chars : refused) {
        std::string scratch;
        EXPECT_EQ(toBytes(chars, &scratch), nullptr) << chars;
    }
}

TEST(NamesTest, WellFormedPathsArePassedOnAsTheyStand) {
    for (const std::string chars :
         {"/plain", "/caf\xC3\xA9", "/\xE6\x96\x87", "/\xF0\x9F\x98\x80"}) {
        std::string scratch;
        EXPECT_EQ(toBytes(chars, &scratch), chars.c_str()) << chars;
    }
}

TEST(NamesTest, ListedNamesAreModifiedUtf8WithinTheirEntry) {
    struct Case {
        const char* name;
        std::string entry;  // the bytes the service gave, NUL included if any
        std::string text;
        bool asItStands;  // the entry itself, not a copy
    };
    const Case cases[] = {
        {"ascii", std::string("plain.txt\0", 10), "plain.txt", true},
        {"ascii up to DEL", std::string("a\x01\x7F\0", 4), "a\x01\x7F", true},
        {"ascii, bytes past the NUL", std::string("ab\0\xFF\xFF", 5), "ab", true},
        {"ascii, no NUL in the entry", "abc", "abc", false},
        {"ascii, then a byte above 0x7F", std::string("abc\xFF\0", 5), "abc\xED\xB3\xBF", false},
        {"ascii, then 0x80", std::string("abc\x80\0", 5), "abc\xED\xB2\x80", false},
        {"ascii, then two-byte", std::string("caf\xC3\xA9\0", 6), "caf\xC3\xA9", true},
        {"ascii, then four-byte", std::string("x\xF0\x9F\x98\x80\0", 6),
         "x\xED\xA0\xBD\xED\xB8\x80", false},
        {"empty", std::string("\0", 1), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy on the heap of exactly the entry's size, so that a read past
        // it shows under the sanitizers.
        std::unique_ptr<char[]> entry(new char[c.entry.size()]);
        std::memcpy(entry.get(), c.entry.data(), c.entry.size());
        std::string scratch;
        const char* text = tolm::nameToModifiedUtf8(entry.get(), c.entry.size(), &scratch);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(text == entry.get(), c.asItStands);
    }
}

}  // namespace

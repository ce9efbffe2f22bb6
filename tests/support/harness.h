// What every C++ test binary shares: one JVM, created with -Xcheck:jni on
// first use; a private registry directory for the stand-in binder, made
// before the first test; and the log lines the library writes.
#pragma once

#include <android/log.h>
#include <jni.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checked_env.h"

namespace tolmtest {

// The JNIEnv of the calling thread, attaching the thread when needed.
JNIEnv* attachedEnv();

// A thread that attaches to the JVM, runs `body` with a checking
// environment of its own, and detaches once that environment is gone.
std::thread javaThread(std::function<void(CheckedEnv&)> body);

// The PriviledgedProc class, loaded (and its library loaded) by the JVM.
jclass priviledgedProcClass();

// A Java string from UTF-8 text, a local reference of the current frame.
jstring javaString(JNIEnv* env, const std::string& text);
// A Java string of exactly these UTF-16 code units.
jstring javaString16(JNIEnv* env, const std::u16string& units);
std::u16string units(JNIEnv* env, jstring s);

// Makes a new private directory under the test's temporary directory.
std::string makeTempDir(const std::string& stem);

// What the log function leaves in errno after every line of the library's,
// as another liblog may: the library must not rely on logging keeping it.
constexpr int kLogErrno = 3456;

struct LogLine {
    int priority;
    std::string tag;
    std::string message;
    long tid;
    // How many string characters and array elements the writing thread's
    // CheckedEnv held when the line was written; -1 without one.
    long held;
};

// Every line logged under the library's tag since the last clearLog().
std::vector<LogLine> logLines();
// The messages of logLines() written by the calling thread.
std::vector<std::string> logMessagesOfThisThread();
void clearLog();

// True when this is the only test the process has run, so the library's
// process-wide connection is still in its first state. ctest runs every
// test in a process of its own.
bool firstTestOfProcess();

// This test program run again for the one test `name` ("Suite.Test"),
// under the emulator the tests run under when they do.
std::vector<std::string> commandForTest(const std::string& name);

// For a test that needs a process of its own: true when it has one (it is
// the first test of its process). Otherwise runs this one test again in a
// child process with a registry of its own, fails with the child's output
// when it fails there, and returns false: the caller then skips its body,
// saying so.
bool inProcessOfItsOwn();

}  // namespace tolmtest

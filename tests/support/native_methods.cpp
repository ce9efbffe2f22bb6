/*
 * Builds the table that lets a test drive the native methods through one call shape, whatever
 * their own signatures and results. Each entry calls its method with the checked environment,
 * while the other arguments are made through the real one, so that only the method's own JNI use
 * passes through the checks. Boolean, array and string results are all reduced to one success
 * flag.
 */
#include "native_methods.h"

#include <gtest/gtest.h>

#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "harness.h"

namespace tolmtest {

namespace {

using Query = jboolean (*)(JNIEnv*, jclass, jstring, jbooleanArray);

// Shared by the three methods that answer through a boolean array. The returned flag says whether
// the call succeeded, not what it answered; the answer itself is looked at only after a failure.
bool query(Query method, JNIEnv* env, JNIEnv* real, jstring path) {
    jbooleanArray rst = real->NewBooleanArray(1);
    // Starts as true so that a failing method which leaves the element untouched is told apart
    // from one that clears it.
    const jboolean yes = JNI_TRUE;
    real->SetBooleanArrayRegion(rst, 0, 1, &yes);
    const bool ok = method(env, priviledgedProcClass(), path, rst) == JNI_TRUE;
    jboolean after = JNI_TRUE;
    real->GetBooleanArrayRegion(rst, 0, 1, &after);
    if (!ok) {
        EXPECT_EQ(after, JNI_FALSE) << "rst[0] after a failure";
    }
    return ok;
}

}  // namespace

const std::vector<PathArgument>& everyPathArgument() {
    // Built on the first call and kept for the process, so references to its entries stay valid.
    // The number in each entry counts what is held at once: 1 for a lone path, 2 where a second
    // path or the data array is held with it.
    static const std::vector<PathArgument> sAll = {
        {"exists", "exists", 1,
         [](JNIEnv* e, JNIEnv* r, jstring p) {
             return query(&Java_com_quelta_corbalinex_common_PriviledgedProc_nativeExists, e, r, p);
         }},
        {"isFile", "isFile", 1,
         [](JNIEnv* e, JNIEnv* r, jstring p) {
             return query(&Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsFile, e, r, p);
         }},
        {"isDir", "isDir", 1,
         [](JNIEnv* e, JNIEnv* r, jstring p) {
             return query(&Java_com_quelta_corbalinex_common_PriviledgedProc_nativeIsDir, e, r, p);
         }},
        {"remove", "remove", 1,
         [](JNIEnv* e, JNIEnv*, jstring p) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeRemove(
                        e, priviledgedProcClass(), p) == JNI_TRUE;
         }},
        {"mkdir", "mkdir", 1,
         [](JNIEnv* e, JNIEnv*, jstring p) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMkdir(
                        e, priviledgedProcClass(), p) == JNI_TRUE;
         }},
        {"move, old path", "move", 2,
         [](JNIEnv* e, JNIEnv* r, jstring p) {
             // The tested path goes in first and the fixed one second; the next entry swaps them,
             // so each position meets the bad or unusual path on its own.
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
                        e, priviledgedProcClass(), p, javaString(r, "/other")) == JNI_TRUE;
         }},
        {"move, new path", "move", 2,
         [](JNIEnv* e, JNIEnv* r, jstring p) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeMove(
                        e, priviledgedProcClass(), javaString(r, "/other"), p) == JNI_TRUE;
         }},
        {"lsDir", "lsDir", 1,
         [](JNIEnv* e, JNIEnv*, jstring p) {
             // Success here is a non-null result, so an empty listing counts as success too.
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeLsDir(
                        e, priviledgedProcClass(), p) != nullptr;
         }},
        {"readTinyFile", "readTinyFile", 1,
         [](JNIEnv* e, JNIEnv*, jstring p) {
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(
                        e, priviledgedProcClass(), p) != nullptr;
         }},
        {"writeTinyFile", "writeTinyFile", 2,
         [](JNIEnv* e, JNIEnv* r, jstring p) {
             // The flag is fixed to false, and the one-byte array gives the method an element to
             // hold besides the path.
             return Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(
                        e, priviledgedProcClass(), p, JNI_FALSE, r->NewByteArray(1)) == JNI_TRUE;
         }},
    };
    return sAll;
}

}  // namespace tolmtest

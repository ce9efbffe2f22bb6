// nativeLsDir, nativeReadTinyFile, nativeWriteTinyFile: data between Java
// arrays and the service's containers.
//
// When the JVM cannot allocate (a null result from NewObjectArray,
// NewStringUTF, NewByteArray, GetByteArrayElements or GetStringUTFChars) the
// method gives back what it holds and returns null or false with ENOMEM,
// leaving the JVM's OutOfMemoryError pending for Java.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "PriviledgedProcService.h"
#include "addr.h"
#include "bridge.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "export.h"
#include "modified_utf8.h"

using android::IPriviledgedProcService;

namespace {

// Java arrays are indexed by a 32-bit jsize.
constexpr size_t kMaxJavaArray = INT32_MAX;

}  // namespace

// The names the service lists for a directory, in the service's order, each
// as the service gave it (which names, "." and ".." among them, is the
// service's choice). Bytes that are not UTF-8 come back as the escapes of
// modified_utf8.h, so each name, joined to the directory, names its file
// again. Null with errno on failure: EINVAL for a null path or one that
// cannot name a file, ENOMEM when the JVM runs out of memory, otherwise the
// service's reason.
extern "C" TOLM_EXPORT jobjectArray JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeLsDir(JNIEnv* env, jclass, jstring j_path) {
    if (j_path == nullptr) {
        tolm::failArgument("nativeLsDir: !j_path");
        return nullptr;
    }
    std::vector<std::vector<char>> listing;
    if (!tolm::callWithPath(env, j_path,
                            [&listing](IPriviledgedProcService& service, const char* path) {
                                return service.lsDir(path, &listing);
                            })) {
        return nullptr;
    }
    if (listing.size() > kMaxJavaArray) {
        tolm::failWith(EOVERFLOW);
        return nullptr;
    }

    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) {
        tolm::failWith(ENOMEM);
        return nullptr;
    }
    jobjectArray names =
        env->NewObjectArray(static_cast<jsize>(listing.size()), stringClass, nullptr);
    env->DeleteLocalRef(stringClass);
    if (names == nullptr) {
        tolm::failWith(ENOMEM);
        return nullptr;
    }
    std::string scratch;
    for (size_t i = 0; i < listing.size(); ++i) {
        std::vector<char>& entry = listing[i];
        const char* text = tolm::nameToModifiedUtf8(tolm::addr(entry), entry.size(), &scratch);
        jstring name = env->NewStringUTF(text);
        if (name == nullptr) {
            env->DeleteLocalRef(names);
            tolm::failWith(ENOMEM);
            return nullptr;
        }
        env->SetObjectArrayElement(names, static_cast<jsize>(i), name);
        // One live reference per name would overflow the runtime's table
        // (512 on Android 6) for a large directory.
        env->DeleteLocalRef(name);
    }
    return names;
}

// The whole contents of a small file. Null with errno on failure, as
// nativeLsDir.
extern "C" TOLM_EXPORT jbyteArray JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeReadTinyFile(JNIEnv* env, jclass,
                                                                     jstring j_path) {
    if (j_path == nullptr) {
        tolm::failArgument("nativeReadTinyFile: !j_path");
        return nullptr;
    }
    std::vector<unsigned char> contents;
    if (!tolm::callWithPath(env, j_path,
                            [&contents](IPriviledgedProcService& service, const char* path) {
                                return service.readTinyFile(path, &contents);
                            })) {
        return nullptr;
    }
    if (contents.size() > kMaxJavaArray) {
        tolm::failWith(EFBIG);
        return nullptr;
    }

    const auto size = static_cast<jsize>(contents.size());
    jbyteArray bytes = env->NewByteArray(size);
    if (bytes == nullptr) {
        tolm::failWith(ENOMEM);
        return nullptr;
    }
    env->SetByteArrayRegion(bytes, 0, size, reinterpret_cast<const jbyte*>(tolm::addr(contents)));
    return bytes;
}

// Hands `data` and the flag to the service's writeTinyFile (which decides
// what the flag selects); `data` itself is never changed. False with errno
// on failure: EINVAL for a null path or data or a path that cannot name a
// file, ENOMEM when the JVM runs out of memory, otherwise the service's
// reason.
extern "C" TOLM_EXPORT jboolean JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_nativeWriteTinyFile(JNIEnv* env, jclass,
                                                                      jstring j_path,
                                                                      jboolean j_flag,
                                                                      jbyteArray j_data) {
    if (j_path == nullptr) {
        tolm::failArgument("nativeWriteTinyFile: !j_path");
        return JNI_FALSE;
    }
    if (j_data == nullptr) {
        tolm::failArgument("nativeWriteTinyFile: !j_data");
        return JNI_FALSE;
    }
    const bool flag = j_flag != JNI_FALSE;
    const bool ok = tolm::withPath(env, j_path, [env, j_data, flag](const char* path, int* err) {
        jbyte* elements = env->GetByteArrayElements(j_data, nullptr);
        if (elements == nullptr) {
            *err = ENOMEM;
            return false;
        }
        const jsize size = env->GetArrayLength(j_data);
        const bool written = tolm::callService(
            [=](IPriviledgedProcService& service) {
                return service.writeTinyFile(path, flag, reinterpret_cast<char*>(elements), size);
            },
            err);
        // Whatever the proxy did to the buffer is dropped.
        env->ReleaseByteArrayElements(j_data, elements, JNI_ABORT);
        return written;
    });
    return ok ? JNI_TRUE : JNI_FALSE;
}

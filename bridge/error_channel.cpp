// The error channel of PriviledgedProc and the reboot-clear pair.
//
// A failed call leaves its error number in errno, as native callers expect,
// and also in a slot of the calling thread's own: the runtime may change
// errno between two native calls (its waits do), so getLastErrorCode reads
// the slot whenever this thread has failed before.

#include <android/log.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "com_quelta_corbalinex_common_PriviledgedProc.h"
#include "export.h"

namespace {

thread_local bool tHasFailed = false;
thread_local int tLastError = 0;

// The C locale's texts: plain ASCII, whatever locale the process has set.
locale_t cLocale() {
    static const locale_t sLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return sLocale;
}

// The text of either strerror_r the C library declares: the POSIX one
// returns 0 after filling the buffer, the GNU one returns the text (which
// may or may not be in the buffer). Null when the POSIX one failed.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerrorText(const char* result, const char*) { return result; }

}  // namespace

namespace tolm {

// The messages are fixed texts with no conversions, passed as the format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void failArgument(const char* message) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, message);
    failWith(EINVAL);
}
#pragma GCC diagnostic pop

void failWith(int err) {
    tLastError = err;
    tHasFailed = true;
    errno = err;
}

}  // namespace tolm

// The error number of this thread's last failed call of PriviledgedProc;
// before any failure on this thread, errno as it is on entry.
extern "C" TOLM_EXPORT jint JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_getLastErrorCode(JNIEnv*, jclass) {
    const int atEntry = errno;
    return tHasFailed ? tLastError : atEntry;
}

// The system's text for any error number, as strerror gives it in the C
// locale ("Unknown error N" for a number that names no error); should the C
// locale be out of reach, as strerror_r gives it in the process's locale.
// Null only when the JVM cannot allocate the string (OutOfMemoryError
// pending).
extern "C" TOLM_EXPORT jstring JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_getErrorMessage(JNIEnv* env, jclass,
                                                                  jint errnum) {
    const int saved = errno;
    char text[128];
    const locale_t c = cLocale();
    if (c != static_cast<locale_t>(0)) {
        // Copied at once: the text of an unknown number may live in a buffer
        // that the next call on this thread reuses.
        snprintf(text, sizeof text, "%s", strerror_l(errnum, c));
    } else {
        char buffer[sizeof text];
        const char* found = strerrorText(strerror_r(errnum, buffer, sizeof buffer), buffer);
        if (found != nullptr) {
            snprintf(text, sizeof text, "%s", found);
        } else {
            snprintf(text, sizeof text, "Unknown error %d", static_cast<int>(errnum));
        }
    }
    // Only ASCII reaches the JVM, so the string is valid modified UTF-8.
    for (char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) *p = '?';
    }
    errno = saved;
    return env->NewStringUTF(text);
}

// Saving is not supported: the value is ignored.
extern "C" TOLM_EXPORT void JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_saveRebootClearValue(JNIEnv*, jclass, jint) {}

// Always -1: no value is ever saved.
extern "C" TOLM_EXPORT jint JNICALL
Java_com_quelta_corbalinex_common_PriviledgedProc_getRebootClearValue(JNIEnv*, jclass) {
    return -1;
}

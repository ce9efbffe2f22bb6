// The floor's client, as JNI methods of com.quelta.corbalinex.bench.Floor:
// the least a call of PriviledgedProc can do under the design, sharing
// nothing with the library, its transport or tolmd.
//
// Per call: the process-wide lock held over a ping round trip and the two
// INFO lines the design logs through liblog; then one request round trip
// on the calling thread's connection, the service's answer in the mapping
// that connection shares with it; then the JNI calls the interface needs:
//   - a read copies the data once into the std::vector the interface hands
//     out, then NewByteArray and SetByteArrayRegion;
//   - a listing builds the interface's std::vector<std::vector<char>>, one
//     entry per name with its NUL, then NewStringUTF and
//     SetObjectArrayElement per name (and DeleteLocalRef, without which a
//     large directory overflows the runtime's table of local references);
//   - a query has no data;
//   - a write takes the array's elements (the interface takes a char*) and
//     copies them once into the mapping, as binder copies a transaction once.
// Each calling thread has a connection and mapping of its own, as each
// binder transaction has its own thread in the service and its own room in
// the caller's buffer; a connection outlives its thread for the next one.

#include <android/log.h>
#include <jni.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "wire.h"

namespace {

constexpr const char* kTag = "libtolm_jni";

std::string gSocket;
std::mutex gLock;

struct Connection {
    int sock = -1;
    unsigned char* map = nullptr;

    ~Connection() {
        if (map != nullptr) munmap(map, floorwire::kMappingSize);
        if (sock >= 0) close(sock);
    }

    bool open() {
        if (sock >= 0) return true;
        const int memfd = memfd_create("floor", MFD_CLOEXEC);
        if (memfd < 0 || ftruncate(memfd, floorwire::kMappingSize) != 0) return false;
        void* m = mmap(nullptr, floorwire::kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", gSocket.c_str());
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
        const bool ok = m != MAP_FAILED && s >= 0 &&
                        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                        sendmsg(s, &msg, MSG_NOSIGNAL) == 1;
        close(memfd);
        if (!ok) {
            if (m != MAP_FAILED) munmap(m, floorwire::kMappingSize);
            if (s >= 0) close(s);
            return false;
        }
        sock = s;
        map = static_cast<unsigned char*>(m);
        return true;
    }

    // One round trip; false with errno when the service is not reached.
    bool call(uint32_t op, const char* path, uint32_t dataSize, floorwire::Reply* rep) {
        const floorwire::Request req{op, static_cast<uint32_t>(std::strlen(path)), dataSize};
        iovec iov[2] = {{const_cast<floorwire::Request*>(&req), sizeof req},
                        {const_cast<char*>(path), req.pathSize}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        if (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0) return false;
        if (recv(sock, rep, sizeof *rep, MSG_WAITALL) != sizeof *rep) return false;
        if (rep->err != 0) {
            errno = rep->err;
            return false;
        }
        return true;
    }
};

// Connections not kept by a thread. A thread takes one (or opens one when
// none is free) at its first call and keeps it until it ends, so a process
// has as many as it has threads that call, each set up once however its
// threads come and go.
std::mutex gIdleLock;
std::vector<Connection*> gIdle;

Connection* takeConnection() {
    {
        std::lock_guard<std::mutex> lock(gIdleLock);
        if (!gIdle.empty()) {
            Connection* c = gIdle.back();
            gIdle.pop_back();
            return c;
        }
    }
    auto* c = new Connection;
    if (c->open()) return c;
    delete c;
    return nullptr;
}

void giveBack(Connection* c) {
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lock(gIdleLock);
    gIdle.push_back(c);
}

// The accessor's share: the lock over the liveness ping and its two lines.
bool pingLocked(Connection* c) {
    std::lock_guard<std::mutex> lock(gLock);
    __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: sService != NULL. ");
    floorwire::Reply rep{};
    if (!c->call(floorwire::kPing, "", 0, &rep)) return false;
    __android_log_print(ANDROID_LOG_INFO, kTag, "getPriviledgedProcService: binder alive. ");
    return true;
}

// The connection a thread keeps between its calls, given back to the idle
// ones when the thread ends.
struct Kept {
    Connection* c = nullptr;
    ~Kept() { giveBack(c); }
};
thread_local Kept tKept;

// This thread's connection, which has just answered the ping, or null.
Connection* service() {
    if (tKept.c == nullptr) tKept.c = takeConnection();
    Connection* c = tKept.c;
    if (c != nullptr && !pingLocked(c)) {
        delete c;
        tKept.c = nullptr;
        return nullptr;
    }
    return c;
}

// One request on the path of `j_path`, on this thread's connection (*used).
bool request(JNIEnv* env, jstring j_path, uint32_t op, uint32_t dataSize, floorwire::Reply* rep,
             Connection** used) {
    *used = nullptr;
    if (j_path == nullptr) return false;
    const char* path = env->GetStringUTFChars(j_path, nullptr);
    if (path == nullptr) return false;
    Connection* c = service();
    const bool ok = c != nullptr && c->call(op, path, dataSize, rep);
    env->ReleaseStringUTFChars(j_path, path);
    *used = c;
    return ok;
}

jclass gString;

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_quelta_corbalinex_bench_Floor_connect(JNIEnv* env, jclass,
                                                                                jstring j_socket) {
    const char* s = env->GetStringUTFChars(j_socket, nullptr);
    gSocket = s;
    env->ReleaseStringUTFChars(j_socket, s);
    jclass local = env->FindClass("java/lang/String");
    gString = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_quelta_corbalinex_bench_Floor_exists(
    JNIEnv* env, jclass, jstring j_path, jbooleanArray j_rst) {
    if (j_rst == nullptr || env->GetArrayLength(j_rst) < 1) return JNI_FALSE;
    floorwire::Reply rep{};
    Connection* c = nullptr;
    if (!request(env, j_path, floorwire::kExists, 0, &rep, &c)) return JNI_FALSE;
    const jboolean value = rep.answer != 0 ? JNI_TRUE : JNI_FALSE;
    env->SetBooleanArrayRegion(j_rst, 0, 1, &value);
    return JNI_TRUE;
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_quelta_corbalinex_bench_Floor_readTinyFile(
    JNIEnv* env, jclass, jstring j_path) {
    floorwire::Reply rep{};
    Connection* c = nullptr;
    if (!request(env, j_path, floorwire::kRead, 0, &rep, &c)) return nullptr;
    const std::vector<unsigned char> contents(c->map, c->map + rep.size);
    const auto size = static_cast<jsize>(contents.size());
    jbyteArray bytes = env->NewByteArray(size);
    if (bytes == nullptr) return nullptr;
    env->SetByteArrayRegion(bytes, 0, size, reinterpret_cast<const jbyte*>(contents.data()));
    return bytes;
}

extern "C" JNIEXPORT jobjectArray JNICALL Java_com_quelta_corbalinex_bench_Floor_lsDir(JNIEnv* env,
                                                                                      jclass,
                                                                                      jstring j_path) {
    floorwire::Reply rep{};
    Connection* c = nullptr;
    if (!request(env, j_path, floorwire::kList, 0, &rep, &c)) return nullptr;
    // The records counted first, so that the listing is allocated once.
    size_t count = 0;
    for (uint64_t at = 0; at < rep.size;) {
        uint16_t reclen;
        std::memcpy(&reclen, c->map + at + 16, sizeof reclen);
        at += reclen;
        ++count;
    }
    std::vector<std::vector<char>> listing;
    listing.reserve(count);
    for (uint64_t at = 0; at < rep.size;) {
        const unsigned char* record = c->map + at;
        uint16_t reclen;
        std::memcpy(&reclen, record + 16, sizeof reclen);
        const char* name = reinterpret_cast<const char*>(record + 19);
        at += reclen;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        listing.emplace_back(name, name + std::strlen(name) + 1);
    }
    jobjectArray names = env->NewObjectArray(static_cast<jsize>(listing.size()), gString, nullptr);
    if (names == nullptr) return nullptr;
    for (size_t i = 0; i < listing.size(); ++i) {
        jstring name = env->NewStringUTF(listing[i].data());
        if (name == nullptr) return nullptr;
        env->SetObjectArrayElement(names, static_cast<jsize>(i), name);
        env->DeleteLocalRef(name);
    }
    return names;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_quelta_corbalinex_bench_Floor_writeTinyFile(
    JNIEnv* env, jclass, jstring j_path, jboolean j_append, jbyteArray j_data) {
    if (j_path == nullptr || j_data == nullptr) return JNI_FALSE;
    const char* path = env->GetStringUTFChars(j_path, nullptr);
    if (path == nullptr) return JNI_FALSE;
    jbyte* elements = env->GetByteArrayElements(j_data, nullptr);
    const jsize size = env->GetArrayLength(j_data);
    Connection* c = elements != nullptr ? service() : nullptr;
    floorwire::Reply rep{};
    bool ok = false;
    if (c != nullptr && static_cast<uint64_t>(size) <= floorwire::kReadLimit) {
        std::memcpy(c->map, elements, static_cast<size_t>(size));
        ok = c->call(j_append ? floorwire::kAppend : floorwire::kReplace, path,
                     static_cast<uint32_t>(size), &rep);
    }
    if (elements != nullptr) env->ReleaseByteArrayElements(j_data, elements, JNI_ABORT);
    env->ReleaseStringUTFChars(j_path, path);
    return ok ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jint JNICALL Java_com_quelta_corbalinex_bench_Floor_pageOffset(JNIEnv* env,
                                                                                  jclass,
                                                                                  jbyteArray a) {
    void* p = env->GetPrimitiveArrayCritical(a, nullptr);
    if (p == nullptr) return -1;
    const auto offset = static_cast<jint>(reinterpret_cast<uintptr_t>(p) % 4096);
    env->ReleasePrimitiveArrayCritical(a, p, JNI_ABORT);
    return offset;
}

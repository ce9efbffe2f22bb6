// A client that privilege_test runs as another user. One command per run;
// it prints one line per answer on stdout, and the library's log goes to
// stderr.
//
//   privilege_client read PATH          the file's bytes, through the service
//   privilege_client ls PATH            one name per line, through the service
//   privilege_client write PATH TEXT    "ok", through the service
//   privilege_client direct PATH        opens PATH itself: "ok" or "errno N"
//   privilege_client every PATH         each operation on PATH: "NAME ok" or
//                                       "NAME errno N"
//   privilege_client lookup-write PATH TEXT
//       looks the service up twice without waiting; "not registered", or
//       writes as `write` does
//
// A failed call prints "errno N". Calls other than lookup-write go through
// the library's accessor, which waits for the service to be registered.

#include <binder/IServiceManager.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IPriviledgedProcService.h"
#include "PriviledgedProcService.h"
#include "service_operations.h"

namespace {

using android::IPriviledgedProcService;
using android::sp;

int fail() {
    printf("errno %d\n", errno);
    return 0;
}

int write(const sp<IPriviledgedProcService>& service, const char* path, std::string text) {
    if (!service->writeTinyFile(path, false, &text[0], static_cast<int32_t>(text.size()))) {
        return fail();
    }
    printf("ok\n");
    return 0;
}

int every(const sp<IPriviledgedProcService>& service, const std::string& path) {
    const tolmtest::ServiceOperations operations(*service, path);
    for (const auto& call : operations.all()) {
        errno = 0;
        if (call.second()) {
            printf("%s ok\n", call.first);
        } else {
            printf("%s errno %d\n", call.first, errno);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "direct" && argc == 3) {
        const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail();
        close(fd);
        printf("ok\n");
        return 0;
    }
    if (command == "lookup-write" && argc == 4) {
        sp<android::IBinder> binder;
        for (int i = 0; i < 2 && binder == nullptr; ++i) {
            binder = android::defaultServiceManager()->checkService(android::String16("zerv.tolm"));
        }
        if (binder == nullptr) {
            printf("not registered\n");
            return 0;
        }
        return write(IPriviledgedProcService::asInterface(binder), argv[2], argv[3]);
    }
    const sp<IPriviledgedProcService> service = getPriviledgedProcService();
    if (command == "read" && argc == 3) {
        std::vector<unsigned char> data;
        if (!service->readTinyFile(argv[2], &data)) return fail();
        fwrite(data.data(), 1, data.size(), stdout);
        return 0;
    }
    if (command == "ls" && argc == 3) {
        std::vector<std::vector<char>> list;
        if (!service->lsDir(argv[2], &list)) return fail();
        for (const auto& entry : list) printf("%s\n", entry.data());
        return 0;
    }
    if (command == "write" && argc == 4) return write(service, argv[2], argv[3]);
    if (command == "every" && argc == 3) return every(service, argv[2]);
    fprintf(stderr, "privilege_client: bad arguments\n");
    return 2;
}

#include "Admission.h"

#include <android/log.h>
#include <binder/Binder.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "Limits.h"
#include "PeerFds.h"
#include "Server.h"
#include "UidShares.h"
#include "Wire.h"

namespace android {
namespace server {

namespace {

using android::base::unique_fd;
using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "hostbinder";
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;

// Descriptors open in this process, counted once when serving starts.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
        --n;  // the directory's own
    }
    return n;
}

// Whether `open` descriptors leave fewer than the calls' share free below
// the limit. The limit is read each time: it can be changed from outside
// (prlimit).
bool tooFewFree(size_t open) {
    rlimit fds{};
    if (getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur == RLIM_INFINITY) return false;
    // A limit set very low keeps a quarter of itself.
    const size_t keep = std::min<rlim_t>(limits::kDescriptorsForCalls, fds.rlim_cur / 4);
    return open + keep > fds.rlim_cur;
}

}  // namespace

void Acceptor::start() { mBaseFds = openDescriptors(); }

void Acceptor::addListener(const std::shared_ptr<Registration>& reg) {
    Mutex::Autolock lock(mLock);
    mListeners[reg->id] = reg;
    epoll_event ev{};
    ev.events = mPaused ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLONESHOT);
    ev.data.u64 = reg->id | kListener;
    epoll_ctl(mHost.connections().epoll(), EPOLL_CTL_ADD, reg->listenFd.get(), &ev);
    mHost.connections().listenerAdded();
}

void Acceptor::removeListener(const std::shared_ptr<Registration>& reg) {
    Mutex::Autolock lock(mLock);
    if (mListeners.erase(reg->id) != 0) {
        epoll_ctl(mHost.connections().epoll(), EPOLL_CTL_DEL, reg->listenFd.get(), nullptr);
        mHost.connections().listenerRemoved();
    }
}

void Acceptor::armListenersLocked() {
    for (auto& l : mListeners) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = l.first | kListener;
        epoll_ctl(mHost.connections().epoll(), EPOLL_CTL_MOD, l.second->listenFd.get(), &ev);
    }
}

void Acceptor::pause() {
    // Out of descriptors with nothing idle to drop: stop asking for new
    // connections for a moment rather than spinning on a listener that
    // stays readable. Peers wait in the listen backlog meanwhile.
    Mutex::Autolock lock(mLock);
    mPaused = true;
    mResumeAt = Clock::now() + kAcceptBackoff;
}

void Acceptor::resumeNow() {
    Mutex::Autolock lock(mLock);
    if (!mPaused) return;
    mPaused = false;
    armListenersLocked();
}

void Acceptor::resumeIfDue() {
    if (!mPaused.load(std::memory_order_relaxed)) return;
    Mutex::Autolock lock(mLock);
    if (!mPaused || Clock::now() < mResumeAt) return;
    mPaused = false;
    armListenersLocked();
}

void Acceptor::acceptSome(uint64_t id) {
    std::shared_ptr<Registration> reg;
    {
        Mutex::Autolock lock(mLock);
        auto it = mListeners.find(id);
        if (it == mListeners.end()) return;
        reg = it->second;
    }
    bool crowded = false;
    int why = 0;
    for (int i = 0; i < kAcceptBatch; ++i) {
        unique_fd fd(accept4(reg->listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.ok()) {
            if (admit(reg, std::move(fd)) != Admitted::kServedCrowded) continue;
            // The connections already in must take their turn (a SETUP
            // read makes one idle) before more come in.
            crowded = true;
            break;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Short of descriptors: the oldest idle or silent connection
            // goes first.
            why = errno;
            if (dropOldestIdle(nullptr, true)) continue;
            crowded = true;
        }
        break;
    }
    if (reg->stopped) return;
    if (crowded) {
        const bool newly = !mPaused;
        pause();
        if (newly && why != 0) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "cannot accept: %s; pausing",
                                strerror(why));
        }
        return;
    }
    Mutex::Autolock lock(mLock);
    if (mPaused || mListeners.count(reg->id) == 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = reg->id | kListener;
    epoll_ctl(mHost.connections().epoll(), EPOLL_CTL_MOD, reg->listenFd.get(), &ev);
}

bool Acceptor::dropOldestIdle(const uid_t* uid, bool orSilent) {
    // One with bytes waiting is not idle: it has sent frees or a call, or
    // its SETUP. Those found so are handed back and the next one tried.
    std::set<uint64_t> busy;
    for (int tries = 0; tries < 8; ++tries) {
        ConnectionPtr oldest;
        bool oldestIdle = false;
        mHost.connections().forEach([&](const ConnectionPtr& c) {
            if (uid != nullptr && c->share->uid() != *uid) return;
            if (c->holder() != Holder::kEpoll || busy.count(c->id) != 0) return;
            const bool idle = c->idle.load();
            if (!idle && !(orSilent && c->silent.load())) return;
            if (!oldest || (idle && !oldestIdle) ||
                (idle == oldestIdle && c->lastUsed.load() < oldest->lastUsed.load())) {
                oldest = c;
                oldestIdle = idle;
            }
        });
        if (!oldest) return false;
        if (!oldest->move(Holder::kEpoll, Holder::kServing)) continue;  // taken meanwhile
        int queued = 0;
        if (ioctl(oldest->fd(), FIONREAD, &queued) == 0 && queued == 0) {
            mHost.drop(oldest);
            return true;
        }
        busy.insert(oldest->id);
        mHost.handBackUnread(oldest);
    }
    return false;
}

Admitted Acceptor::admit(const std::shared_ptr<Registration>& reg, unique_fd fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return Admitted::kGone;
    const std::shared_ptr<UidShare> share = mHost.shares().of(peer.uid);
    // Closed drained, whatever the peer has sent already.
    const auto closed = [&](Admitted why) {
        peerfd::closeConnection(std::move(fd), share);
        return why;
    };
    // A uid whose passed descriptors wait to be closed in numbers gets no
    // new connection until they are.
    if (share->closesFull()) return closed(Admitted::kTurnedAway);
    // Past its cap, a uid's oldest idle connection makes way; with none
    // idle, the new one is closed unanswered.
    if (share->connections() >= share->caps().connections && !dropOldestIdle(&peer.uid, false)) {
        return closed(Admitted::kTurnedAway);
    }
    // Short of descriptors for the calls' own work (counting those that wait
    // to be closed): the oldest idle connection of anyone makes way, or else
    // the oldest that has not sent its SETUP. With neither (all busy) this
    // one is kept: it waited its turn in the backlog. The next ones wait
    // there a while longer.
    const bool crowded =
        tooFewFree(mBaseFds + mHost.connections().size() + peerfd::queued() + 1);
    const bool madeWay = !crowded || dropOldestIdle(nullptr, true);
    // As on the device, a peer that the service does not serve still reaches
    // it: pings are answered, and every transaction fails with
    // PERMISSION_DENIED without reaching the service object. Its requests
    // are read past, never stored, and it may pass no descriptor. Its
    // socket holds a few pages of replies at most (notices alone).
    const bool admitted = reg->binder->onConnect(peer.uid, peer.pid);
    if (admitted) {
        wire::sizeBuffers(fd.get());
    } else {
        const int small = static_cast<int>(limits::kNoticeSendBuffer);
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    if (!wire::sendHello(fd.get(), mHost.threads(), reg->instanceId)) {
        return closed(Admitted::kGone);
    }
    if (!share->addConnection()) return closed(Admitted::kTurnedAway);
    auto c = std::make_shared<Connection>(mHost.newId(), std::move(fd), reg, share, admitted);
    c->peerPid = peer.pid;
    c->deadline.admitted(mHost.now());
    c->lastUsed = static_cast<uint64_t>(mHost.now());
    if (reg->stopped || !mHost.connections().add(c)) {
        share->removeConnection();
        peerfd::drain(c->fd(), share);
        return Admitted::kGone;
    }
    return madeWay ? Admitted::kServed : Admitted::kServedCrowded;
}

}  // namespace server
}  // namespace android

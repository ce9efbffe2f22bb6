// The serving side's bounds on their own: a uid's share (connections,
// threads, staged bytes), a connection's deadlines, and the frame reader's
// charging, over a real socket pair.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Connection.h"
#include "Limits.h"
#include "UidShares.h"
#include "Wire.h"

namespace {

using android::base::unique_fd;
using android::server::Connection;
using android::server::Deadline;
using android::server::Nanos;
using android::server::Progress;
using android::server::ShareCaps;
using android::server::UidShare;
using Stage = UidShare::Stage;
namespace wire = android::wire;
namespace limits = android::limits;

constexpr Nanos kSecond = 1000 * 1000 * 1000;
// The limits are chrono durations; turned into plain nanosecond counts, they can be added directly
// to the times the tests pass in.
constexpr Nanos kSetup = std::chrono::nanoseconds(limits::kSetupTimeout).count();
constexpr Nanos kFrame = std::chrono::nanoseconds(limits::kFrameTimeout).count();
constexpr Nanos kStall = std::chrono::nanoseconds(limits::kStall).count();

// Three connections, two threads, the given number of staged bytes and four queued closes: small
// enough for a test to reach a cap in a few calls.
ShareCaps caps(size_t bytes) { return {3, 2, bytes, 4}; }

TEST(UidShareTest, ConnectionsStopAtTheCapAndComeBackAsTheyGo) {
    UidShare share(1000, caps(100));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(share.addConnection()) << "connection " << i;
    EXPECT_FALSE(share.addConnection()) << "one past the cap";
    // The refused fourth call must leave the count alone, or the single removal below would not
    // make room.
    EXPECT_EQ(share.connections(), 3u);
    share.removeConnection();
    EXPECT_TRUE(share.addConnection());
}

// Waking hands over no thread: giveThread() lowers the count and names the waiter to wake, which
// must then call takeThread() again itself.
TEST(UidShareTest, ThreadsPastTheCapWaitInTheOrderTheyCameAndAreWokenOneByOne) {
    UidShare share(1000, caps(100));
    EXPECT_TRUE(share.takeThread(1));
    EXPECT_TRUE(share.takeThread(2));
    // This call gives no id, so it cannot join the line; the first waiter to be woken is still 3.
    EXPECT_FALSE(share.tryTakeThread()) << "one past the cap";
    EXPECT_FALSE(share.takeThread(3));
    EXPECT_FALSE(share.takeThread(4));
    EXPECT_FALSE(share.takeThread(5));
    share.forget(4);  // a waiter that goes is never woken
    EXPECT_EQ(share.giveThread(), 3u);
    EXPECT_EQ(share.threadsBusy(), 1u);
    EXPECT_TRUE(share.takeThread(3)) << "the woken one takes the thread given back";
    // With 4 forgotten, 5 is next. It leaves the line on being woken, though it never takes its
    // thread, so the count goes from 2 to 1 here and to 0 at the last give.
    EXPECT_EQ(share.giveThread(), 5u);
    EXPECT_EQ(share.nextThreadWaiter(), 0u);
    EXPECT_EQ(share.giveThread(), 0u);
    EXPECT_EQ(share.threadsBusy(), 0u);
}

TEST(UidShareTest, StagedBytesAreReservedWholeUpToTheCapExactly) {
    UidShare share(1000, caps(100));
    EXPECT_EQ(share.reserve(60, 1), Stage::kTaken);
    EXPECT_EQ(share.reserve(40, 2), Stage::kTaken) << "exactly the cap fits";
    EXPECT_EQ(share.staged(), 100u);
    // Id 0 marks a caller that cannot wait: where another id would be queued, it is refused at
    // once.
    EXPECT_EQ(share.reserve(1, 0), Stage::kRefused) << "a reply that does not fit fails";
    EXPECT_EQ(share.reserve(1, 3), Stage::kWaits) << "a request waits";
    // 101 bytes could not fit even in an empty share of 100, so waiting would never end; it is
    // refused despite having an id.
    EXPECT_EQ(share.reserve(101, 4), Stage::kRefused) << "larger than the whole share";
    EXPECT_EQ(share.staged(), 100u) << "nothing counted for what waits or was refused";
}

TEST(UidShareTest, BytesGivenBackGoToTheWaitersInOrderNoneOvertaking) {
    UidShare share(1000, caps(100));
    ASSERT_EQ(share.reserve(90, 1), Stage::kTaken);
    ASSERT_EQ(share.reserve(50, 2), Stage::kWaits);
    // Would fit, but 2 came first.
    EXPECT_EQ(share.reserve(10, 3), Stage::kWaits);
    // Ten bytes are free (90 of 100 taken), yet a caller that cannot wait is refused too, since 2
    // and 3 are ahead of it.
    EXPECT_EQ(share.reserve(10, 0), Stage::kRefused);
    EXPECT_FALSE(share.granted(2));
    // The release empties the share, then serves the line in one go: 50 for 2 and 10 for 3. It
    // returns the ids whose owners now have to be woken.
    EXPECT_EQ(share.release(90), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(share.granted(2));
    EXPECT_EQ(share.staged(), 60u) << "what was handed on counts at once";
    // Collecting tells the waiter how much it was handed and clears the grant. It does not change
    // staged(): those bytes stay counted until the release(60) below.
    EXPECT_EQ(share.collect(2), 50u);
    EXPECT_EQ(share.collect(2), 0u) << "collected once";
    EXPECT_EQ(share.collect(3), 10u);
    EXPECT_EQ(share.release(60), std::vector<uint64_t>{});
    EXPECT_EQ(share.staged(), 0u);
}

TEST(UidShareTest, AWaiterThatGoesGivesBackWhatItWasHandedAndLetsTheNextIn) {
    UidShare share(1000, caps(100));
    ASSERT_EQ(share.reserve(100, 1), Stage::kTaken);
    ASSERT_EQ(share.reserve(80, 2), Stage::kWaits);
    ASSERT_EQ(share.reserve(80, 3), Stage::kWaits);
    // Only 2 is served: after its 80 bytes just 20 are left, too few for the 80 that 3 wants.
    EXPECT_EQ(share.release(100), std::vector<uint64_t>{2});
    // 2 goes before it collects: its 80 come back and 3 has them.
    EXPECT_EQ(share.forget(2), std::vector<uint64_t>{3});
    EXPECT_EQ(share.collect(3), 80u);
    EXPECT_EQ(share.staged(), 80u);
    // A waiter still in line that goes lets the one behind it through.
    UidShare other(1001, caps(100));
    ASSERT_EQ(other.reserve(50, 1), Stage::kTaken);
    // 50 + 60 is over 100, so 2 waits, and 3 waits behind it although 50 + 50 would fit exactly.
    // Once 2 is forgotten, 3 gets its bytes without any release.
    ASSERT_EQ(other.reserve(60, 2), Stage::kWaits);
    ASSERT_EQ(other.reserve(50, 3), Stage::kWaits);
    EXPECT_EQ(other.forget(2), std::vector<uint64_t>{3});
}

TEST(UidShareTest, ClosesCountUpToTheirCap) {
    UidShare share(1000, caps(100));
    for (int i = 0; i < 3; ++i) share.closeQueued();
    EXPECT_FALSE(share.closesFull());
    share.closeQueued();
    EXPECT_TRUE(share.closesFull());
    share.closeDone();
    EXPECT_FALSE(share.closesFull());
}

TEST(DeadlineTest, EachPartHasItsOwnTimeAndAnIdleConnectionNone) {
    Deadline d;
    d.admitted(100);
    EXPECT_EQ(d.due(), 100 + kSetup);
    d.frameBegins(200);  // SETUP's bytes keep the time from admission
    EXPECT_EQ(d.due(), 100 + kSetup);
    // The end of the first frame also ends the time for SETUP; frames after it are timed from
    // their own first byte.
    d.frameEnds();
    EXPECT_EQ(d.due(), Deadline::kNone) << "idle past SETUP: no deadline";
    d.frameBegins(10 * kSecond);
    EXPECT_EQ(d.due(), 10 * kSecond + kFrame);
    // The rest of the frame trickling in never moves it.
    d.frameBegins(12 * kSecond);
    d.frameBegins(15 * kSecond);
    EXPECT_EQ(d.due(), 10 * kSecond + kFrame);
    d.frameEnds();
    EXPECT_EQ(d.due(), Deadline::kNone);
    d.replyPending(30 * kSecond);
    EXPECT_EQ(d.due(), 30 * kSecond + kStall);
    // Unlike frameBegins(), a repeated call here restarts the time, so a reply that keeps moving
    // is not cut off, only one that stalls.
    d.replyPending(31 * kSecond);  // progress
    EXPECT_EQ(d.due(), 31 * kSecond + kStall);
    d.replyTaken();
    EXPECT_EQ(d.due(), Deadline::kNone);
    d.frameBegins(40 * kSecond);
    EXPECT_EQ(d.due(), 40 * kSecond + kFrame) << "each frame its own";
}

// A connection past SETUP on one end of a socket pair; the test writes the
// peer's side on the other.
struct Pair {
    explicit Pair(const std::shared_ptr<UidShare>& share, uint64_t id) {
        int fds[2];
        // Non-blocking, so that a read on a drained socket comes back as kAgain instead of hanging
        // the test.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        peer.reset(fds[1]);
        c = std::make_unique<Connection>(id, unique_fd(fds[0]), nullptr, share, true);
        // As once its SETUP has been read.
        c->deadline.admitted(0);
        c->deadline.frameEnds();
        c->ready = true;
    }
    void send(const void* bytes, size_t len) {
        // The peer's end does not block either, so everything sent at once must fit in the
        // socket's buffer; a short write fails here. The assertion leaves only this function, not
        // the calling test.
        ASSERT_EQ(write(peer.get(), bytes, len), static_cast<ssize_t>(len));
    }
    // The length counts the bytes that follow the header, not the header itself.
    void header(uint32_t length) {
        const wire::Header h{wire::kMagic, wire::kTransact, 1, length};
        send(&h, sizeof h);
    }
    // Each call is a step of its own with a fresh reading allowance. A test of the bound within
    // one step has to call beginStep() and readFrame() itself.
    Progress read(Nanos now) {
        c->beginStep();
        return c->readFrame(now);
    }
    unique_fd peer;
    std::unique_ptr<Connection> c;
};

TEST(FrameReaderTest, ARequestSentInPiecesIsChargedItsLengthExactlyAndGivenBackWhenWhole) {
    const size_t length = 40960, piece = length / 10;
    auto share = std::make_shared<UidShare>(0, caps(limits::stagedBytesPerUid()));
    Pair p(share, 1);
    p.header(static_cast<uint32_t>(length));
    std::vector<uint8_t> bytes(piece, 0x11);
    for (int i = 0; i < 9; ++i) {
        p.send(bytes.data(), bytes.size());
        // Drained each time: the socket runs dry between the pieces.
        EXPECT_EQ(p.read(kSecond), Progress::kAgain);
        EXPECT_EQ(share->staged(), length) << "after piece " << i + 1;
    }
    p.send(bytes.data(), bytes.size());
    EXPECT_EQ(p.read(kSecond), Progress::kFrame);
    EXPECT_EQ(share->staged(), 0u) << "a whole request is in the buffer, not in the share";
    EXPECT_NE(p.c->request(), nullptr);
    p.c->endFrame();
    EXPECT_EQ(share->staged(), 0u);
}

// A request's frame of `length` bytes of `fill`.
std::vector<uint8_t> frameOf(size_t length, uint8_t fill) {
    std::vector<uint8_t> frame(sizeof(wire::Header) + length, fill);
    const wire::Header h{wire::kMagic, wire::kTransact, 1, static_cast<uint32_t>(length)};
    memcpy(frame.data(), &h, sizeof h);
    return frame;
}

// Reads `p` step by step until its frame is whole, sending `frame` as the
// socket takes it; the last progress.
Progress readWhole(Pair& p, const std::vector<uint8_t>& frame) {
    size_t sent = 0;
    for (int step = 0; step < 100000; ++step) {
        if (sent < frame.size()) {
            const ssize_t n = write(p.peer.get(), frame.data() + sent, frame.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        const Progress got = p.read(kSecond);
        if (got != Progress::kAgain) return got;
    }
    return Progress::kAgain;
}

// A request's room goes back to the area of the thread that took it,
// whichever thread ends its frame; and a thread's area cut up by the rooms
// it still holds refuses no request that the buffer has room for.
TEST(FrameReaderTest, RoomsComeBackWholeFromAnyThreadAndACutUpAreaRefusesNothingThatFits) {
    namespace arena = android::arena;
    ASSERT_EQ(arena::inUse(), 0u);
    const size_t kib = 1024;  // more than is read ahead: placed in the area
    const size_t rest = limits::bufferSize() - kib;
    ASSERT_TRUE(limits::fitsTransaction(rest));
    auto share = std::make_shared<UidShare>(0, caps(limits::stagedBytesPerUid()));
    Pair first(share, 1), second(share, 2), large(share, 3);
    // The taker lives on until the end: its area is never another's.
    std::promise<void> taken, mayEnd;
    std::thread taker([&] {
        [&] {
            ASSERT_EQ(readWhole(first, frameOf(kib, 0x11)), Progress::kFrame);
            ASSERT_EQ(readWhole(second, frameOf(kib, 0x22)), Progress::kFrame);
            // The second's room, a page on, stays: no span of the rest's
            // length is left in the area, though the buffer holds only the
            // second.
            first.c->endFrame();
            ASSERT_EQ(readWhole(large, frameOf(rest, 0x33)), Progress::kFrame);
        }();
        taken.set_value();
        mayEnd.get_future().wait();
    });
    struct Join {
        std::promise<void>& mayEnd;
        std::thread& taker;
        ~Join() {
            mayEnd.set_value();
            taker.join();
        }
    } join{mayEnd, taker};
    taken.get_future().wait();
    ASSERT_NE(second.c->request(), nullptr);
    EXPECT_EQ(second.c->request()[kib - 1], 0x22);
    ASSERT_NE(large.c->request(), nullptr) << "refused while the buffer had room for it";
    const uint8_t* got = large.c->request();
    EXPECT_TRUE(std::all_of(got, got + rest, [](uint8_t b) { return b == 0x33; }));
    // Ended on this thread, not the taker.
    second.c->endFrame();
    large.c->endFrame();
    EXPECT_EQ(arena::inUse(), 0u) << "a room did not come back to its area";
}

TEST(FrameReaderTest, AParkedFrameKeepsTheTimeOfItsFirstByte) {
    auto share = std::make_shared<UidShare>(0, caps(50000));
    // Either frame fits the 50000 bytes alone, but 40960 + 20000 = 60960 does not, so the second
    // has to wait for the first.
    Pair first(share, 1), second(share, 2);
    first.header(40960);
    first.send("a", 1);
    ASSERT_EQ(first.read(kSecond), Progress::kAgain);
    ASSERT_EQ(share->staged(), 40960u);

    second.header(20000);
    second.send("b", 1);
    const Nanos began = 2 * kSecond;
    EXPECT_EQ(second.read(began), Progress::kParked) << "no room for its whole length";
    EXPECT_EQ(second.c->deadline.due(), began + kFrame);
    EXPECT_EQ(second.read(5 * kSecond), Progress::kParked) << "still no room";
    EXPECT_EQ(second.c->deadline.due(), began + kFrame) << "parking moved the frame's time";

    // The first ends: the second is handed its room and reads on, its time
    // unchanged.
    first.c->giveBackShare();
    // The release happens inside the first connection, which keeps the ids it woke until they are
    // taken; 2 is the second connection's id.
    EXPECT_EQ(first.c->takeWoken(), std::vector<uint64_t>{2});
    EXPECT_EQ(second.read(6 * kSecond), Progress::kAgain);
    // The first frame's 40960 are gone, and the second's 20000 count once, not again when it
    // collects them.
    EXPECT_EQ(share->staged(), 20000u);
    EXPECT_EQ(second.c->deadline.due(), began + kFrame);
}

TEST(FrameReaderTest, AStepReadsABoundedAmountWhateverThePeerKeepsSending) {
    // A stream of empty FREE frames, more than a step reads: the step ends
    // with some left in the socket.
    auto share = std::make_shared<UidShare>(0, caps(100));
    Pair p(share, 1);
    // With a length of 0 these frames need no staged bytes, so the small share cannot be what
    // stops the reading.
    std::vector<wire::Header> frees(4096, wire::Header{wire::kMagic, wire::kFree, 0, 0});
    p.send(frees.data(), frees.size() * sizeof frees[0]);
    size_t frames = 0;
    Progress got;
    // Called once for the whole loop: calling it for each frame would renew the allowance and the
    // bound would never show.
    p.c->beginStep();
    while ((got = p.c->readFrame(0)) == Progress::kFrame) {
        p.c->endFrame();
        ++frames;
    }
    // Here kAgain means that the step's allowance is used up, not that the socket is dry, as the
    // bytes left below prove.
    EXPECT_EQ(got, Progress::kAgain);
    EXPECT_GT(frames, 0u);
    EXPECT_LE(frames, 2 * 512 / sizeof(wire::Header)) << "more than two reads ahead in a step";
    int left = 0;
    // FIONREAD counts what is still in the kernel's buffer, so bytes the connection has already
    // read ahead are not included.
    ASSERT_EQ(ioctl(p.c->fd(), FIONREAD, &left), 0);
    EXPECT_GT(left, 0);
}

}  // namespace

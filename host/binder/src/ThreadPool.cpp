#include "ThreadPool.h"

#include <thread>

#include "Limits.h"

namespace android {

void ThreadPool::setSize(size_t threads) {
    if (!mStarted && threads != 0) mSize = threads;
}

size_t ThreadPool::size() const { return mSize != 0 ? mSize : limits::kDefaultThreads; }

void ThreadPool::start(const std::function<void()>& loop) {
    if (mStarted) return;
    mStarted = true;
    // Detached: they may still be serving while the process exits.
    for (size_t i = 0; i < size(); ++i) std::thread(loop).detach();
}

}  // namespace android

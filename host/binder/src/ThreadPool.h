// The threads that serve this process's registrations, as binder's pool:
// a fixed number, started once, each running the same loop for ever.
#pragma once

#include <cstddef>
#include <functional>

namespace android {

class ThreadPool {
public:
    // How many threads start() starts; ignored once started.
    void setSize(size_t threads);
    size_t size() const;
    // Starts the threads, each running `loop`, unless already started.
    void start(const std::function<void()>& loop);

private:
    size_t mSize = 0;
    bool mStarted = false;
};

}  // namespace android

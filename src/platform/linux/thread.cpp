// The threads of base/thread.hpp on this system.
#include "base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace qf {

namespace {
// Spawns still to be refused; 0 in normal running.
std::atomic<int> g_spawn_failures_for_test{0};

}  // namespace

// Shared by the handle and the running thread, so the thread can still record a panic after its
// handle has been detached.
struct ThreadHandle::State {
    pthread_t thread{};
    std::atomic<bool> panicked{false};
};

namespace {
struct Start {
    std::function<void()> body;
    std::shared_ptr<ThreadHandle::State> state;
};

// Owns the Start it is given. An exception that left a thread's entry function would end the whole
// program, so it is kept as a flag for join() to report.
void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    try {
        start->body();
    } catch (...) {
        start->state->panicked.store(true, std::memory_order_release);
    }
    return nullptr;
}
}  // namespace

ThreadHandle::ThreadHandle(ThreadHandle&&) noexcept = default;
// A thread still held here is detached, not joined. Without the self check, assigning a handle to
// itself would let go of its own thread.
ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
        detach();
        m_state = std::move(other.m_state);
    }
    return *this;
}
ThreadHandle::~ThreadHandle() { detach(); }

// Empties the handle whatever the outcome, so a second call gets "thread not joinable". The flag
// is read only after pthread_join, when the body has ended.
Status ThreadHandle::join() {
    if (!m_state) return fail("thread not joinable");
    int rc = pthread_join(m_state->thread, nullptr);
    bool panicked = m_state->panicked.load(std::memory_order_acquire);
    m_state.reset();
    if (rc != 0) return fail(std::string("thread join failed: ") + std::strerror(rc));
    if (panicked) return fail("thread panicked");
    return {};
}

void ThreadHandle::detach() {
    if (!m_state) return;
    pthread_detach(m_state->thread);
    m_state.reset();
}

Result<ThreadHandle> spawn_thread(ThreadOptions options, std::function<void()> body) {
    // With a count of 2 the next two spawns fail and the third goes through.
    if (g_spawn_failures_for_test.load() > 0 && g_spawn_failures_for_test.fetch_sub(1) > 0) {
        return fail("Resource temporarily unavailable (os error 11)");
    }
    ThreadHandle handle;
    try {
        handle.m_state = std::make_shared<ThreadHandle::State>();
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, options.stack_size_bytes);
    if (rc == 0) {
        auto* start = new (std::nothrow) Start{std::move(body), handle.m_state};
        if (!start) {
            rc = ENOMEM;
        } else {
            rc = pthread_create(&handle.m_state->thread, &attr, &thread_main, start);
            // Only a thread that was created takes over `start`; otherwise it is still ours to
            // free.
            if (rc != 0) delete start;
        }
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Drops the state so that the handle's destructor does not detach a thread that was not
        // made.
        handle.m_state.reset();
        return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
    }
    return handle;
}

Status spawn_detached(std::function<void()> body) {
    TRY(spawn_thread({}, std::move(body))).detach();
    return {};
}

// Gives 0 when the size cannot be read.
std::size_t current_thread_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return size;
}

// Linux refuses names over 15 characters; the result is dropped, so the thread then keeps its old
// name.
void set_current_thread_name(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

void fail_next_thread_spawns_for_test(int count) { g_spawn_failures_for_test.store(count); }

}  // namespace qf

/*
 * Looks up one audio source or sink by driving PulseAudio's asynchronous API to completion on the
 * calling thread. pulse_find_device opens a short-lived connection, waits for it to be ready, asks
 * for the default name if none was given, then asks for the device itself. The answers arrive in
 * callbacks that fill a Query on its stack; these run while run_until turns the loop, so no lock
 * is needed. One deadline covers all the steps.
 */
#include "platform/linux/pulse_introspect.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <type_traits>

#include "platform/audio_input.hpp"

namespace qf {

namespace {

// Where the callbacks leave their answers. The `done` flags say that an answer has ended, not that
// it held anything: an empty name or device after that means there is none.
struct Query {
    PulseDirection direction = PulseDirection::Source;
    bool server_done = false;
    std::string default_name;
    bool device_done = false;
    std::optional<PulseDeviceInfo> device;
};

// Null info means the request failed; it still counts as answered, or the wait would run to its
// deadline. The name is copied because the server info is valid during the callback alone.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info) {
        const char* name = query->direction == PulseDirection::Source ? info->default_source_name
                                                                      : info->default_sink_name;
        if (name) query->default_name = name;
    }
    query->server_done = true;
}

// Serves sources and sinks, whose info structs share the fields used here. It is called with eol 0
// for an entry, then with a positive eol at the end, or a negative one on an error such as an
// unknown name. Either ends the wait, and `device` stays empty if no entry came.
template <class Info>
void on_device_info(pa_context*, const Info* info, int eol, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (eol != 0) {
        query->device_done = true;
        return;
    }
    // The first entry wins.
    if (info && !query->device) {
        query->device = PulseDeviceInfo{info->name ? info->name : "", info->sample_spec.rate,
                                        info->sample_spec.channels, static_cast<int>(info->sample_spec.format)};
        // Compiled for sources alone, as pa_sink_info has no such member. An ordinary source
        // carries PA_INVALID_INDEX here.
        if constexpr (std::is_same_v<Info, pa_source_info>) {
            query->device->sink_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
    }
}

// Owns the loop and the context on it. Either may fail to be created, and context() is then null,
// which callers must check before run_until.
class Connection {
public:
    explicit Connection(const std::string& application_name) {
        m_loop = pa_mainloop_new();
        if (m_loop) m_context = pa_context_new(pa_mainloop_get_api(m_loop), application_name.c_str());
    }
    // The context uses the loop's API, so it has to go before the loop is freed.
    ~Connection() {
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) pa_mainloop_free(m_loop);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() { return m_context; }

    // Runs the loop until `done` holds; fails on timeout or a failed context.
    template <class Done>
    Status run_until(Done done, std::chrono::steady_clock::time_point deadline) {
        // Tested before the clock, so an answer that is already there counts even when the
        // deadline has just passed.
        while (!done()) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            // Neither state is ever left again, so waiting on would merely use up the time.
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                return fail(pulse_error_text(pa_context_errno(m_context)));
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return fail("audio server did not answer in time");
            const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            // The timeout is in microseconds and an int; each poll is cut to one second, so 2000
            // ms left polls for 1,000,000 at most and comes round again. A poll that runs out is
            // no error: the loop head decides.
            if (pa_mainloop_prepare(m_loop, static_cast<int>(std::min<long long>(left_us, 1'000'000))) < 0 ||
                pa_mainloop_poll(m_loop) < 0 || pa_mainloop_dispatch(m_loop) < 0) {
                return fail("audio server connection loop failed");
            }
        }
        return {};
    }

private:
    pa_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

}  // namespace

std::string pulse_error_text(int error) { return pa_strerror(error); }

InputError pulse_input_error(int error) {
    return {error == PA_ERR_ACCESS ? InputFailure::AccessDenied : InputFailure::Unavailable, pulse_error_text(error)};
}

Result<std::optional<PulseDeviceInfo>> pulse_find_device(PulseDirection direction, const std::string& name,
                                                        const std::string& application_name,
                                                        std::chrono::milliseconds timeout) {
    // Fixed once for the whole lookup: with 2000 ms, a connection that took 1500 leaves 500 for
    // both queries.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Connection connection(application_name);
    pa_context* context = connection.context();
    if (!context) return fail("cannot create an audio server context");
    // This merely begins connecting; success here says nothing about the server yet, hence the
    // wait for PA_CONTEXT_READY.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(pulse_error_text(pa_context_errno(context)));
    }
    TRY(connection.run_until([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline));

    // The callbacks hold a plain pointer to it, so it must stay in place while the loop can still
    // run.
    Query query;
    query.direction = direction;
    std::string wanted = name;
    if (wanted.empty()) {
        pa_operation* op = pa_context_get_server_info(context, on_server_info, &query);
        if (!op) return fail(pulse_error_text(pa_context_errno(context)));
        auto done = connection.run_until([&] { return query.server_done; }, deadline);
        // Released before the result is looked at, so that a failed wait does not leak the
        // operation.
        pa_operation_unref(op);
        if (!done) return fail(done.error());
        if (query.default_name.empty()) return std::optional<PulseDeviceInfo>();
        wanted = query.default_name;
    }

    pa_operation* op =
        direction == PulseDirection::Source
            ? pa_context_get_source_info_by_name(context, wanted.c_str(), on_device_info<pa_source_info>, &query)
            : pa_context_get_sink_info_by_name(context, wanted.c_str(), on_device_info<pa_sink_info>, &query);
    if (!op) return fail(pulse_error_text(pa_context_errno(context)));
    auto done = connection.run_until([&] { return query.device_done; }, deadline);
    pa_operation_unref(op);
    if (!done) return fail(done.error());
    // Applies to the default alone: a monitor asked for by name is returned like any other source.
    if (name.empty() && query.device && query.device->sink_monitor) return std::optional<PulseDeviceInfo>();
    return query.device;
}

}  // namespace qf

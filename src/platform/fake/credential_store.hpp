#pragma once
// An in-memory credential store that can be told to refuse, or to hold its calls until the
// test lets them go or the program's end cancels them (later calls are not held).

#include <functional>
#include <map>
#include <utility>

#include "base/guarded.hpp"
#include "platform/credential_store.hpp"

namespace qf {

class FakeCredentialStore final : public CredentialStore {
public:
    Status write(const CredentialEntry& entry, std::string_view secret) override {
        auto s = m_state.lock();
        TRY(wait_if_held(s));
        ++s->writes;
        if (s->write_failure) return fail(*s->write_failure);
        s->secrets[key(entry)] = std::string(secret);
        return {};
    }
    Result<std::optional<std::string>> read(const CredentialEntry& entry) override {
        if (m_on_read) m_on_read();
        auto s = m_state.lock();
        TRY(wait_if_held(s));
        ++s->reads;
        if (s->read_failure) return fail(*s->read_failure);
        auto it = s->secrets.find(key(entry));
        if (it == s->secrets.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Status remove(const CredentialEntry& entry) override {
        auto s = m_state.lock();
        TRY(wait_if_held(s));
        ++s->removes;
        if (s->remove_failure) return fail(*s->remove_failure);
        s->secrets.erase(key(entry));
        return {};
    }

    void end_calls() override {
        auto s = m_state.lock();
        s->ended = true;
        m_state.notify_all();
    }

    // Test controls.
    void fail_writes(std::optional<std::string> text) {
        auto state = m_state.lock();
        state->write_failure = std::move(text);
    }
    void fail_reads(std::optional<std::string> text) {
        auto state = m_state.lock();
        state->read_failure = std::move(text);
    }
    void fail_removes(std::optional<std::string> text) {
        auto state = m_state.lock();
        state->remove_failure = std::move(text);
    }
    void put_raw(const CredentialEntry& entry, std::string secret) {
        auto state = m_state.lock();
        state->secrets[key(entry)] = std::move(secret);
    }
    [[nodiscard]] std::optional<std::string> raw(const CredentialEntry& entry) {
        auto s = m_state.lock();
        auto it = s->secrets.find(key(entry));
        if (it == s->secrets.end()) return std::nullopt;
        return it->second;
    }
    // Runs before every read, outside the store's own lock (set before concurrent use).
    void on_read(std::function<void()> hook) { m_on_read = std::move(hook); }
    // While held, every call waits (counted in waiting()) until let go or ended.
    void hold_calls(bool held) {
        auto s = m_state.lock();
        s->held = held;
        m_state.notify_all();
    }
    [[nodiscard]] int waiting() {
        auto state = m_state.lock();
        return state->waiting;
    }
    [[nodiscard]] int reads() {
        auto state = m_state.lock();
        return state->reads;
    }
    [[nodiscard]] int writes() { auto state = m_state.lock(); return state->writes; }
    [[nodiscard]] int removes() { auto state = m_state.lock(); return state->removes; }

private:
    static std::pair<std::string, std::string> key(const CredentialEntry& e) { return {e.service, e.account}; }
    struct State {
        std::map<std::pair<std::string, std::string>, std::string> secrets;
        std::optional<std::string> write_failure, read_failure, remove_failure;
        int writes = 0, reads = 0, removes = 0;
        bool held = false;
        bool ended = false;
        int waiting = 0;
    };
    // A call that was held when the end came fails; after the end no call is held.
    static Status wait_if_held(Guarded<State>::Guard& s) {
        if (!s->held || s->ended) return {};
        ++s->waiting;
        s.wait([](const State& state) { return !state.held || state.ended; });
        --s->waiting;
        if (s->ended) return fail("the store's calls have ended");
        return {};
    }
    Guarded<State> m_state;
    std::function<void()> m_on_read;
};

}  // namespace qf

/*
 * Hands each caller its own copy of a stored, optional language list and adds one to a public
 * counter per request. The list sits behind a guard, so a test can replace it while another thread
 * is asking.
 */
#pragma once
// A preferred-language list set by the test; counts how often it was asked.

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "platform/ui_languages.hpp"

namespace qf {

class FakeUiLanguages final : public UiLanguages {
public:
    FakeUiLanguages() = default;
    explicit FakeUiLanguages(std::optional<std::vector<std::string>> languages) : m_languages(std::move(languages)) {}

    // The count goes up even when there is no list to give.
    std::optional<std::vector<std::string>> preferred_ui_languages() override {
        queries.fetch_add(1);
        return m_languages.copy();
    }
    void set(std::optional<std::vector<std::string>> languages) { m_languages.set(std::move(languages)); }

    std::atomic<int> queries{0};

private:
    Guarded<std::optional<std::vector<std::string>>> m_languages;
};

}  // namespace qf

#pragma once
// The clipboard of this platform. There is no desktop clipboard connection here yet: every
// operation fails with a text that says so, and a paste that reaches it fails with it.

#include "platform/clipboard.hpp"

namespace qf {

class UnavailableClipboard final : public Clipboard {
public:
    ClipboardStamp stamp() override;
    Result<ClipboardContent> read() override;
    Result<ClipboardStamp> write_text(std::string_view text, ClipboardMarking marking) override;
    Result<ReplaceOutcome> replace_if_unchanged(ClipboardStamp expected, const ClipboardContent& content) override;
};

}  // namespace qf

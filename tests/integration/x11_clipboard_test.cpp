// The clipboard on a real X display (the test services' Xvfb): the other programs are
// clients of the test's own, which own CLIPBOARD with the targets a test gives them, or read
// it as any program would. These tests share the display's one clipboard and run one at a
// time.

#include "platform/linux/x11_clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/guarded.hpp"
#include "paste/clipboard_keeper.hpp"
#include "support/eventually.hpp"
#include "support/x11_test.hpp"
#include "support/x11_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#undef Status

namespace qf {
namespace {

using test::display_name;
using test::ok;
using namespace std::chrono_literals;

// The test's own clients write to windows that are gone (a reader that gave up): their
// errors are expected. Set before any service installs its handlers, which hand these on.
const bool TOLERANT_CLIENTS = [] {
    XSetErrorHandler(&test::ignore_x_error);
    return true;
}();

// A target as a program offers it: format 8 data as bytes, format 32 as 32-bit values.
struct Offered {
    std::string target;
    std::string type;
    int format = 8;
    std::string bytes;             // format 8
    std::vector<long> values = {};  // format 32
    bool operator==(const Offered&) const = default;
};

Atom atom(Display* display, const std::string& name) { return XInternAtom(display, name.c_str(), False); }

std::string atom_name(Display* display, Atom a) {
    if (a == None) return "None";
    char* name = XGetAtomName(display, a);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
}

Window make_window(Display* display) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attributes);
}

// Waits for an event that `wanted` accepts, at most `limit`; others are dropped.
template <class Wanted>
std::optional<XEvent> next_event(Display* display, Wanted&& wanted,
                                 std::chrono::milliseconds limit = test::EVENTUALLY_DEADLINE) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (wanted(event)) return event;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

// How the test's owner answers.
enum class Answers {
    Normally,
    Never,           // takes the requests and never replies
    IncrStalling,    // starts every transfer incrementally and sends no piece
    IncrEndless,     // sends pieces for ever
    Incr,            // every target incrementally, in small pieces
};

// Another program that owns CLIPBOARD, on a thread and a connection of its own.
class TestOwner {
public:
    TestOwner(std::vector<Offered> targets, Answers answers = Answers::Normally)
        : m_display(XOpenDisplay(display_name().c_str())), m_targets(std::move(targets)), m_answers(answers) {
        m_window = make_window(m_display);
        m_clipboard = atom(m_display, "CLIPBOARD");
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        XSync(m_display, False);
        m_owns = XGetSelectionOwner(m_display, m_clipboard) == m_window;
        m_thread = std::thread([this] { serve(); });
    }
    ~TestOwner() {
        const std::uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
        XCloseDisplay(m_display);
        ::close(m_stop);
    }

    [[nodiscard]] bool owns() const { return m_owns; }
    [[nodiscard]] bool lost_ownership() const { return m_lost.load(); }
    [[nodiscard]] int requests() const { return m_requests.load(); }

private:
    struct Transfer {
        Window requestor;
        Atom property;
        std::size_t target;
        std::size_t offset = 0;
    };

    static constexpr std::size_t PIECE = 1000;

    void serve() {
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == SelectionRequest) on_request(event.xselectionrequest);
                if (event.type == SelectionClear) m_lost = true;
                if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) on_deleted(event.xproperty);
            }
            XFlush(m_display);
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_stop, POLLIN, 0}};
            (void)::poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) return;
        }
    }

    void put(Window requestor, Atom property, const Offered& target, std::size_t offset, std::size_t length) {
        if (target.format == 32) {
            XChangeProperty(m_display, requestor, property, atom(m_display, target.type), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(target.values.data() + offset),
                            static_cast<int>(length));
        } else {
            XChangeProperty(m_display, requestor, property, atom(m_display, target.type), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(target.bytes.data() + offset),
                            static_cast<int>(length));
        }
    }

    void on_request(const XSelectionRequestEvent& request) {
        ++m_requests;
        if (m_answers == Answers::Never) return;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        if (request.target == atom(m_display, "TARGETS")) {
            std::vector<long> list{static_cast<long>(atom(m_display, "TARGETS"))};
            for (const auto& t : m_targets) list.push_back(static_cast<long>(atom(m_display, t.target)));
            XChangeProperty(m_display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = request.property;
        } else {
            for (std::size_t i = 0; i < m_targets.size(); ++i) {
                const Offered& t = m_targets[i];
                if (atom(m_display, t.target) != request.target) continue;
                reply.property = request.property;
                if (m_answers == Answers::Normally) {
                    put(request.requestor, request.property, t, 0, t.format == 32 ? t.values.size() : t.bytes.size());
                } else {
                    XSelectInput(m_display, request.requestor, PropertyChangeMask);
                    const long size = m_answers == Answers::IncrEndless ? 1 << 30 : static_cast<long>(t.bytes.size());
                    XChangeProperty(m_display, request.requestor, request.property, atom(m_display, "INCR"), 32,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
                    m_transfers.push_back({request.requestor, request.property, i});
                }
            }
        }
        XEvent out{};
        out.xselection = reply;
        XSendEvent(m_display, request.requestor, False, NoEventMask, &out);
    }

    void on_deleted(const XPropertyEvent& event) {
        for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            if (m_answers == Answers::IncrStalling) return;
            const Offered& t = m_targets[it->target];
            if (m_answers == Answers::IncrEndless) {
                put(it->requestor, it->property, {t.target, t.type, 8, std::string(PIECE, 'x')}, 0, PIECE);
                return;
            }
            const std::size_t piece = std::min(PIECE, t.bytes.size() - it->offset);
            put(it->requestor, it->property, t, it->offset, piece);
            it->offset += piece;
            if (piece == 0) m_transfers.erase(it);
            return;
        }
    }

    Display* m_display;
    std::vector<Offered> m_targets;
    Answers m_answers;
    Window m_window = 0;
    Atom m_clipboard = 0;
    int m_stop = -1;
    bool m_owns = false;
    std::atomic<bool> m_lost{false};
    std::atomic<int> m_requests{0};
    std::vector<Transfer> m_transfers;
    std::thread m_thread;
};

// A program that reads CLIPBOARD, as xclip would: one conversion at a time, incremental
// transfers taken piece by piece.
class TestReader {
public:
    TestReader() : m_display(XOpenDisplay(display_name().c_str())) { m_window = make_window(m_display); }
    ~TestReader() { XCloseDisplay(m_display); }

    [[nodiscard]] Display* display() const { return m_display; }

    [[nodiscard]] Window owner() { return XGetSelectionOwner(m_display, atom(m_display, "CLIPBOARD")); }

    // What the owner answers for the target; none when it refuses. `incr`: the answer came
    // incrementally.
    std::optional<Offered> read(const std::string& target, bool* incr = nullptr) {
        const Atom property = atom(m_display, "TEST_READ");
        XConvertSelection(m_display, atom(m_display, "CLIPBOARD"), atom(m_display, target), property, m_window,
                          CurrentTime);
        auto notified = next_event(m_display, [&](const XEvent& e) { return e.type == SelectionNotify; });
        if (!notified || notified->xselection.property == None) return std::nullopt;
        Offered got = take(property, target);
        if (got.type != "INCR") return got;
        if (incr) *incr = true;
        Offered whole{target, "", 8, {}, {}};
        for (;;) {
            auto piece_event = next_event(m_display, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
            });
            if (!piece_event) return std::nullopt;
            Offered piece = take(property, target);
            if (piece.bytes.empty() && piece.values.empty()) return whole;
            whole.type = piece.type;
            whole.format = piece.format;
            whole.bytes += piece.bytes;
            whole.values.insert(whole.values.end(), piece.values.begin(), piece.values.end());
        }
    }

    // Asks for the target and leaves an incremental answer untaken (the property is never
    // deleted), as a program that stopped reading would.
    bool start_and_stall(const std::string& target) {
        const Atom property = atom(m_display, "TEST_STALL");
        XConvertSelection(m_display, atom(m_display, "CLIPBOARD"), atom(m_display, target), property, m_window,
                          CurrentTime);
        auto notified = next_event(m_display, [&](const XEvent& e) { return e.type == SelectionNotify; });
        if (!notified || notified->xselection.property == None) return false;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, m_window, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data);
        if (data) XFree(data);
        return type == atom(m_display, "INCR");
    }

    std::vector<std::string> targets() {
        std::vector<std::string> names;
        auto list = read("TARGETS");
        if (!list) return names;
        for (long a : list->values) names.push_back(atom_name(m_display, static_cast<Atom>(a)));
        return names;
    }

private:
    Offered take(Atom property, const std::string& target) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, m_window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        Offered got{target, atom_name(m_display, type), format, {}, {}};
        if (data && format == 32) {
            got.values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        } else if (data) {
            got.bytes.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
        }
        if (data) XFree(data);
        return got;
    }

    Display* m_display;
    Window m_window = 0;
};

// Limits far beyond what an owner that answers takes on a loaded machine: a read fails only
// where the owner never answers, and the test of such owners sets its own.
X11ClipboardConfig patient_config() {
    X11ClipboardConfig config;
    config.answer_limit = 10s;
    config.read_limit = 30s;
    return config;
}

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(display_name().empty()) << "the X11 tests run under scripts/with-test-services";
        ASSERT_TRUE(ok(clipboard.start()));
    }

    X11Clipboard clipboard{patient_config()};
};

const Offered TEXT{"UTF8_STRING", "UTF8_STRING", 8, "grüße, world", {}};
const Offered PNG{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), {}};
const Offered HTML{"text/html", "text/html", 8, "<b>grüße</b>", {}};
const Offered NUMBERS{"application/x-test-numbers", "INTEGER", 32, {}, {1, -2, 70000}};

// What the clipboard reads of what another program holds.
TEST_F(X11ClipboardTest, ReadsTextOtherContentAndNothing) {
    {
        TestOwner owner({TEXT, HTML});
        ASSERT_TRUE(owner.owns());
        auto content = clipboard.read();
        ASSERT_TRUE(content.has_value()) << content.error();
        EXPECT_EQ(content->kind, ClipboardKind::Text);
        EXPECT_EQ(content->text, "grüße, world");
        EXPECT_NE(content->formats, nullptr);
    }
    {
        TestOwner owner({PNG});
        auto content = clipboard.read();
        ASSERT_TRUE(content.has_value()) << content.error();
        EXPECT_EQ(content->kind, ClipboardKind::Other);
        EXPECT_NE(content->formats, nullptr);
    }
    {
        // Latin-1 STRING alone is text too.
        TestOwner owner({{"STRING", "STRING", 8, "caf\xe9", {}}});
        auto content = clipboard.read();
        ASSERT_TRUE(content.has_value()) << content.error();
        EXPECT_EQ(content->kind, ClipboardKind::Text);
        EXPECT_EQ(content->text, "café");
    }
    {
        TestOwner owner({{"UTF8_STRING", "UTF8_STRING", 8, "bad \xff", {}}});
        auto content = clipboard.read();
        ASSERT_FALSE(content.has_value());
        EXPECT_EQ(content.error(), "the clipboard could not be read: its text is not valid UTF-8");
    }
    // Once the last owner has gone, nobody owns the clipboard.
    ASSERT_TRUE(test::eventually([] { return TestReader().owner() == None; }, "the owner to go"));
    auto content = clipboard.read();
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(content->kind, ClipboardKind::Empty);
}

// An owner that never answers, or whose transfer stalls or never ends, fails the read within
// its bounds instead of holding the paste. Only the silence a read waits out first is short:
// an owner that does answer has all the time a loaded machine needs.
TEST_F(X11ClipboardTest, OwnersThatNeverFinishFailTheReadWithinItsBounds) {
    struct Case {
        Answers answers;
        std::chrono::milliseconds answer_limit;
        std::string error;
    };
    const Case cases[] = {
        {Answers::Never, 300ms, "the clipboard could not be read: its owner did not answer in time (list of formats)"},
        {Answers::IncrStalling, 10s, "the clipboard could not be read: its owner did not answer in time (text)"},
        {Answers::IncrEndless, 10s, "the clipboard could not be read: its text is larger than 200000 bytes"},
    };
    for (const auto& c : cases) {
        X11ClipboardConfig config = patient_config();
        config.answer_limit = c.answer_limit;
        config.max_content_bytes = 200'000;
        X11Clipboard bounded(config);
        ASSERT_TRUE(ok(bounded.start()));
        TestOwner owner({TEXT}, c.answers);
        const auto started = std::chrono::steady_clock::now();
        auto content = bounded.read();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(content.has_value()) << c.error;
        EXPECT_EQ(content.error(), c.error);
        // Ended by its bounds, long before the whole read's time was up.
        EXPECT_LT(took, config.read_limit) << c.error;
        EXPECT_TRUE(test::eventually([&] { return owner.requests() > 0; }, "the owner to be asked")) << c.error;
    }
    // An incremental transfer that does end is read whole.
    TestOwner owner({{"UTF8_STRING", "UTF8_STRING", 8, std::string(5000, 'a') + "z", {}}}, Answers::Incr);
    auto content = clipboard.read();
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(content->text, std::string(5000, 'a') + "z");
}

// The other formats are saved only within the bounds; the text stays readable.
TEST_F(X11ClipboardTest, FormatsBeyondTheBoundAreNotSavedButTheTextIs) {
    X11ClipboardConfig config = patient_config();
    config.max_content_bytes = 4000;
    X11Clipboard bounded(config);
    ASSERT_TRUE(ok(bounded.start()));
    TestOwner owner({TEXT, {"image/png", "image/png", 8, std::string(10'000, 'p'), {}}});
    auto content = bounded.read();
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(content->kind, ClipboardKind::Text);
    EXPECT_EQ(content->text, TEXT.bytes);
    EXPECT_EQ(content->formats, nullptr);
}

// What the program puts on the clipboard is served to every other program.
TEST_F(X11ClipboardTest, WrittenTextIsServedInEveryTextTarget) {
    auto stamp = clipboard.write_text("grüße\nwörld", ClipboardMarking::Private);
    ASSERT_TRUE(stamp.has_value()) << stamp.error();
    EXPECT_EQ(clipboard.stamp(), *stamp);

    TestReader reader;
    auto targets = reader.targets();
    for (const char* expected : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/plain;charset=utf-8",
                                 "TEXT", "STRING", "x-kde-passwordManagerHint"}) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), expected), targets.end()) << expected;
    }
    EXPECT_EQ(reader.read("UTF8_STRING")->bytes, "grüße\nwörld");
    EXPECT_EQ(reader.read("text/plain;charset=utf-8")->bytes, "grüße\nwörld");
    EXPECT_EQ(reader.read("STRING")->bytes, "gr\xfc\xdf" "e\nw\xf6rld");
    EXPECT_EQ(reader.read("x-kde-passwordManagerHint")->bytes, "secret");
    EXPECT_FALSE(reader.read("image/png").has_value());

    // Two targets in one MULTIPLE request.
    Display* d = reader.display();
    const Window window = make_window(d);
    const long pairs[] = {static_cast<long>(atom(d, "UTF8_STRING")), static_cast<long>(atom(d, "P1")),
                          static_cast<long>(atom(d, "image/png")), static_cast<long>(atom(d, "P2"))};
    XChangeProperty(d, window, atom(d, "PAIRS"), atom(d, "ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs), 4);
    XConvertSelection(d, atom(d, "CLIPBOARD"), atom(d, "MULTIPLE"), atom(d, "PAIRS"), window, CurrentTime);
    auto notified = next_event(d, [](const XEvent& e) { return e.type == SelectionNotify; });
    ASSERT_TRUE(notified.has_value());
    ASSERT_EQ(notified->xselection.property, atom(d, "PAIRS"));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, atom(d, "P1"), 0, 1000, False, AnyPropertyType, &type, &format, &count, &after, &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "grüße\nwörld");
    XFree(data);
    XGetWindowProperty(d, window, atom(d, "PAIRS"), 0, 4, False, AnyPropertyType, &type, &format, &count, &after, &data);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(reinterpret_cast<long*>(data)[2], static_cast<long>(None)) << "the refused pair is marked";
    XFree(data);

    // A plain write carries no mark.
    ASSERT_TRUE(clipboard.write_text("plain", ClipboardMarking::Plain).has_value());
    targets = reader.targets();
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "x-kde-passwordManagerHint"), targets.end());
    EXPECT_EQ(reader.read("UTF8_STRING")->bytes, "plain");
}

// Content larger than one piece goes out incrementally; a requestor that stops taking the
// pieces holds up nobody else.
TEST_F(X11ClipboardTest, LargeContentGoesIncrementallyAndAStalledRequestorBlocksNothing) {
    X11ClipboardConfig config = patient_config();
    config.piece_bytes = 1000;
    X11Clipboard small_pieces(config);
    ASSERT_TRUE(ok(small_pieces.start()));
    std::string text;
    for (int i = 0; text.size() < 25'000; ++i) text += std::to_string(i) + " ";
    ASSERT_TRUE(small_pieces.write_text(text, ClipboardMarking::Plain).has_value());

    TestReader stalled;
    ASSERT_TRUE(stalled.start_and_stall("UTF8_STRING"));
    TestReader reader;
    bool incr = false;
    auto got = reader.read("UTF8_STRING", &incr);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(incr);
    EXPECT_EQ(got->bytes, text);
    // Small answers still go at once.
    EXPECT_EQ(reader.targets().size(), 7u);
}

// Save, write, put back: every target of the user's content comes back byte for byte, and
// what the program put there no longer shows.
TEST_F(X11ClipboardTest, KeeperPutsEveryTargetBackByteForByte) {
    const std::vector<std::vector<Offered>> contents = {{TEXT, HTML, PNG, NUMBERS}, {PNG}};
    for (const auto& offered : contents) {
        TestOwner owner(offered);
        ASSERT_TRUE(owner.owns());
        ClipboardKeeper keeper(clipboard, 10s);
        auto generation = keeper.save_and_write("dictated");
        ASSERT_TRUE(generation.has_value()) << generation.error();
        EXPECT_TRUE(owner.lost_ownership() || test::eventually([&] { return owner.lost_ownership(); }, "the owner to lose"));
        TestReader reader;
        EXPECT_EQ(reader.read("UTF8_STRING")->bytes, "dictated");

        keeper.restore_clipboard();
        for (const Offered& target : offered) {
            auto back = reader.read(target.target);
            ASSERT_TRUE(back.has_value()) << target.target;
            EXPECT_EQ(*back, target) << target.target;
        }
        auto targets = reader.targets();
        EXPECT_EQ(targets.size(), offered.size() + 3) << "TARGETS, TIMESTAMP, MULTIPLE and the user's";
        if (offered.size() == 1) {
            EXPECT_FALSE(reader.read("UTF8_STRING").has_value());
        }
    }
}

// An empty clipboard before the paste is empty again after it.
TEST_F(X11ClipboardTest, KeeperEmptiesTheClipboardThatWasEmpty) {
    ASSERT_TRUE(test::eventually([] { return TestReader().owner() == None; }, "no owner"));
    ClipboardKeeper keeper(clipboard, 10s);
    ASSERT_TRUE(keeper.save_and_write("dictated").has_value());
    TestReader reader;
    EXPECT_NE(reader.owner(), static_cast<Window>(None));
    keeper.restore_clipboard();
    EXPECT_EQ(reader.owner(), static_cast<Window>(None));
}

// A copy the user makes after the program's write changes the stamp: nothing is put back
// over it.
TEST_F(X11ClipboardTest, CopyBetweenWriteAndRestoreIsNeverOverwritten) {
    std::optional<TestOwner> before(std::in_place, std::vector<Offered>{TEXT});
    ClipboardKeeper keeper(clipboard, 10s);
    ASSERT_TRUE(keeper.save_and_write("dictated").has_value());
    before.reset();

    const auto written = clipboard.stamp();
    TestOwner user({{"UTF8_STRING", "UTF8_STRING", 8, "copied meanwhile", {}}});
    ASSERT_TRUE(user.owns());
    EXPECT_NE(clipboard.stamp(), written);

    // Directly: the stale stamp changes nothing.
    auto saved = clipboard.read();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(clipboard.replace_if_unchanged(written, *saved).value(), ReplaceOutcome::ChangedMeanwhile);
    // Through the keeper.
    keeper.restore_clipboard();
    TestReader reader;
    EXPECT_EQ(reader.read("UTF8_STRING")->bytes, "copied meanwhile");
    EXPECT_FALSE(user.lost_ownership());
}

// Only the program's own write is ever replaced. Another program's content stays even at
// its current stamp: the keeper asks for exactly that after a write that failed because the
// user copied at that moment, and the user's copy must win.
TEST_F(X11ClipboardTest, AnotherProgramsContentIsNeverReplaced) {
    TestOwner user({TEXT});
    ASSERT_TRUE(user.owns());
    const ClipboardStamp now = clipboard.stamp();
    const ClipboardContent contents[] = {{ClipboardKind::Empty, {}, nullptr}, {ClipboardKind::Text, "older", nullptr}};
    for (const ClipboardContent& content : contents) {
        auto replaced = clipboard.replace_if_unchanged(now, content);
        ASSERT_TRUE(replaced.has_value()) << replaced.error();
        EXPECT_EQ(*replaced, ReplaceOutcome::ChangedMeanwhile);
        TestReader reader;
        EXPECT_NE(reader.owner(), static_cast<Window>(None));
        auto held = reader.read("UTF8_STRING");
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->bytes, TEXT.bytes);
    }
    EXPECT_FALSE(user.lost_ownership());
}

}  // namespace
}  // namespace qf

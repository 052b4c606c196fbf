#include "platform/linux/x11_clipboard.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/thread.hpp"

// Xlib last: its macros (Status, None, True, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#undef Status

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

const std::string NOT_AVAILABLE_PREFIX = "the clipboard is " + std::string(X11_NOT_AVAILABLE_MARKER) + ": ";
constexpr const char* LOST = "the X display connection was lost";
// How a read that failed begins.
constexpr std::string_view NOT_READ = "the clipboard could not be read: ";

// Incremental transfers served at once; more are refused.
constexpr std::size_t MAX_TRANSFERS = 16;
// Pairs of one MULTIPLE request.
constexpr unsigned long MAX_MULTIPLE_PAIRS = 256;

struct Atoms {
    Atom clipboard, targets, timestamp, multiple, atom_pair, incr, utf8_string, text_plain_utf8, text, save_targets,
        clipboard_manager, delete_target, insert_selection, insert_property, password_hint, transfer, clock;
};

Atoms intern_atoms(Display* display) {
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "MULTIPLE",
                           "ATOM_PAIR",
                           "INCR",
                           "UTF8_STRING",
                           "text/plain;charset=utf-8",
                           "TEXT",
                           "SAVE_TARGETS",
                           "CLIPBOARD_MANAGER",
                           "DELETE",
                           "INSERT_SELECTION",
                           "INSERT_PROPERTY",
                           "x-kde-passwordManagerHint",
                           "QUILLFEN_SELECTION",
                           "QUILLFEN_CLOCK"};
    constexpr int COUNT = sizeof names / sizeof names[0];
    Atom atoms[COUNT] = {};
    XInternAtoms(display, const_cast<char**>(names), COUNT, False, atoms);
    return {atoms[0],  atoms[1],  atoms[2],  atoms[3],  atoms[4],  atoms[5],  atoms[6],  atoms[7], atoms[8],
            atoms[9],  atoms[10], atoms[11], atoms[12], atoms[13], atoms[14], atoms[15], atoms[16]};
}

// One target of a content as its owner gave it: what a requestor gets when it asks for it.
// The data is in Xlib's form (format 16 as shorts, 32 as longs), ready to be given back.
struct Item {
    Atom target = 0;
    Atom type = 0;
    int format = 8;
    std::string data;
};
using Offer = std::shared_ptr<const std::vector<Item>>;

std::size_t unit_bytes(int format) {
    if (format == 16) return sizeof(short);
    if (format == 32) return sizeof(long);
    return 1;
}

// The saved content of every format, from this clipboard and for it alone.
struct X11Formats final : ClipboardFormats {
    X11Formats(const void* maker, Offer items) : maker(maker), items(std::move(items)) {}
    const void* maker;
    Offer items;
};

// Latin-1 of UTF-8 text, or none when a character is beyond it.
std::optional<std::string> latin1_of(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
        } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[++i]);
            out.push_back(static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string utf8_of_latin1(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

Offer text_offer(const Atoms& atoms, std::string_view text, ClipboardMarking marking) {
    auto items = std::make_shared<std::vector<Item>>();
    items->push_back({atoms.utf8_string, atoms.utf8_string, 8, std::string(text)});
    items->push_back({atoms.text_plain_utf8, atoms.text_plain_utf8, 8, std::string(text)});
    items->push_back({atoms.text, atoms.utf8_string, 8, std::string(text)});
    if (auto latin1 = latin1_of(text)) items->push_back({XA_STRING, XA_STRING, 8, std::move(*latin1)});
    if (marking == ClipboardMarking::Private) {
        items->push_back({atoms.password_hint, atoms.password_hint, 8, "secret"});
    }
    return items;
}

Window make_window(Display* display) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    return XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attributes);
}

int wait_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

// ---- the serving thread ----

struct X11Clipboard::Server {
    struct Command {
        enum class Kind { Own, Swap } kind;
        Offer offer;     // Own, Swap (null: give the selection up)
        Time time = 0;   // Own: the ownership's time; Swap: the write's it must still be
        std::optional<Result<ReplaceOutcome>> outcome;  // set by the serving thread, under `shared`
    };
    struct Shared {
        std::vector<std::shared_ptr<Command>> commands;
        std::optional<std::string> unavailable = NOT_AVAILABLE_PREFIX + "the clipboard has not been started";
        bool stopping = false;
    };

    Server(const X11ClipboardConfig& config, Atoms atoms) : config(config), atoms(atoms) {}
    ~Server() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    const X11ClipboardConfig config;
    const Atoms atoms;
    Guarded<Shared> shared;
    Guarded<ThreadHandle> thread;
    int wake_fd = -1;
    std::unique_ptr<X11Connection> connection;  // the serving thread's alone once it runs
    Window window = 0;

    // ---- the serving thread alone ----
    struct Transfer {
        Window requestor;
        Atom property;
        Offer offer;
        std::size_t item;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };
    bool owning = false;
    Time owned_at = 0;
    Offer offer;
    std::vector<Transfer> transfers;
    std::size_t piece_bytes = 0;
    std::optional<Clock::time_point> handoff_until;

    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    Display* display() const { return connection->display(); }

    // Any thread: hands the command to the serving thread and waits for its outcome. The
    // thread only talks to the X server, never waits for another client.
    Result<ReplaceOutcome> submit(std::shared_ptr<Command> command) {
        {
            auto s = shared.lock();
            if (s->unavailable) return fail(*s->unavailable);
            s->commands.push_back(command);
        }
        wake();
        auto s = shared.lock();
        s.wait([&](const Shared&) { return command->outcome.has_value(); });
        return *command->outcome;
    }

    void run() {
        set_current_thread_name("x11-clipboard");
        // The server's limit on one request, less room for the request's own fields.
        const long max_request_bytes = std::max(XExtendedMaxRequestSize(display()), XMaxRequestSize(display())) * 4;
        piece_bytes = std::min<std::size_t>(config.piece_bytes, static_cast<std::size_t>(max_request_bytes) - 1024);
        piece_bytes = std::max<std::size_t>(piece_bytes, 64);

        for (;;) {
            std::vector<std::shared_ptr<Command>> commands;
            bool stopping = false;
            {
                auto s = shared.lock();
                stopping = s->stopping;
                commands.swap(s->commands);
            }
            if (stopping && !handoff_until && !begin_handoff()) {
                // Commands taken with the stop are answered by finish().
                auto s = shared.lock();
                s->commands.insert(s->commands.begin(), commands.begin(), commands.end());
                break;
            }
            for (const auto& command : commands) {
                auto outcome = serve(*command);
                // Under the lock its submitter waits on: set outside it, the outcome could
                // race the submitter's look, and the wake-up could come before it waits.
                auto s = shared.lock();
                command->outcome = std::move(outcome);
            }
            if (!commands.empty()) shared.notify_all();

            while (!connection->lost() && XPending(display()) > 0) {
                XEvent event;
                XNextEvent(display(), &event);
                on_event(event);
            }
            if (connection->lost()) break;
            // A requestor gone meanwhile (its window destroyed) is no concern of ours.
            connection->sink().errors.clear();

            const auto now = Clock::now();
            std::erase_if(transfers, [&](const Transfer& t) {
                if (now < t.deadline) return false;
                stop_watching(t.requestor, &t);
                return true;
            });
            if (handoff_until && now >= *handoff_until) break;

            std::optional<Clock::time_point> next = handoff_until;
            for (const auto& t : transfers) next = next ? std::min(*next, t.deadline) : t.deadline;
            XFlush(display());
            if (XPending(display()) > 0) continue;
            pollfd fds[2] = {{ConnectionNumber(display()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            (void)::poll(fds, 2, next ? wait_ms(*next) : -1);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd, &count, sizeof count);
            }
        }
        finish();
    }

    // At the end: a clipboard manager may copy what the program owns. False: nothing to wait for.
    bool begin_handoff() {
        if (!owning || connection->lost()) return false;
        if (XGetSelectionOwner(display(), atoms.clipboard_manager) == None) return false;
        XConvertSelection(display(), atoms.clipboard_manager, atoms.save_targets, None, window, CurrentTime);
        handoff_until = Clock::now() + config.handoff_limit;
        return true;
    }

    void finish() {
        const bool lost = connection->lost();
        {
            auto s = shared.lock();
            s->unavailable = lost ? std::string(LOST) : std::string("the clipboard has ended");
            for (auto& command : s->commands) command->outcome = fail(*s->unavailable);
            s->commands.clear();
        }
        shared.notify_all();
        // Closing the connection gives the selection up.
        connection.reset();
    }

    Result<ReplaceOutcome> serve(const Command& command) {
        switch (command.kind) {
            case Command::Kind::Own: {
                XSetSelectionOwner(display(), atoms.clipboard, window, command.time);
                const Window owner = XGetSelectionOwner(display(), atoms.clipboard);
                TRY(connection->sync("taking the clipboard"));
                if (owner != window) return fail("the X server did not make the program the clipboard's owner");
                owning = true;
                owned_at = command.time;
                offer = command.offer;
                return ReplaceOutcome::Replaced;
            }
            case Command::Kind::Swap: {
                if (!owning || owned_at != command.time) return ReplaceOutcome::ChangedMeanwhile;
                const Window owner = XGetSelectionOwner(display(), atoms.clipboard);
                TRY(connection->sync("looking at the clipboard's owner"));
                if (owner != window) {
                    owning = false;
                    offer.reset();
                    return ReplaceOutcome::ChangedMeanwhile;
                }
                if (command.offer) {
                    offer = command.offer;
                } else {
                    // With the write's time: an owner that took it since keeps it.
                    XSetSelectionOwner(display(), atoms.clipboard, None, owned_at);
                    TRY(connection->sync("emptying the clipboard"));
                    owning = false;
                    offer.reset();
                }
                return ReplaceOutcome::Replaced;
            }
        }
        return fail("unknown clipboard command");
    }

    void on_event(const XEvent& event) {
        switch (event.type) {
            case SelectionRequest:
                on_request(event.xselectionrequest);
                break;
            case SelectionClear:
                if (event.xselectionclear.selection == atoms.clipboard && event.xselectionclear.window == window) {
                    owning = false;
                    offer.reset();
                }
                break;
            case PropertyNotify:
                if (event.xproperty.state == PropertyDelete) on_property_deleted(event.xproperty);
                break;
            case SelectionNotify:
                // The clipboard manager has copied what it wanted (or refused).
                if (event.xselection.selection == atoms.clipboard_manager && handoff_until) handoff_until = Clock::now();
                break;
            default:
                break;
        }
    }

    void on_request(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Clients of the old protocol name no property: the target is used.
        const Atom property = request.property != None ? request.property : request.target;
        const bool ours = request.selection == atoms.clipboard && owning && offer &&
                          (request.time == CurrentTime || request.time >= owned_at);
        if (ours) {
            if (request.target == atoms.multiple) {
                if (request.property != None && serve_multiple(request.requestor, request.property)) {
                    reply.property = request.property;
                }
            } else if (serve_target(request.requestor, request.target, property)) {
                reply.property = property;
            }
        }
        XEvent out{};
        out.xselection = reply;
        XSendEvent(display(), request.requestor, False, NoEventMask, &out);
    }

    bool serve_target(Window requestor, Atom target, Atom property) {
        if (target == atoms.targets) {
            std::vector<long> list{static_cast<long>(atoms.targets), static_cast<long>(atoms.timestamp),
                                   static_cast<long>(atoms.multiple)};
            for (const Item& item : *offer) list.push_back(static_cast<long>(item.target));
            XChangeProperty(display(), requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (target == atoms.timestamp) {
            const long time = static_cast<long>(owned_at);
            XChangeProperty(display(), requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        auto found = std::find_if(offer->begin(), offer->end(), [&](const Item& item) { return item.target == target; });
        if (found == offer->end()) return false;
        const Item& item = *found;
        const std::size_t unit = unit_bytes(item.format);
        if (item.data.size() <= piece_bytes) {
            XChangeProperty(display(), requestor, property, item.type, item.format, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(item.data.data()),
                            static_cast<int>(item.data.size() / unit));
            return true;
        }
        // Too large for one property: incrementally, one piece each time the requestor
        // deletes the property.
        if (transfers.size() >= MAX_TRANSFERS) return false;
        XSelectInput(display(), requestor, PropertyChangeMask);
        const long size = static_cast<long>(item.data.size());
        XChangeProperty(display(), requestor, property, atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({requestor, property, offer, static_cast<std::size_t>(found - offer->begin()), 0,
                             Clock::now() + config.transfer_limit});
        return true;
    }

    bool serve_multiple(Window requestor, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int got = XGetWindowProperty(display(), requestor, property, 0, static_cast<long>(MAX_MULTIPLE_PAIRS * 2),
                                           False, AnyPropertyType, &type, &format, &count, &after, &data);
        if (got != Success || !data || format != 32 || count % 2 != 0 || after != 0) {
            if (data) XFree(data);
            return false;
        }
        std::vector<long> pairs(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const auto target = static_cast<Atom>(pairs[i]);
            const auto into = static_cast<Atom>(pairs[i + 1]);
            // A refused pair is marked by a target of None.
            if (target == atoms.multiple || into == None || !serve_target(requestor, target, into)) pairs[i] = None;
        }
        XChangeProperty(display(), requestor, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return true;
    }

    void on_property_deleted(const XPropertyEvent& event) {
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return t.requestor == event.window && t.property == event.atom;
        });
        if (it == transfers.end()) return;
        const Item& item = (*it->offer)[it->item];
        const std::size_t unit = unit_bytes(item.format);
        const std::size_t piece = std::min(piece_bytes / unit * unit, item.data.size() - it->offset);
        XChangeProperty(display(), it->requestor, it->property, item.type, item.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(item.data.data() + it->offset),
                        static_cast<int>(piece / unit));
        if (piece == 0) {
            // The empty piece ends the transfer.
            const Transfer done = *it;
            transfers.erase(it);
            stop_watching(done.requestor, nullptr);
            return;
        }
        it->offset += piece;
        it->deadline = Clock::now() + config.transfer_limit;
    }

    // No more property events of a requestor's window once no transfer (but `ending`) uses it.
    void stop_watching(Window requestor, const Transfer* ending) {
        const bool still = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return &t != ending && t.requestor == requestor;
        });
        if (!still) XSelectInput(display(), requestor, NoEventMask);
    }
};

// ---- reading, and the stamp ----

struct X11Clipboard::Reader {
    std::unique_ptr<X11Connection> connection;
    std::string unavailable = NOT_AVAILABLE_PREFIX + "the clipboard has not been started";
    Atoms atoms{};
    int xfixes_event_base = 0;
    Window window = 0;  // owner changes and server times arrive here
    std::uint64_t changes = 0;
    // The owner change of the program's last write, when it has been seen.
    Window server_window = 0;
    std::optional<std::pair<Time, std::uint64_t>> own_change;
    // The program's write that is on the clipboard now: its time and stamp.
    std::optional<std::pair<Time, std::uint64_t>> ours;
};

namespace {

using Reader = X11Clipboard::Reader;

Result<Display*> usable(Reader& reader) {
    if (!reader.connection) return fail(reader.unavailable);
    if (reader.connection->lost()) return fail(LOST);
    return reader.connection->display();
}

// Counts an owner change; true when the event was one.
bool count_change(Reader& reader, const XEvent& event) {
    if (event.type != reader.xfixes_event_base + XFixesSelectionNotify) return false;
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notice.selection != reader.atoms.clipboard) return true;
    ++reader.changes;
    if (notice.subtype == XFixesSetSelectionOwnerNotify && notice.owner == reader.server_window) {
        reader.own_change = {notice.selection_timestamp, reader.changes};
    }
    return true;
}

// Every owner change the server has sent so far is counted.
Status catch_up(Reader& reader) {
    TRY(reader.connection->sync("reading the clipboard's changes"));
    Display* display = reader.connection->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        (void)count_change(reader, event);
    }
    return {};
}

// Waits until an event that `wanted` accepts arrives (counting owner changes meanwhile,
// dropping the rest); none at the deadline or when the connection is lost.
template <class Wanted>
std::optional<XEvent> wait_event(Reader& reader, Clock::time_point deadline, Wanted&& wanted) {
    Display* display = reader.connection->display();
    for (;;) {
        while (!reader.connection->lost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (count_change(reader, event)) continue;
            if (wanted(event)) return event;
        }
        if (reader.connection->lost() || Clock::now() >= deadline) return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        (void)::poll(&fd, 1, wait_ms(deadline));
    }
}

// A time of the X server's, for taking the selection (a zero-length append to a property of
// the reader's window comes back with the server's time).
Result<Time> server_time(Reader& reader, std::chrono::milliseconds limit) {
    Display* display = reader.connection->display();
    XChangeProperty(display, reader.window, reader.atoms.clock, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(display);
    auto event = wait_event(reader, Clock::now() + limit, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == reader.window && e.xproperty.atom == reader.atoms.clock;
    });
    if (!event) return fail(reader.connection->lost() ? LOST : "the X server did not tell its time");
    return event->xproperty.time;
}

enum class Converted { Done, Refused, TimedOut, TooLarge, Lost };

struct Conversion {
    Converted outcome = Converted::Refused;
    Item item;
};

// One property of the read window, deleted once read; none when it is absent.
std::optional<Item> take_property(Display* display, Window window, Atom property, std::size_t max_bytes,
                                  bool* too_large) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The size first: nothing larger than the bound is fetched.
    if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
        return std::nullopt;
    }
    if (data) XFree(data);
    if (type == None) return std::nullopt;
    if (after > max_bytes) {
        *too_large = true;
        XDeleteProperty(display, window, property);
        return std::nullopt;
    }
    data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success) {
        return std::nullopt;
    }
    Item item;
    item.type = type;
    item.format = format == 0 ? 8 : format;
    if (data) {
        item.data.assign(reinterpret_cast<const char*>(data), count * unit_bytes(item.format));
        XFree(data);
    }
    return item;
}

// Converts the clipboard to `target` into the read window, within the answer limit and the
// read's deadline, and takes an incremental transfer to its end, within `max_bytes`.
Conversion convert(Reader& reader, Window window, Atom target, const X11ClipboardConfig& config,
                   Clock::time_point read_deadline, std::size_t max_bytes) {
    Display* display = reader.connection->display();
    const Atom property = reader.atoms.transfer;
    auto answer_deadline = [&] { return std::min(read_deadline, Clock::now() + config.answer_limit); };
    XConvertSelection(display, reader.atoms.clipboard, target, property, window, CurrentTime);
    XFlush(display);
    auto notified = wait_event(reader, answer_deadline(), [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.target == target;
    });
    if (!notified) return {reader.connection->lost() ? Converted::Lost : Converted::TimedOut, {}};
    if (notified->xselection.property == None) return {Converted::Refused, {}};

    bool too_large = false;
    auto first = take_property(display, window, property, max_bytes, &too_large);
    if (too_large) return {Converted::TooLarge, {}};
    if (!first) return {Converted::Refused, {}};
    first->target = target;
    if (first->type != reader.atoms.incr) return {Converted::Done, std::move(*first)};

    // Incremental: each piece comes as a new value of the property, which is deleted once
    // read (that asks for the next); an empty piece ends it.
    if (first->data.size() >= sizeof(long)) {
        const long announced = *reinterpret_cast<const long*>(first->data.data());
        if (announced > 0 && static_cast<unsigned long>(announced) > max_bytes) return {Converted::TooLarge, {}};
    }
    Item whole;
    whole.target = target;
    bool typed = false;
    for (;;) {
        auto piece_notice = wait_event(reader, answer_deadline(), [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!piece_notice) return {reader.connection->lost() ? Converted::Lost : Converted::TimedOut, {}};
        if (whole.data.size() >= max_bytes) return {Converted::TooLarge, {}};
        auto piece = take_property(display, window, property, max_bytes - whole.data.size(), &too_large);
        if (too_large) return {Converted::TooLarge, {}};
        if (!piece) continue;  // a notice of a value already taken
        if (piece->data.empty()) break;
        if (!typed) {
            whole.type = piece->type;
            whole.format = piece->format;
            typed = true;
        }
        whole.data += piece->data;
    }
    if (!typed) whole.type = reader.atoms.utf8_string;
    return {Converted::Done, std::move(whole)};
}

std::string conversion_failure(Converted outcome, std::string_view what, const X11ClipboardConfig& config) {
    switch (outcome) {
        case Converted::TimedOut:
            return std::string(NOT_READ) + "its owner did not answer in time (" + std::string(what) + ")";
        case Converted::TooLarge:
            return std::string(NOT_READ) + "its " + std::string(what) + " is larger than " +
                   std::to_string(config.max_content_bytes) + " bytes";
        case Converted::Lost:
            return std::string(NOT_READ) + LOST;
        default:
            return std::string(NOT_READ) + "its owner refused its " + std::string(what);
    }
}

// Targets that describe the selection rather than hold its content; a restore answers them
// itself.
bool is_meta_target(const Atoms& atoms, Atom target) {
    return target == None || target == atoms.targets || target == atoms.timestamp || target == atoms.multiple ||
           target == atoms.save_targets || target == atoms.delete_target || target == atoms.insert_selection ||
           target == atoms.insert_property;
}

// The text of a text target's answer as UTF-8; none when its type is not one read here.
Result<std::optional<std::string>> text_of(const Atoms& atoms, const Item& item) {
    if (item.format != 8) return std::optional<std::string>{};
    if (item.type == atoms.utf8_string || item.type == atoms.text_plain_utf8) {
        if (!is_valid_utf8(item.data)) return fail(std::string(NOT_READ) + "its text is not valid UTF-8");
        return std::optional<std::string>{item.data};
    }
    if (item.type == XA_STRING) return std::optional<std::string>{utf8_of_latin1(item.data)};
    return std::optional<std::string>{};
}

}  // namespace

// ---- the clipboard ----

X11Clipboard::X11Clipboard(X11ClipboardConfig config)
    : m_config(std::move(config)), m_reader(std::make_unique<Guarded<Reader>>()) {}

X11Clipboard::~X11Clipboard() {
    if (m_server) {
        {
            auto s = m_server->shared.lock();
            s->stopping = true;
        }
        ThreadHandle thread = m_server->thread.exchange({});
        if (thread.joinable()) {
            m_server->wake();
            (void)thread.join();
        }
    }
    auto reader = m_reader->lock();
    if (reader->connection && !reader->connection->lost()) XDestroyWindow(reader->connection->display(), reader->window);
    reader->connection.reset();
}

Status X11Clipboard::start() {
    auto reader = m_reader->lock();
    if (reader->connection) return fail("the clipboard is started already");
    auto refuse = [&](std::string text) -> Status {
        reader->unavailable = text;
        return fail(std::move(text));
    };
    auto name = x11_display_name(m_config.environment.value_or(current_display_environment()));
    if (!name) return refuse(NOT_AVAILABLE_PREFIX + name.error());
    auto reading = X11Connection::open(*name);
    if (!reading) return refuse(NOT_AVAILABLE_PREFIX + reading.error());
    auto serving = X11Connection::open(*name);
    if (!serving) return refuse(NOT_AVAILABLE_PREFIX + serving.error());
    Display* display = (*reading)->display();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base) || !XFixesQueryVersion(display, &major, &minor) ||
        major < 1) {
        return refuse(NOT_AVAILABLE_PREFIX + "the X display has no XFixes extension");
    }
    const Atoms atoms = intern_atoms(display);
    const Window window = make_window(display);
    XFixesSelectSelectionInput(display, window, atoms.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    if (auto ready = (*reading)->sync("watching the clipboard"); !ready) return refuse(NOT_AVAILABLE_PREFIX + ready.error());

    auto server = std::make_shared<Server>(m_config, atoms);
    server->connection = std::move(*serving);
    server->window = make_window(server->connection->display());
    if (auto ready = server->connection->sync("making the clipboard's window"); !ready) {
        return refuse(NOT_AVAILABLE_PREFIX + ready.error());
    }
    server->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->wake_fd < 0) return refuse(NOT_AVAILABLE_PREFIX + "no event descriptor for the serving thread");
    {
        auto s = server->shared.lock();
        s->unavailable.reset();
    }
    auto started = spawn_thread({}, [server] { server->run(); });
    if (!started) return refuse(NOT_AVAILABLE_PREFIX + "no thread to serve the clipboard: " + started.error());
    server->thread.set(std::move(*started));

    reader->connection = std::move(*reading);
    reader->atoms = atoms;
    reader->xfixes_event_base = event_base;
    reader->window = window;
    reader->server_window = server->window;
    m_server = std::move(server);
    return {};
}

ClipboardStamp X11Clipboard::stamp() {
    auto reader = m_reader->lock();
    if (usable(*reader)) (void)catch_up(*reader);
    return {reader->changes};
}

Result<ClipboardContent> X11Clipboard::read() {
    auto reader = m_reader->lock();
    Display* display = TRY(usable(*reader));
    const Atoms& atoms = reader->atoms;
    if (XGetSelectionOwner(display, atoms.clipboard) == None) return ClipboardContent{};

    // A window of the read's own: an owner that answers after the read gave up writes to a
    // window that is gone.
    const Window window = make_window(display);
    struct Drop {
        Display* display;
        Window window;
        ~Drop() { XDestroyWindow(display, window); }
    } drop{display, window};
    const auto deadline = Clock::now() + m_config.read_limit;

    // As the server counts them: four bytes an atom, with room for the targets that describe
    // the selection.
    auto listed = convert(*reader, window, atoms.targets, m_config, deadline, (m_config.max_targets + 16) * 4);
    std::vector<Atom> targets;
    bool all_listed = true;
    if (listed.outcome == Converted::Done && listed.item.format == 32) {
        const auto* atoms_data = reinterpret_cast<const long*>(listed.item.data.data());
        for (std::size_t i = 0; i < listed.item.data.size() / sizeof(long); ++i) {
            const auto target = static_cast<Atom>(atoms_data[i]);
            if (!is_meta_target(atoms, target) && std::find(targets.begin(), targets.end(), target) == targets.end()) {
                targets.push_back(target);
            }
        }
    } else if (listed.outcome == Converted::TooLarge) {
        all_listed = false;  // more targets than are kept: the formats cannot be saved whole
        targets = {atoms.utf8_string};
    } else if (listed.outcome == Converted::Refused) {
        // An owner that lists nothing may still give text.
        all_listed = false;
        targets = {atoms.utf8_string};
    } else {
        return fail(conversion_failure(listed.outcome, "list of formats", m_config));
    }
    if (targets.empty()) return ClipboardContent{};

    // The text first: it decides the kind, and a failure to get it fails the read.
    std::optional<std::size_t> text_index;
    for (Atom preferred : {atoms.utf8_string, atoms.text_plain_utf8, Atom{XA_STRING}, atoms.text}) {
        auto it = std::find(targets.begin(), targets.end(), preferred);
        if (it != targets.end()) {
            text_index = static_cast<std::size_t>(it - targets.begin());
            break;
        }
    }
    auto items = std::make_shared<std::vector<Item>>();
    std::size_t total = 0;
    ClipboardContent content;
    content.kind = ClipboardKind::Other;
    if (text_index) {
        auto text = convert(*reader, window, targets[*text_index], m_config, deadline, m_config.max_content_bytes);
        if (text.outcome == Converted::Done) {
            auto utf8 = TRY(text_of(atoms, text.item));
            if (utf8) {
                content.kind = ClipboardKind::Text;
                content.text = std::move(*utf8);
            }
            total += text.item.data.size();
            items->push_back(std::move(text.item));
        } else if (text.outcome != Converted::Refused) {
            return fail(conversion_failure(text.outcome, "text", m_config));
        } else if (!all_listed) {
            return ClipboardContent{.kind = ClipboardKind::Other, .text = {}, .formats = nullptr};
        }
    }

    // Every other format, while the read's time and the size bound last; one that cannot be
    // had leaves the formats unsaved (the text alone can still be put back).
    bool whole = all_listed && targets.size() <= m_config.max_targets;
    for (std::size_t i = 0; whole && i < targets.size(); ++i) {
        if (text_index && i == *text_index) continue;
        if (total >= m_config.max_content_bytes) {
            whole = false;
            break;
        }
        auto converted = convert(*reader, window, targets[i], m_config, deadline, m_config.max_content_bytes - total);
        if (converted.outcome == Converted::Refused) continue;  // nothing to save of it
        if (converted.outcome != Converted::Done) {
            whole = false;
            break;
        }
        total += converted.item.data.size();
        items->push_back(std::move(converted.item));
    }
    if (whole) content.formats = std::make_shared<X11Formats>(this, std::move(items));
    return content;
}

Result<ClipboardStamp> X11Clipboard::write_text(std::string_view text, ClipboardMarking marking) {
    if (text.size() > m_config.max_content_bytes) return fail("the text is too large for the clipboard");
    auto reader = m_reader->lock();
    TRY(usable(*reader));
    const Time time = TRY(server_time(*reader, m_config.answer_limit));
    reader->own_change.reset();
    auto command = std::make_shared<Server::Command>(
        Server::Command{Server::Command::Kind::Own, text_offer(reader->atoms, text, marking), time, std::nullopt});
    TRY(m_server->submit(command));
    TRY(catch_up(*reader));
    if (!reader->own_change || reader->own_change->first != time) {
        return fail("the clipboard's change of owner was not reported");
    }
    reader->ours = reader->own_change;
    return ClipboardStamp{reader->own_change->second};
}

Result<ReplaceOutcome> X11Clipboard::replace_if_unchanged(ClipboardStamp expected, const ClipboardContent& content) {
    auto reader = m_reader->lock();
    TRY(usable(*reader));
    Offer offer;
    if (content.kind != ClipboardKind::Empty) {
        if (content.formats) {
            const auto* formats = dynamic_cast<const X11Formats*>(content.formats.get());
            if (!formats || formats->maker != this) return fail("the saved content is not this clipboard's");
            offer = formats->items;
        } else if (content.kind == ClipboardKind::Text) {
            offer = text_offer(reader->atoms, content.text, ClipboardMarking::Plain);
        } else {
            return fail("content without its formats cannot be put back");
        }
    }
    TRY(catch_up(*reader));
    if (reader->changes != expected.value) return ReplaceOutcome::ChangedMeanwhile;
    // Only the program's own write is replaced. A write here never empties the clipboard, so
    // whatever another program owns at the expected stamp is the user's (a write that failed
    // because the user copied at that moment, say), and stays.
    if (!reader->ours || reader->ours->second != expected.value) return ReplaceOutcome::ChangedMeanwhile;

    // The serving thread swaps what it serves, while it still owns the selection.
    auto command = std::make_shared<Server::Command>(
        Server::Command{Server::Command::Kind::Swap, offer, reader->ours->first, std::nullopt});
    auto outcome = TRY(m_server->submit(command));
    if (outcome == ReplaceOutcome::Replaced) {
        reader->ours.reset();
        // A new content under the same owner is a change all the same.
        ++reader->changes;
    }
    return outcome;
}

}  // namespace qf

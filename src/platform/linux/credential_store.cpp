#include "platform/linux/credential_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "com.quillfen.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
// A list that holds a reference to each of its objects.
struct ObjectListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
// A list that borrows its objects.
struct ListFree {
    void operator()(GList* l) const { g_list_free(l); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AsyncResultPtr = std::unique_ptr<GAsyncResult, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using ObjectList = std::unique_ptr<GList, ObjectListFree>;
using BorrowedList = std::unique_ptr<GList, ListFree>;

// Whether a failed call is worth a second attempt on a new connection.
enum class Retry { Worth, Pointless };

// Why a call failed.
enum class Cause {
    Refused,     // the keyring or the bus answered with an error, or the entry is not as asked
    Unanswered,  // no answer within the call's limit
    Ended,       // the program is ending
};

// Why a call failed, in the keyring's words, and whether a second attempt may help.
struct Failure {
    std::string text;
    Retry retry = Retry::Worth;
    Cause cause = Cause::Refused;
};

constexpr const char* ENDED_TEXT = "the keyring's calls ended with the program";

// One call's deadline, and the limit it came from (for the text of a time-out).
struct Budget {
    Clock::time_point deadline;
    std::chrono::milliseconds limit;
};

enum class Use {
    Read,    // never waits for a prompt
    Change,  // may wait for the keyring's unlock prompt
};

std::string error_text(const GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

Failure failure_of(const GError* error) {
    // A prompt the user dismissed is not asked again.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return Failure{error_text(error, "the keyring refused"), cancelled ? Retry::Pointless : Retry::Worth};
}

// Success, or the failure that `raw` (taken over) holds.
Result<void, Failure> checked(GError* raw, Retry retry = Retry::Worth) {
    ErrorPtr error(raw);
    if (!raw) return {};
    Failure failure = failure_of(raw);
    if (retry == Retry::Pointless) failure.retry = Retry::Pointless;
    return fail(std::move(failure));
}

// The attribute table points into `entry`, which must outlive it.
AttributesPtr attributes_of(const CredentialEntry& entry) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    return AttributesPtr(table);
}

// Where an operation's callback leaves its result, and whether it came only after the
// operation had been cancelled.
struct Reply {
    GCancellable* cancellable = nullptr;
    GAsyncResult* result = nullptr;
    bool late = false;
};

// Owns a call's reply and the cancellable the callback reads, until the call learns that its
// operation may still report (it was cancelled and has not ended): then both are left to that
// operation for good, a few bytes, since its callback may come at any time or never.
class ReplyLeftToALateOperation {
public:
    explicit ReplyLeftToALateOperation(GCancellable* cancellable) : m_reply(new Reply{cancellable}) {}
    ~ReplyLeftToALateOperation() {
        if (!m_reply) return;
        g_object_unref(m_reply->cancellable);
        delete m_reply;
    }
    ReplyLeftToALateOperation(const ReplyLeftToALateOperation&) = delete;
    ReplyLeftToALateOperation& operator=(const ReplyLeftToALateOperation&) = delete;

    Reply* operator->() const { return m_reply; }
    Reply* get() const { return m_reply; }
    void leave_to_the_operation() { m_reply = nullptr; }

private:
    Reply* m_reply;
};

void on_reply(GObject*, GAsyncResult* result, gpointer data) {
    auto* reply = static_cast<Reply*>(data);
    reply->late = g_cancellable_is_cancelled(reply->cancellable);
    reply->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean cancel_now(gpointer cancellable) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

// Drops the signals that arrived on `context` since the last call, unless another call is
// at it: nothing else runs that context.
void drain(GMainContext* context) {
    if (!g_main_context_acquire(context)) return;
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_release(context);
}

// The open service and the main context its own signals arrive on.
struct Connection {
    Connection(ContextPtr signal_context, SecretService* open_service)
        : context(std::move(signal_context)), service(open_service) {}
    ~Connection() { g_object_unref(service); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The service was made on this context, so its own signals are delivered there.
    ContextPtr context;
    SecretService* service;
};

// A call in flight: the context its operation runs on and what cancels it (both held), and
// whether the program's end cancelled it.
struct InFlight {
    GMainContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    bool ended = false;
};

}  // namespace

struct SecretServiceCredentialStore::Shared {
    explicit Shared(SecretServiceConfig c) : config(std::move(c)) {}

    const SecretServiceConfig config;
    struct State {
        std::shared_ptr<Connection> connection;
        // The text of the call the keyring left unanswered, until it answers again.
        std::optional<std::string> unanswered;
        bool looking = false;  // the store's thread looks at the keyring
        bool ended = false;
        std::vector<InFlight> in_flight;
    };
    // Lock order: `looker` before `state`.
    Guarded<State> state;
    Guarded<ThreadHandle> looker;
    Guarded<std::function<void()>> on_answering_again;
};

namespace {

using Shared = SecretServiceCredentialStore::Shared;

void enter(Shared& shared, GMainContext* context, GCancellable* cancellable) {
    auto state = shared.state.lock();  // poisoned or not: the list stays whole
    state->in_flight.push_back(InFlight{g_main_context_ref(context), G_CANCELLABLE(g_object_ref(cancellable))});
}

// Counts a call out; true when the program's end cancelled it.
bool leave(Shared& shared, GCancellable* cancellable) {
    InFlight left;
    {
        auto state = shared.state.lock();
        auto& calls = state->in_flight;
        auto it = std::find_if(calls.begin(), calls.end(), [&](const InFlight& c) { return c.cancellable == cancellable; });
        if (it == calls.end()) return false;
        left = *it;
        calls.erase(it);
    }
    g_object_unref(left.cancellable);
    g_main_context_unref(left.context);
    return left.ended;
}

// Starts one asynchronous libsecret operation with `start` (a cancellable, a callback, its
// data) on `context`, made this thread's default meanwhile, and runs the context until
// the operation reports, its deadline passes or the program's end cancels it. Then the
// operation is cancelled; one that does not end at once is left behind with its few bytes,
// since the keyring may never answer it. What reports only after the cancel counts as no
// answer.
template <class Start>
Result<AsyncResultPtr, Failure> run_until(Shared& shared, GMainContext* context, const Budget& budget,
                                          const Start& start) {
    GCancellable* cancellable = g_cancellable_new();
    enter(shared, context, cancellable);
    g_main_context_push_thread_default(context);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(budget.deadline - Clock::now(), Clock::duration::zero()));
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(timer, cancel_now, cancellable, nullptr);
    g_source_attach(timer, context);

    ReplyLeftToALateOperation reply(cancellable);
    start(cancellable, on_reply, reply.get());
    while (!reply->result && !g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context, TRUE);
    // A cancelled operation that can end at once does so here and lets go of what it holds.
    while (!reply->result && g_main_context_iteration(context, FALSE)) {
    }

    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    const bool ended = leave(shared, cancellable);
    AsyncResultPtr result(reply->result);
    const bool answered = result && !reply->late;
    if (!result) reply.leave_to_the_operation();
    if (!answered) {
        if (ended) return fail(Failure{ENDED_TEXT, Retry::Pointless, Cause::Ended});
        return fail(Failure{"the keyring did not answer within " + std::to_string(budget.limit.count()) + " ms",
                            Retry::Pointless, Cause::Unanswered});
    }
    return result;
}

// Runs the steps of one call: each asynchronous libsecret operation on a context of its
// own, all within the call's budget.
struct Step {
    Shared& shared;
    const Budget& budget;

    template <class Start>
    Result<AsyncResultPtr, Failure> operator()(const Start& start) const {
        ContextPtr context(g_main_context_new());
        return run_until(shared, context.get(), budget, start);
    }
};

Result<std::shared_ptr<Connection>, Failure> open_connection(Shared& shared, const Budget& budget) {
    ContextPtr context(g_main_context_new());
    auto reply = TRY(run_until(shared, context.get(), budget,
                               [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                                   secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                       cancellable, done, data);
                               }));
    GError* raw = nullptr;
    SecretService* service = secret_service_open_finish(reply.get(), &raw);
    ErrorPtr error(raw);
    if (!service) return fail(raw ? failure_of(raw) : Failure{"no secret service"});
    return std::make_shared<Connection>(std::move(context), service);
}

enum class Look { Again, Done, AnsweredAgain };

// One look at the keyring: a new connection, kept when none is.
Look look_once(Shared& shared) {
    const Budget budget{Clock::now() + shared.config.recheck_limit, shared.config.recheck_limit};
    auto opened = open_connection(shared, budget);
    std::shared_ptr<Connection> unused;  // dropped outside the lock
    auto state = shared.state.lock();
    if (state->ended) {
        state->looking = false;
        return Look::Done;
    }
    if (opened || opened.error().cause == Cause::Refused) {
        if (opened) {
            if (!state->connection) {
                state->connection = std::move(*opened);
            } else {
                unused = std::move(*opened);
            }
        }
        const bool was_unanswered = state->unanswered.has_value();
        state->unanswered.reset();
        state->looking = false;
        return was_unanswered ? Look::AnsweredAgain : Look::Done;
    }
    if (state.wait_for(shared.config.recheck_pause, [](const Shared::State& s) { return s.ended; })) {
        state->looking = false;
        return Look::Done;
    }
    return Look::Again;
}

// Looks at the keyring, off every loop, until it answers (a refusal is an answer too) or
// the program ends; then calls go to it again.
void look_until_answered(Shared& shared) {
    set_current_thread_name("keyring-look");
    Look look = Look::Again;
    while (look == Look::Again) look = look_once(shared);
    if (look != Look::AnsweredAgain) return;
    const std::function<void()> answering_again = shared.on_answering_again.copy();
    if (answering_again) answering_again();
}

// Starts the store's thread looking at the keyring, unless it looks already. With `text`,
// every call fails at once with it meanwhile.
void start_looking(Shared& shared, const std::optional<std::string>& text) {
    {
        auto state = shared.state.lock();
        if (state->ended) return;
        if (text) state->unanswered = *text;
        if (state->looking) return;
        state->looking = true;
    }
    auto looker = shared.looker.lock();
    // The thread of an earlier look has ended its look, or is about to return.
    if (looker->joinable()) (void)looker->join();
    {
        // Checked again under `looker`: an end that came meanwhile waits for this thread.
        auto state = shared.state.lock();
        if (state->ended) {
            state->looking = false;
            return;
        }
    }
    auto started = spawn_thread({}, [&shared] { look_until_answered(shared); });
    if (!started) {
        // Nobody would ever look: the calls wait for the keyring themselves again.
        auto state = shared.state.lock();
        state->unanswered.reset();
        state->looking = false;
        return;
    }
    *looker = std::move(*started);
}

// What every call meets at once: a keyring that left a call unanswered and has not answered
// since.
std::optional<std::string> standing_refusal(Shared& shared) {
    auto state = shared.state.lock();
    return state->unanswered;
}

// On the loop, and once the program is ending (whose waits must hold their bounds), the short
// limit.
Budget budget_for(Shared& shared, Use use) {
    const SecretServiceConfig& config = shared.config;
    bool short_limit = config.on_loop && config.on_loop();
    if (!short_limit) {
        auto state = shared.state.lock();
        short_limit = state->ended;
    }
    const std::chrono::milliseconds limit = short_limit        ? config.loop_limit
                                            : use == Use::Read ? config.read_limit
                                                               : config.limit;
    return Budget{Clock::now() + limit, limit};
}

std::shared_ptr<Connection> kept_connection(Shared& shared) {
    auto state = shared.state.lock();
    return state->connection;
}

void keep(Shared& shared, const std::shared_ptr<Connection>& opened) {
    auto state = shared.state.lock();
    if (!state->connection) state->connection = opened;
}

void forget(Shared& shared, const std::shared_ptr<Connection>& failed) {
    std::shared_ptr<Connection> dropped;  // let go outside the lock
    auto state = shared.state.lock();
    // Another call may have made a new one meanwhile: that one stays.
    if (state->connection == failed) dropped = std::move(state->connection);
}

// Runs one operation on the kept connection, or on a new one, which is then kept.
// `operation` takes the service and a Step that runs each of its asynchronous parts. When it
// fails on a kept connection, the connection is dropped and the operation runs once more on
// a new one, within the same budget.
template <class Operation>
auto call(Shared& shared, Use use, const Operation& operation) {
    using Value = typename std::invoke_result_t<Operation, SecretService*, const Step&>::value_type;
    using Outcome = Result<Value>;
    const Budget budget = budget_for(shared, use);
    const Step step{shared, budget};
    for (int attempt = 0;; ++attempt) {
        if (auto refused = standing_refusal(shared)) return Outcome(fail(std::move(*refused)));
        std::shared_ptr<Connection> connection = kept_connection(shared);
        const bool kept = connection != nullptr;
        Failure failure;
        if (!kept) {
            auto opened = open_connection(shared, budget);
            if (opened) {
                connection = std::move(*opened);
                keep(shared, connection);
            } else {
                failure = std::move(opened.error());
            }
        }
        if (connection) {
            drain(connection->context.get());
            auto value = operation(connection->service, step);
            if (value) {
                if constexpr (std::is_void_v<Value>) {
                    return Outcome();
                } else {
                    return Outcome(std::move(*value));
                }
            }
            failure = std::move(value.error());
            forget(shared, connection);
        }
        if (failure.cause == Cause::Unanswered) start_looking(shared, failure.text);
        if (!kept || attempt > 0 || failure.retry == Retry::Pointless) return Outcome(fail(std::move(failure.text)));
    }
}

// Every item of the entry, locked ones included.
Result<ObjectList, Failure> search_all(SecretService* service, GHashTable* attributes, const Step& step) {
    auto reply = TRY(step([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_search(service, credential_schema(), attributes, SECRET_SEARCH_ALL, cancellable, done, data);
    }));
    GError* raw = nullptr;
    ObjectList items(secret_service_search_finish(service, reply.get(), &raw));
    TRY(checked(raw));
    return items;
}

// Each call in flight is cancelled once `grace` has passed: a keyring that answers keeps the
// answers the end still needs (a finishing round's record checks the account), one that
// does not holds the end no longer than that.
void end_all_calls(Shared& shared, std::chrono::milliseconds grace) {
    {
        auto state = shared.state.lock();
        state->ended = true;
        // Each is cancelled on its own context, by the thread that runs it, as at its deadline.
        for (InFlight& call : state->in_flight) {
            call.ended = true;
            GSource* source = grace.count() > 0 ? g_timeout_source_new(static_cast<guint>(grace.count()))
                                                : g_idle_source_new();
            g_source_set_callback(source, cancel_now, g_object_ref(call.cancellable), g_object_unref);
            g_source_attach(source, call.context);
            g_source_unref(source);
        }
        shared.state.notify_all();
    }
    ThreadHandle looker = shared.looker.exchange(ThreadHandle{});
    if (looker.joinable()) (void)looker.join();
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(SecretServiceConfig config)
    : m_shared(std::make_shared<Shared>(std::move(config))) {}

SecretServiceCredentialStore::~SecretServiceCredentialStore() { end_all_calls(*m_shared, {}); }

void SecretServiceCredentialStore::end_calls() { end_all_calls(*m_shared, m_shared->config.loop_limit); }

void SecretServiceCredentialStore::connect_ahead() { start_looking(*m_shared, std::nullopt); }

void SecretServiceCredentialStore::when_answering_again(std::function<void()> hook) {
    m_shared->on_answering_again.set(std::move(hook));
}

Status SecretServiceCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    const std::string label = entry.target_name();
    auto attributes = attributes_of(entry);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    return call(*m_shared, Use::Change, [&](SecretService* service, const Step& step) -> Result<void, Failure> {
        auto reply = TRY(step([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_store(service, credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), cancellable, done, data);
        }));
        GError* raw = nullptr;
        secret_service_store_finish(service, reply.get(), &raw);
        return checked(raw);
    });
}

Result<std::optional<std::string>> SecretServiceCredentialStore::read(const CredentialEntry& entry) {
    auto attributes = attributes_of(entry);
    return call(*m_shared, Use::Read,
                [&](SecretService* service, const Step& step) -> Result<std::optional<std::string>, Failure> {
                    auto reply = TRY(step([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                        secret_service_lookup(service, credential_schema(), attributes.get(), cancellable, done,
                                              data);
                    }));
                    GError* raw = nullptr;
                    ValuePtr value(secret_service_lookup_finish(service, reply.get(), &raw));
                    TRY(checked(raw));
                    if (!value) return std::optional<std::string>{};
                    gsize length = 0;
                    const gchar* bytes = secret_value_get(value.get(), &length);
                    return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
                });
}

Status SecretServiceCredentialStore::remove(const CredentialEntry& entry) {
    auto attributes = attributes_of(entry);
    return call(*m_shared, Use::Change, [&](SecretService* service, const Step& step) -> Result<void, Failure> {
        // libsecret's own clear skips locked items without a word, so each item is handled
        // here: the locked ones unlocked first (the keyring may ask the user), then all deleted.
        ObjectList items = TRY(search_all(service, attributes.get(), step));
        BorrowedList locked;
        guint locked_count = 0;
        for (GList* item = items.get(); item; item = item->next) {
            if (!secret_item_get_locked(SECRET_ITEM(item->data))) continue;
            locked.reset(g_list_prepend(locked.release(), item->data));
            ++locked_count;
        }
        // From here on a failure is not tried again: the user would only be asked once more.
        if (locked) {
            auto reply = TRY(step([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_unlock(service, locked.get(), cancellable, done, data);
            }));
            GError* raw = nullptr;
            GList* unlocked = nullptr;
            const gint count = secret_service_unlock_finish(service, reply.get(), &unlocked, &raw);
            ObjectList unlocked_items(unlocked);
            TRY(checked(raw, Retry::Pointless));
            if (count < static_cast<gint>(locked_count)) {
                return fail(Failure{"the keyring stayed locked", Retry::Pointless});
            }
        }
        for (GList* item = items.get(); item; item = item->next) {
            auto* secret_item = SECRET_ITEM(item->data);
            auto reply = TRY(step([&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_item_delete(secret_item, cancellable, done, data);
            }));
            GError* raw = nullptr;
            secret_item_delete_finish(secret_item, reply.get(), &raw);
            TRY(checked(raw, Retry::Pointless));
        }
        // Deleted only when nothing of the entry is left, locked or not.
        ObjectList left = TRY(search_all(service, attributes.get(), step));
        if (left) return fail(Failure{"the keyring still holds the entry", Retry::Pointless});
        return {};
    });
}

}  // namespace qf

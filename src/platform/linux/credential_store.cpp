#include "platform/linux/credential_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <string>
#include <type_traits>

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

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AsyncResultPtr = std::unique_ptr<GAsyncResult, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

// Whether a failed call is worth a second attempt on a new connection.
enum class Retry { Worth, Pointless };

// Why a call failed, in the keyring's words, and whether a second attempt may help.
struct Failure {
    std::string text;
    Retry retry = Retry::Worth;
};

// One call's deadline, and the limit it came from (for the text of a time-out).
struct Budget {
    Clock::time_point deadline;
    std::chrono::milliseconds limit;
};

std::string error_text(const GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// The attribute table points into `entry`, which must outlive it.
AttributesPtr attributes_of(const CredentialEntry& entry) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    return AttributesPtr(table);
}

// Where an operation's callback leaves its result, and whether it came only after the
// deadline had cancelled the operation.
struct Reply {
    GCancellable* cancellable = nullptr;
    GAsyncResult* result = nullptr;
    bool late = false;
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

}  // namespace

struct SecretServiceCredentialStore::Connection {
    Connection(ContextPtr signal_context, SecretService* open_service)
        : context(std::move(signal_context)), service(open_service) {}
    ~Connection() { g_object_unref(service); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The service was made on this context, so its own signals are delivered there.
    ContextPtr context;
    SecretService* service;
};

namespace {

using Connection = SecretServiceCredentialStore::Connection;

Failure failure_of(const GError* error) {
    // A prompt the user dismissed is not asked again.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return Failure{error_text(error, "the keyring refused"), cancelled ? Retry::Pointless : Retry::Worth};
}

// Starts one asynchronous libsecret operation with `start` (a cancellable, a callback, its
// data) on `context`, made this thread's default meanwhile, and runs the context until
// the operation reports or the deadline passes. At the deadline the operation is cancelled;
// one that does not end at once is left behind with its few bytes, since the keyring may
// never answer it. What reports only after the deadline counts as no answer.
template <class Start>
Result<AsyncResultPtr, Failure> run_until(GMainContext* context, const Budget& budget, const Start& start) {
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(budget.deadline - Clock::now(), Clock::duration::zero()));
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(timer, cancel_now, cancellable, nullptr);
    g_source_attach(timer, context);

    auto* reply = new Reply{cancellable};
    start(cancellable, on_reply, reply);
    while (!reply->result && !g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context, TRUE);
    // A cancelled operation that can end at once does so here and lets go of what it holds.
    while (!reply->result && g_main_context_iteration(context, FALSE)) {
    }

    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    AsyncResultPtr result(reply->result);
    const bool answered = result && !reply->late;
    if (result) {
        delete reply;
        g_object_unref(cancellable);
    }  // else both stay with an operation that may still report
    if (!answered) {
        return fail(Failure{
            "the keyring did not answer within " + std::to_string(budget.limit.count()) + " ms", Retry::Pointless});
    }
    return result;
}

// run_until on a context of the operation's own.
template <class Start>
Result<AsyncResultPtr, Failure> run_until(const Budget& budget, const Start& start) {
    ContextPtr context(g_main_context_new());
    return run_until(context.get(), budget, start);
}

Result<std::shared_ptr<Connection>, Failure> open_connection(const Budget& budget) {
    ContextPtr context(g_main_context_new());
    auto reply = run_until(context.get(), budget, [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, done, data);
    });
    if (!reply) return fail(std::move(reply.error()));
    GError* raw = nullptr;
    SecretService* service = secret_service_open_finish(reply->get(), &raw);
    ErrorPtr error(raw);
    if (!service) return fail(raw ? failure_of(raw) : Failure{"no secret service"});
    return std::make_shared<Connection>(std::move(context), service);
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(SecretServiceConfig config) : m_config(config) {}

SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

std::shared_ptr<Connection> SecretServiceCredentialStore::cached() {
    return m_connection.copy();  // poisoned or not: it holds a pointer at worst stale
}

void SecretServiceCredentialStore::forget(const std::shared_ptr<Connection>& failed) {
    // Another call may have made a new one meanwhile: that one stays.
    auto held = m_connection.lock();
    if (*held == failed) held->reset();
}

// Runs one libsecret operation on the kept connection, or on a new one, which is then kept:
// `start` begins it (the service, a cancellable, a callback and its data) and `finish` takes
// its result (the service, the result, where to put an error) to the call's value. When it
// fails on a kept connection, the connection is dropped and the operation runs once more on
// a new one, within the same deadline.
template <class Start, class Finish>
auto SecretServiceCredentialStore::call(const Start& start, const Finish& finish) {
    using Outcome = Result<std::invoke_result_t<Finish, SecretService*, GAsyncResult*, GError**>>;
    const Budget budget{Clock::now() + m_config.limit, m_config.limit};
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Connection> connection = cached();
        const bool kept = connection != nullptr;
        if (!kept) {
            auto opened = open_connection(budget);
            if (!opened) return Outcome(fail(std::move(opened.error().text)));
            connection = std::move(*opened);
            auto held = m_connection.lock();
            if (!*held) *held = connection;
        }
        drain(connection->context.get());
        auto reply = run_until(budget, [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            start(connection->service, cancellable, done, data);
        });
        Failure failure;
        if (reply) {
            GError* raw = nullptr;
            auto value = finish(connection->service, reply->get(), &raw);
            ErrorPtr error(raw);
            if (!raw) return Outcome(std::move(value));
            failure = failure_of(raw);
        } else {
            failure = std::move(reply.error());
        }
        forget(connection);
        if (!kept || attempt > 0 || failure.retry == Retry::Pointless) return Outcome(fail(std::move(failure.text)));
    }
}

Status SecretServiceCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    const std::string label = entry.target_name();
    auto attributes = attributes_of(entry);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    TRY(call(
        [&](SecretService* service, GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_store(service, credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), cancellable, done, data);
        },
        secret_service_store_finish));
    return {};
}

Result<std::optional<std::string>> SecretServiceCredentialStore::read(const CredentialEntry& entry) {
    auto attributes = attributes_of(entry);
    return call(
        [&](SecretService* service, GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_lookup(service, credential_schema(), attributes.get(), cancellable, done, data);
        },
        [](SecretService* service, GAsyncResult* result, GError** error) -> std::optional<std::string> {
            ValuePtr value(secret_service_lookup_finish(service, result, error));
            if (!value) return std::nullopt;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::string(bytes ? bytes : "", bytes ? length : 0);
        });
}

Status SecretServiceCredentialStore::remove(const CredentialEntry& entry) {
    auto attributes = attributes_of(entry);
    // Nothing to delete is no error: FALSE without one.
    TRY(call(
        [&](SecretService* service, GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_clear(service, credential_schema(), attributes.get(), cancellable, done, data);
        },
        secret_service_clear_finish));
    return {};
}

}  // namespace qf

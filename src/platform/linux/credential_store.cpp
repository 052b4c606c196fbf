#include "platform/linux/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace qf {

namespace {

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

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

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

Result<ServicePtr> connect() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service) return fail(error_text(raw, "no secret service"));
    return ServicePtr(service);
}

}  // namespace

Status SecretServiceCredentialStore::write(const CredentialEntry& entry, std::string_view secret) {
    auto service = TRY(connect());
    auto attributes = attributes_of(entry);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    const std::string label = entry.target_name();
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(service.get(), credential_schema(), attributes.get(),
                                            SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok) return fail(error_text(raw, "the secret service refused to store the secret"));
    return {};
}

Result<std::optional<std::string>> SecretServiceCredentialStore::read(const CredentialEntry& entry) {
    auto service = TRY(connect());
    auto attributes = attributes_of(entry);
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(service.get(), credential_schema(), attributes.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (raw) return fail(error_text(raw, "lookup failed"));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
}

Status SecretServiceCredentialStore::remove(const CredentialEntry& entry) {
    auto service = TRY(connect());
    auto attributes = attributes_of(entry);
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to delete.
    (void)secret_service_clear_sync(service.get(), credential_schema(), attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (raw) return fail(error_text(raw, "delete failed"));
    return {};
}

}  // namespace qf

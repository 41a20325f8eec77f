/*
 * Keeps named secrets in the desktop keyring through libsecret. Storing, looking up and erasing
 * are blocking calls that share one schema and use the name as the "setting" attribute, so a
 * secret is found under the name it was stored with. Each call reports through finish(), which
 * sets the text that lastError() returns.
 */
#include "state/secret_keeper.h"

#include <libsecret/secret.h>

namespace bm {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.brindlemoor.Settings",
        SECRET_SCHEMA_NONE,
        {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

class DesktopKeyring final : public SecretKeeper {
public:
    bool store(std::string_view name, const SecretBuffer& secret) override {
        const std::string key(name);
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, ("Brindlemoor " + key).c_str(),
                                                       secret.c_str(), nullptr, &error, "setting", key.c_str(), nullptr);
        return finish(ok, error);
    }

    std::optional<SecretBuffer> lookup(std::string_view name) override {
        const std::string key(name);
        GError* error = nullptr;
        // libsecret's non-pageable memory, wiped by secret_password_free, until it is ours.
        gchar* secret =
            secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "setting", key.c_str(), nullptr);
        if (!finish(secret != nullptr, error)) {
            // A null secret without a GError means that no item matched, so finish() left the text
            // empty.
            if (lastError_.empty()) lastError_ = "not in the keyring";
            return std::nullopt;
        }
        // Must be built before the free below, which wipes the memory it reads.
        SecretBuffer value{std::string_view(secret)};
        secret_password_free(secret);
        return value;
    }

    bool erase(std::string_view name) override {
        const std::string key(name);
        GError* error = nullptr;
        const gboolean ok = secret_password_clear_sync(schema(), nullptr, &error, "setting", key.c_str(), nullptr);
        // libsecret returns false without an error when nothing matched, so erasing an absent
        // secret counts as success.
        return finish(ok || error == nullptr, error);
    }

    std::string lastError() const override { return lastError_; }

private:
    // Takes ownership of error and frees it; an error means failure whatever ok says.
    bool finish(bool ok, GError* error) {
        lastError_.clear();
        if (error) {
            lastError_ = error->message ? error->message : "keyring error";
            g_error_free(error);
            return false;
        }
        return ok;
    }
    std::string lastError_;
};

}  // namespace

std::unique_ptr<SecretKeeper> makeDesktopKeyring() { return std::make_unique<DesktopKeyring>(); }

}  // namespace bm

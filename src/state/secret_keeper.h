#pragma once
// Where secrets (the remote-receiver password) are kept instead of the plain settings file:
// the desktop keyring. Main thread.

#include "platform/secret_buffer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

class SecretKeeper {
public:
    virtual ~SecretKeeper() = default;
    virtual bool store(std::string_view name, const SecretBuffer& secret) = 0;
    virtual std::optional<SecretBuffer> lookup(std::string_view name) = 0;
    virtual bool erase(std::string_view name) = 0;
    // Why the last call failed, for the log (never holds the secret).
    virtual std::string lastError() const = 0;
};

// The desktop keyring through libsecret (Secret Service over the session bus). Calls fail,
// with lastError() saying why, where no keyring runs.
std::unique_ptr<SecretKeeper> makeDesktopKeyring();

}  // namespace bm

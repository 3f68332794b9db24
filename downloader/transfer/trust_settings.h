#pragma once
// The certificate authorities a user names instead of the system's: a bundle file, or a hashed
// folder. They are checked when the settings are read, so that a typo is refused at start in the
// user's words instead of failing every https download in the TLS library's.

#include "common/outcome.h"
#include "common/settings.h"

namespace sd {

/// Refuses (kUsage) a bundle that is missing, unreadable, a folder or holds no PEM certificate,
/// and a hashed folder that is missing or no folder; success when neither is given.
Outcome trust_settings_refused(const Settings& settings);

/// True when `text` holds at least one PEM certificate block whose body is a whole DER sequence.
bool holds_pem_certificate(const std::string& text);

}  // namespace sd

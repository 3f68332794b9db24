#pragma once
// What a download will put on the wire, decided once, alike for the download itself and for a
// plan's fetch ahead of it.

#include <memory>

#include "common/outcome.h"
#include "common/request.h"
#include "transfer/fetch.h"

namespace sd {

/// Turns `request` into the request its download makes: its settings read, its address resolved
/// against the page, the conditions from the destination's record. Fails with kUsage for a bad
/// setting, with kRefused for an address that is refused (`prepared->url` is set once the address
/// is resolved, empty before), and with kOtherFile when the download keeps the destination's file
/// without making any request. With `like` (the settings of an earlier download), settings whose
/// texts are the same are shared, not read again.
Outcome prepare(const Request& request, PreparedRequest* prepared,
                const std::shared_ptr<const Settings>& like = nullptr);

}  // namespace sd

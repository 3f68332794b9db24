#pragma once
// What a server's reply means for the download, alike whichever transfer library fetched it:
// which statuses hold the picture, which redirects are followed, and the reasons for the rest.

#include <cstdint>
#include <string>

#include "outcome.h"

namespace sd {

/// The most redirects followed for one download.
constexpr int kMaxRedirects = 10;

/// True for the statuses whose Location is followed.
bool is_redirect(long status);

/// What a final reply (not a redirect) means: only 200 and 203 hold the picture; 400 and above
/// are HTTP errors; anything else holds no picture.
Outcome judge_final_status(long status);

/// Whether a redirect with the Location `location` is followed to `target`, the absolute address
/// that `location` resolves to (empty when it resolves to no web address). Only http and https
/// targets are followed; a reply without a Location holds no picture.
Outcome judge_redirect(long status, const std::string& location, const std::string& target);

/// Nothing arrived for `seconds`.
Outcome stalled(double seconds);

/// The resource is larger than `max_bytes`.
Outcome too_large(std::int64_t max_bytes);

}  // namespace sd

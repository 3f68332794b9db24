#pragma once
// Look-ahead on libcurl (transfer/fetch.h's begin_look_ahead): the keeper fetches the requests that
// the crawler's pass is about to make, in their order, several at a time (a window of them, as a
// browser's preload scanner does), and hands each one to the download that then makes exactly
// that request. Bodies wait in unnamed files of the keeper's private folder, never in the run's.

#include <memory>

#include "transfer/curl_jobs.h"
#include "transfer/fetch.h"

namespace sd {

/// The fetch ahead that makes exactly this request, taken out of the look-ahead with every
/// planned fetch before it, which is dropped; null when there is none. Its body goes to its
/// spool.
std::unique_ptr<Job> claim_look_ahead(const PreparedRequest& request);

/// Starts the fetches ahead that may start now (while a run waits for its own).
void look_ahead_goes_on();

/// True while the plan grows as its page comes and the window has room for more: the transfers
/// are driven in short waits, so that what the crawler adds is fetched at once.
bool look_ahead_waits_for_plan();

/// True while fetches ahead are on the wire.
bool looking_ahead();

}  // namespace sd

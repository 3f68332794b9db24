#pragma once
// Look-ahead: the keeper fetches the downloads that the crawler's pass is about to ask for, in
// their order, several at a time (a window of them, as a browser's preload scanner does), and
// hands each one to the run that then asks for exactly that request. Bodies wait in unnamed
// files of the keeper's private folder, never in the run's.

#include <memory>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/web_address.h"
#include "store/output_file.h"
#include "transfer/curl_jobs.h"

struct pollfd;

namespace sd {

/// A download that the pass will ask for, as its request will be made.
struct Planned {
  WebAddress url;
  Settings settings;
  Validators conditions;
};

/// The most downloads fetched ahead and not yet claimed, and the most bytes they may hold.
constexpr int kLookAheadWindow = 64;
constexpr std::int64_t kLookAheadBytes = std::int64_t{64} << 20;

/// Replaces what is fetched ahead with `plan`, in order, its bodies held in `folder`. An empty
/// plan drops everything.
void look_ahead(std::vector<Planned> plan, const std::string& folder);

/// Drops every fetch ahead at once: what is on the wire is given up, what arrived is thrown away.
void drop_look_ahead();

/// The fetch ahead that makes exactly this request (address, Referer's page, conditions,
/// settings), taken out of the look-ahead with every planned fetch before it, which is dropped;
/// null when there is none. Its body goes to its spool.
std::unique_ptr<Job> claim_look_ahead(const WebAddress& url, const Settings& settings,
                                      const Validators& conditions);

/// Waits up to `wait_ms` for the descriptors to be readable while the fetches ahead go on.
void wait_looking_ahead(pollfd* fds, int count, int wait_ms);

/// True while fetches ahead are on the wire.
bool looking_ahead();

}  // namespace sd

// Look-ahead's policy (transfer/look_ahead.h).

#include "transfer/look_ahead.h"

#include <algorithm>
#include <map>

namespace sd {

std::string host_key(const PreparedRequest& request) {
  return host_key(request.url, *request.settings);
}

std::string host_key(const WebAddress& url, const Settings& settings) {
  return url.origin() + " " + settings.proxy_for(url.scheme);
}

bool asks_again(bool ahead, bool asked_again_before, bool kept_connection, bool reply_begun) {
  if (asked_again_before) return false;
  return ahead || (kept_connection && !reply_begun);
}

std::vector<LookAheadPolicy::Id> LookAheadPolicy::replace(Source source) {
  std::vector<Id> dropped;
  for (Entry& entry : window_) {
    if (entry.state != State::kPlanned) dropped.push_back(entry.id);
    uncount(entry);
  }
  window_.clear();
  full_.clear();
  source_ = std::move(source);
  read_plan();
  return dropped;
}

// Reads planned downloads into the window while it has room. A download whose address the window
// holds already, or whose run is being served (its file may be stored meanwhile, and the later
// download then asks differently), is left to its run.
void LookAheadPolicy::read_plan(const WebAddress* served) {
  PreparedRequest next;
  while (source_ && window_.size() < static_cast<std::size_t>(kLookAheadWindow)) {
    const Planned planned = source_(&next);
    plan_waits_ = planned == Planned::kNotYet;
    if (planned == Planned::kNotYet) break;
    if (planned == Planned::kEnd) {
      source_ = nullptr;
      break;
    }
    if (served != nullptr && next.url == *served) continue;
    const bool named = std::any_of(window_.begin(), window_.end(), [&](const Entry& entry) {
      return entry.request.url == next.url;
    });
    if (named) continue;
    Entry entry{++last_id_, std::move(next), "", State::kPlanned, 0};
    entry.host = host_key(entry.request);
    window_.push_back(std::move(entry));
  }
}

int LookAheadPolicy::share(const std::string& host) const {
  const auto http2 = http2_shares_.find(host);
  return http2 == http2_shares_.end() ? kAheadPerHost : http2->second;
}

std::vector<LookAheadPolicy::Start> LookAheadPolicy::starts() {
  if (waiting_for_plan()) read_on();  // a plan that grows may hold more by now
  std::map<std::string, int> busy;    // by host: its fetches on the wire
  int on_the_wire = 0;
  for (const Entry& entry : window_) {
    if (entry.state == State::kFetching || entry.state == State::kPaused) {
      ++busy[entry.host];
      ++on_the_wire;
    }
  }
  // A host whose connection was full, and whose fetches still hold it: none of them has ended.
  std::set<std::string> still_full;
  for (const std::string& host : full_) {
    if (busy[host] > 0) still_full.insert(host);
  }
  std::vector<Start> starting;
  for (Entry& entry : window_) {
    if (bytes_ >= kLookAheadBytes || on_the_wire >= kOnTheWire) break;
    if (entry.state != State::kPlanned) continue;
    int& host = busy[entry.host];
    if (host >= share(entry.host) || still_full.count(entry.host) > 0) continue;
    ++host;
    ++on_the_wire;
    entry.state = State::kFetching;
    starting.push_back({entry.id, &entry.request});
  }
  return starting;
}

LookAheadPolicy::Entry* LookAheadPolicy::find(Id id) {
  for (Entry& entry : window_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

void LookAheadPolicy::uncount(Entry& entry) {
  bytes_ -= entry.counted;
  entry.counted = 0;
}

bool LookAheadPolicy::may_hold(Id id, std::int64_t bytes) {
  Entry* entry = find(id);
  if (entry == nullptr) return true;  // claimed: its run's
  if (bytes <= entry->counted) return true;
  if (bytes_ + bytes - entry->counted > kLookAheadBytes) {
    entry->state = State::kPaused;
    return false;
  }
  bytes_ += bytes - entry->counted;
  entry->counted = bytes;
  entry->state = State::kFetching;
  return true;
}

std::vector<LookAheadPolicy::Id> LookAheadPolicy::to_go_on() {
  std::vector<Id> going_on;
  for (const Entry& entry : window_) {
    if (bytes_ >= kLookAheadBytes) break;
    if (entry.state == State::kPaused) going_on.push_back(entry.id);
  }
  return going_on;
}

void LookAheadPolicy::ended(Id id, Ending how) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  full_.erase(entry->host);  // a stream of its connection is free
  entry->state = how == Ending::kNothing ? State::kNothing : State::kHolding;
  if (how != Ending::kWhole) uncount(*entry);
}

void LookAheadPolicy::no_stream(Id id, int carried) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  uncount(*entry);
  entry->state = State::kPlanned;
  http2_shares_[entry->host] = std::min(share(entry->host), std::max(carried - 1, 0));
  full_.insert(entry->host);
}

void LookAheadPolicy::speaks_http2(const std::string& host) {
  http2_shares_.emplace(host, kAheadPerHttp2Host);  // a share lowered stays so
}

LookAheadPolicy::Claim LookAheadPolicy::claim(const PreparedRequest& request) {
  Claim claim;
  full_.clear();  // the run before has ended, and its stream with it
  const auto found = std::find_if(window_.begin(), window_.end(),
                                  [&](const Entry& entry) { return entry.request == request; });
  if (found == window_.end()) return claim;
  // The planned downloads before it will not be asked for: the pass has gone past them.
  for (auto it = window_.begin(); it != found; ++it) {
    if (it->state != State::kPlanned) claim.dropped.push_back(it->id);
    uncount(*it);
  }
  if (found->state != State::kPlanned && found->state != State::kNothing) claim.id = found->id;
  if (found->state == State::kNothing) claim.dropped.push_back(found->id);
  uncount(*found);
  const WebAddress served = found->request.url;
  window_.erase(window_.begin(), found + 1);
  read_plan(&served);
  return claim;
}

}  // namespace sd

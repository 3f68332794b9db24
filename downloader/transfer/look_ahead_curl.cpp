// The fetches ahead on libcurl (transfer/look_ahead_curl.h): the look-ahead's policy decides, and
// each fetch it starts is a job of the one multi handle, its body in a spool of its own.

#include "transfer/look_ahead_curl.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/files.h"
#include "platform/posix_only.h"
#include "transfer/look_ahead.h"

namespace sd {

namespace {

bool never() {
  return false;
}

struct Ahead {
  std::unique_ptr<Job> job;
  bool ended = false;  // told to the policy
};

// The policy, the fetches it started and the folder of their spools; and the connection made
// ahead for the page of the pass to come.
struct LookAhead {
  LookAheadPolicy policy;
  std::map<LookAheadPolicy::Id, Ahead> fetches;
  std::string folder;
  std::unique_ptr<Job> connecting;
};
LookAhead g_ahead;

void give_up(const std::vector<LookAheadPolicy::Id>& ids) {
  for (LookAheadPolicy::Id id : ids) {
    const auto found = g_ahead.fetches.find(id);
    if (found == g_ahead.fetches.end()) continue;
    found->second.job->give_up();
    g_ahead.fetches.erase(found);
  }
}

// The spools given back, emptied, for the next fetches: a file made and removed for every
// picture costs the file system more than the picture's bytes (ext4 looks past every inode freed
// lately before it hands out a new one), and a long page's pass made a thousand of them.
std::vector<FILE*> g_free_spools;

// Tells the policy which hosts the connections found to speak HTTP/2 (those of runs too, as the
// page's), and how the fetches that ended did: a failed one keeps its outcome for its run, not
// its bytes.
void tell_policy() {
  for (const std::string& host : hosts_found_speaking_http2()) g_ahead.policy.speaks_http2(host);
  std::vector<LookAheadPolicy::Id> planned_again;
  for (auto& [id, ahead] : g_ahead.fetches) {
    Job& job = *ahead.job;
    if (ahead.ended || !job.done()) continue;
    ahead.ended = true;
    if (job.no_stream_beside() > 0) {
      g_ahead.policy.no_stream(id, job.no_stream_beside());
      planned_again.push_back(id);
    } else if (job.holds_nothing()) {
      g_ahead.policy.ended(id, Ending::kNothing);
    } else if (!job.outcome().ok()) {
      job.release_spool();
      g_ahead.policy.ended(id, Ending::kFailed);
    } else {
      g_ahead.policy.ended(id, Ending::kWhole);
    }
  }
  for (LookAheadPolicy::Id id : planned_again) g_ahead.fetches.erase(id);  // started afresh
}

// Those paused for the window's bytes go on first, in the page's order, then the fetches the
// policy starts.
void fill_window() {
  tell_policy();
  for (LookAheadPolicy::Id id : g_ahead.policy.to_go_on()) {
    const auto found = g_ahead.fetches.find(id);
    if (found != g_ahead.fetches.end()) found->second.job->go_on();
  }
  for (const LookAheadPolicy::Start& start : g_ahead.policy.starts()) {
    FILE* spool = take_spool(g_ahead.folder);
    if (spool == nullptr) {
      g_ahead.policy.ended(start.id, Ending::kNothing);  // its run fetches it
      continue;
    }
    const LookAheadPolicy::Id id = start.id;
    auto job = std::make_unique<Job>(
        *start.request, never, nullptr, spool,
        [id](std::int64_t bytes) { return g_ahead.policy.may_hold(id, bytes); });
    Job& started = *job;
    g_ahead.fetches[id].job = std::move(job);
    started.start();
  }
}

// The pass's plan goes, with every fetch it started, and the page's spare is wanted no more.
void drop_plan() {
  give_up(g_ahead.policy.replace(nullptr));
  g_ahead.connecting.reset();
  spare_connection_for("");
}

// The spools kept for the next fetches go too, once nothing is fetched ahead: a keeper between
// passes, or whose pass was interrupted, holds no file.
void close_free_spools() {
  for (FILE* spool : g_free_spools) std::fclose(spool);
  g_free_spools.clear();
}

}  // namespace

FILE* take_spool(const std::string& folder) {
  if (g_free_spools.empty()) return unnamed_file(folder);
  FILE* spool = g_free_spools.back();
  g_free_spools.pop_back();
  return spool;
}

void give_back_spool(FILE* spool) {
  if (g_free_spools.size() < static_cast<std::size_t>(kLookAheadWindow) &&
      std::fflush(spool) == 0 && empty_file(spool)) {
    g_free_spools.push_back(spool);
  } else {
    std::fclose(spool);
  }
}

// The connections made ahead for the page (while the user answered, and its spare) are there
// for the plan's first fetches that need one: a plan of nothing (the pass's end) closes those
// not taken.
void begin_look_ahead(LookAheadPolicy::Source plan, const std::string& folder, bool grows) {
  // The plan of a page about to come keeps the page's connections: the page's own request is yet
  // to take the one made ahead, and its spare is yet to be made.
  if (!grows) drop_plan();
  forget_names_not_found();
  g_ahead.folder = folder;
  give_up(g_ahead.policy.replace(std::move(plan)));
  fill_window();
  if (g_ahead.policy.held() == 0 && !g_ahead.policy.waiting_for_plan()) {
    close_connections_made_ahead();
    close_free_spools();
  }
}

void read_on_look_ahead() {
  fill_window();
}

bool look_ahead_waits_for_plan() {
  return g_ahead.policy.waiting_for_plan();
}

// Every fetch started is in the policy's window until it is claimed or dropped.
void end_look_ahead() {
  drop_plan();
  close_connections_made_ahead();
  close_free_spools();
}

// A host that a connection is kept to needs none made ahead: the request goes out on that one.
// Either way the page's request gets its spare connection beside it.
void connect_ahead(const PreparedRequest& request) {
  spare_connection_for(host_key(request));
  if (connected_to(host_key(request))) return;
  g_ahead.connecting = std::make_unique<Job>(request, never, nullptr, nullptr);
  g_ahead.connecting->start_connection_only();
}

std::unique_ptr<Job> claim_look_ahead(const PreparedRequest& request) {
  tell_policy();
  const LookAheadPolicy::Claim claim = g_ahead.policy.claim(request);
  give_up(claim.dropped);
  std::unique_ptr<Job> job;
  const auto found = g_ahead.fetches.find(claim.id);
  if (found != g_ahead.fetches.end()) {
    job = std::move(found->second.job);
    g_ahead.fetches.erase(found);
    job->leave_window();  // the run's now: a paused one goes on
  }
  fill_window();
  return job;
}

void look_ahead_goes_on() {
  fill_window();
}

void wait_looking_ahead(pollfd* fds, int count, int wait_ms) {
  // While transfers run, a wait of 500 ms is cut to 100, so that places in the window are soon
  // refilled.
  drive_jobs(looking_ahead() ? std::min(wait_ms, 100) : wait_ms, fds, count);
  fill_window();
}

bool looking_ahead() {
  return jobs_on_the_wire() > 0;
}

}  // namespace sd

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

#include "platform/files.h"
#include "transfer/look_ahead.h"

namespace sd {

namespace {

bool never() {
  return false;
}

struct Ahead {
  PreparedRequest planned;
  std::unique_ptr<Job> job;  // once started
};

// The plan being fetched ahead, in page order, the folder of its bodies, and what they hold.
struct LookAhead {
  std::deque<std::unique_ptr<Ahead>> plan;
  std::string folder;
  Budget budget = {kLookAheadBytes, 0};
};
LookAhead g_ahead;

// The fetches ahead that failed keep their outcome for their run, not their bytes.
void release_failed() {
  for (auto& ahead : g_ahead.plan) {
    Job* job = ahead->job.get();
    if (job != nullptr && job->done() && !job->outcome().ok() && job->spool() != nullptr) {
      job->release_spool();
    }
  }
}

// Starts planned fetches in order while the window has room, no host taking more than its share
// of connections.
void fill_window() {
  release_failed();
  int held = 0;
  std::map<std::string, int> on_the_wire;  // by host
  for (auto& ahead : g_ahead.plan) {
    if (ahead->job == nullptr) continue;
    ++held;
    if (!ahead->job->done()) ++on_the_wire[ahead->job->host_key()];
  }
  // Those paused for the window's bytes go on first, in the page's order, as it has room.
  for (auto& ahead : g_ahead.plan) {
    if (g_ahead.budget.held >= g_ahead.budget.limit) break;
    if (ahead->job != nullptr && ahead->job->paused()) ahead->job->go_on();
  }
  for (auto& ahead : g_ahead.plan) {
    if (held >= kLookAheadWindow || g_ahead.budget.held >= g_ahead.budget.limit) break;
    if (ahead->job != nullptr) continue;
    const PreparedRequest& p = ahead->planned;
    const std::string host = host_key(p);
    if (!multiplexes(host) && on_the_wire[host] >= kAheadPerHost) continue;
    FILE* spool = unnamed_file(g_ahead.folder);
    if (spool == nullptr) return;  // nothing more is fetched ahead
    ahead->job = std::make_unique<Job>(p, never, nullptr, spool, &g_ahead.budget);
    ahead->job->start();
    ++held;
    ++on_the_wire[host];
  }
}

}  // namespace

void fetch_ahead(std::vector<PreparedRequest> plan, const std::string& folder) {
  drop_fetches_ahead();
  forget_names_not_found();
  g_ahead.folder = folder;
  for (PreparedRequest& p : plan) {
    g_ahead.plan.push_back(std::make_unique<Ahead>());
    g_ahead.plan.back()->planned = std::move(p);
  }
  fill_window();
}

void drop_fetches_ahead() {
  for (auto& ahead : g_ahead.plan) {
    if (ahead->job != nullptr) ahead->job->give_up();
  }
  g_ahead.plan.clear();
}

std::unique_ptr<Job> claim_look_ahead(const PreparedRequest& request) {
  std::size_t found = 0;
  while (found < g_ahead.plan.size() && !(g_ahead.plan[found]->planned == request)) ++found;
  if (found == g_ahead.plan.size()) return nullptr;
  // The planned downloads before it will not be asked for: the pass has gone past them.
  for (std::size_t i = 0; i < found; ++i) {
    if (g_ahead.plan.front()->job != nullptr) g_ahead.plan.front()->job->give_up();
    g_ahead.plan.pop_front();
  }
  std::unique_ptr<Ahead> ahead = std::move(g_ahead.plan.front());
  g_ahead.plan.pop_front();
  std::unique_ptr<Job> job = std::move(ahead->job);
  if (job != nullptr) job->leave_budget();  // the run's now
  fill_window();
  // Never started, or holding nothing to hand on: fetched as any download.
  if (job != nullptr && job->done() && job->holds_nothing()) return nullptr;
  return job;
}

void wait_fetching_ahead(pollfd* fds, int count, int wait_ms) {
  drive_jobs(looking_ahead() ? std::min(wait_ms, 100) : wait_ms, fds, count);
  fill_window();
}

bool looking_ahead() {
  return jobs_on_the_wire() > 0;
}

}  // namespace sd

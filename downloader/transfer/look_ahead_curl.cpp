#include <cstdio>
#include <deque>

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

std::deque<std::unique_ptr<Ahead>> g_plan;
std::string g_folder;

// Starts planned fetches in order while the window has room.
void fill_window() {
  int held = 0;
  std::int64_t bytes = 0;
  for (auto& ahead : g_plan) {
    if (ahead->job != nullptr) {
      ++held;
      bytes += ahead->job->received();
      continue;
    }
    if (held >= kLookAheadWindow || bytes >= kLookAheadBytes) break;
    FILE* spool = unnamed_file(g_folder);
    if (spool == nullptr) return;  // nothing more is fetched ahead
    ahead->job = std::make_unique<Job>(ahead->planned, never, nullptr, spool);
    ahead->job->start();
    ++held;
  }
}

}  // namespace

void fetch_ahead(std::vector<PreparedRequest> plan, const std::string& folder) {
  drop_fetches_ahead();
  g_folder = folder;
  for (PreparedRequest& p : plan) {
    g_plan.push_back(std::make_unique<Ahead>());
    g_plan.back()->planned = std::move(p);
  }
  fill_window();
}

void drop_fetches_ahead() {
  for (auto& ahead : g_plan) {
    if (ahead->job != nullptr) ahead->job->give_up();
  }
  g_plan.clear();
}

std::unique_ptr<Job> claim_look_ahead(const PreparedRequest& request) {
  std::size_t found = 0;
  while (found < g_plan.size() && !(g_plan[found]->planned == request)) ++found;
  if (found == g_plan.size()) return nullptr;
  // The planned downloads before it will not be asked for: the pass has gone past them.
  for (std::size_t i = 0; i < found; ++i) {
    if (g_plan.front()->job != nullptr) g_plan.front()->job->give_up();
    g_plan.pop_front();
  }
  std::unique_ptr<Ahead> ahead = std::move(g_plan.front());
  g_plan.pop_front();
  std::unique_ptr<Job> job = std::move(ahead->job);
  fill_window();
  // Never started, or holding nothing to hand on: fetched as any download.
  if (job != nullptr && job->done() && job->spool_failed()) return nullptr;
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

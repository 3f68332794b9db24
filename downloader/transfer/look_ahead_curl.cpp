/*
 * Keeps the plan as one queue in the order the pass will ask; an entry gains its job when its
 * fetch starts. Taking a plan, claiming from it and waiting all top up the window afterwards, so
 * no thread of its own is needed to start the next fetches. A claim that finds nothing leaves the
 * queue as it was.
 */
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
  Planned planned;
  std::unique_ptr<Job> job;  // once started
};

std::deque<std::unique_ptr<Ahead>> g_plan;
std::string g_folder;

bool same_settings(const Settings& a, const Settings& b) {
  return a.has_page == b.has_page && (!a.has_page || a.page.href() == b.page.href()) &&
         a.result_file == b.result_file && a.connect_timeout == b.connect_timeout &&
         a.stall_timeout == b.stall_timeout && a.max_time == b.max_time &&
         a.max_bytes == b.max_bytes && a.ca_file == b.ca_file && a.ca_path == b.ca_path &&
         a.keep_other_files == b.keep_other_files;
}

// Starts planned fetches in order while the window has room.
void fill_window() {
  int held = 0;
  std::int64_t bytes = 0;
  for (auto& ahead : g_plan) {
    if (ahead->job != nullptr) {
      ++held;
      // Counts what has arrived so far, not what is still to come: the byte limit holds back new
      // starts, and a fetch already started may carry the total past it.
      bytes += ahead->job->received();
      continue;
    }
    if (held >= kLookAheadWindow || bytes >= kLookAheadBytes) break;
    FILE* spool = unnamed_file(g_folder);
    // The entry stays unstarted in the queue, so the next call tries it again.
    if (spool == nullptr) return;  // nothing more is fetched ahead
    const Planned& p = ahead->planned;
    ahead->job = std::make_unique<Job>(p.url, p.settings, p.conditions, never, nullptr, spool);
    ahead->job->start();
    ++held;
  }
}

}  // namespace

void look_ahead(std::vector<Planned> plan, const std::string& folder) {
  drop_look_ahead();
  g_folder = folder;
  for (Planned& p : plan) {
    g_plan.push_back(std::make_unique<Ahead>());
    g_plan.back()->planned = std::move(p);
  }
  fill_window();
}

void drop_look_ahead() {
  for (auto& ahead : g_plan) {
    if (ahead->job != nullptr) ahead->job->give_up();
  }
  g_plan.clear();
}

std::unique_ptr<Job> claim_look_ahead(const WebAddress& url, const Settings& settings,
                                      const Validators& conditions) {
  std::size_t found = 0;
  while (found < g_plan.size()) {
    const Planned& p = g_plan[found]->planned;
    if (p.url.href() == url.href() && same_settings(p.settings, settings) &&
        p.conditions.etag == conditions.etag &&
        p.conditions.last_modified == conditions.last_modified) {
      break;
    }
    ++found;
  }
  if (found == g_plan.size()) return nullptr;
  // The planned downloads before it will not be asked for: the pass has gone past them.
  for (std::size_t i = 0; i < found; ++i) {
    if (g_plan.front()->job != nullptr) g_plan.front()->job->give_up();
    g_plan.pop_front();
  }
  std::unique_ptr<Ahead> ahead = std::move(g_plan.front());
  g_plan.pop_front();
  // Null when the window had not reached this entry yet. It has left the queue by now, so its
  // place is free for the refill below.
  std::unique_ptr<Job> job = std::move(ahead->job);
  fill_window();
  // Never started, or holding nothing to hand on: fetched as any download.
  if (job != nullptr && job->done() && job->spool_failed()) return nullptr;
  return job;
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

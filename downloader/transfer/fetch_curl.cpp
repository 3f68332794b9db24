// One http or https transfer on libcurl (transfer/curl_jobs.h): handed over from the look-ahead
// when it made exactly this request, otherwise made here.

#include <cstdio>
#include <memory>
#include <utility>

#include "transfer/curl_jobs.h"
#include "transfer/failures.h"
#include "transfer/fetch.h"
#include "transfer/look_ahead.h"
#include "transfer/look_ahead_curl.h"
#include "transfer/progress.h"
#include "transfer/trust_settings.h"

namespace sd {

namespace {

// Runs `job` until it is done, showing its progress; a download given up meanwhile gives it up,
// and every fetch ahead with it.
void run(Job& job, const Watch& watch, const std::string& name) {
  Progress progress(name, job.started() ? job.began() : std::chrono::steady_clock::now());
  job.show_progress(&progress);
  if (!job.started()) job.start();
  bool was_stopped = false;
  while (!job.done()) {
    if (watch.abandoned()) {
      end_look_ahead();
      job.give_up();
      break;
    }
    if (watch.stopped()) {
      // Nothing is read, so nothing arrives (the servers wait), and nothing is drawn: the line
      // goes before the shell speaks.
      job.show_progress(nullptr);
      progress.hide();
      was_stopped = true;
      drive_jobs_not(100);
      continue;
    }
    if (was_stopped) {
      restart_stall_clocks();
      job.show_progress(&progress);
      was_stopped = false;
    }
    drive_jobs(look_ahead_waits_for_plan() ? kPlanPollMs : 100, nullptr, 0);
    look_ahead_goes_on();
  }
  job.show_progress(nullptr);
  if (job.outcome().status != kOk && watch.abandoned()) end_look_ahead();
}

// The body that a fetch ahead holds, into the download's own output.
Outcome copy_spool(FILE* spool, OutputFile& output) {
  std::rewind(spool);
  return output.write_from(spool, "the body fetched ahead could not be read back");
}

}  // namespace

Outcome fetch(const PreparedRequest& request, const Watch& watch, OutputFile& output,
              Reply* reply) {
  if (std::unique_ptr<Job> ahead = claim_look_ahead(request)) {
    run(*ahead, watch, output.file_name());
    // A body that could not be held ahead (the keeper's folder was full) is fetched again into
    // the download's own file, as one at a time would have stored it.
    if (!ahead->holds_nothing()) {
      Outcome outcome = ahead->outcome();
      if (outcome.ok() && !ahead->reply().unchanged) outcome = copy_spool(ahead->spool(), output);
      *reply = ahead->reply();
      return outcome;
    }
  }
  Job job(request, watch.abandoned, &output, nullptr);
  run(job, watch, output.file_name());
  *reply = job.reply();
  return job.outcome();
}

// libcurl honours every setting: the proxies named must be proxies' addresses, and the
// authorities named must be there to trust.
Outcome settings_refused(const Settings& settings) {
  for (const auto& [index, proxy] :
       {std::make_pair(int{kHttpProxy}, &settings.http_proxy),
        std::make_pair(settings.https_proxy_setting(), &settings.https_proxy),
        std::make_pair(settings.all_proxy_setting(), &settings.all_proxy)}) {
    const std::string fault = proxy->empty() ? "" : proxy_fault(*proxy);
    if (!fault.empty()) {
      return {kUsage, std::string("bad setting ") + kSettingNames[index] + "=" +
                          settings.given[index] + ": " + fault};
    }
  }
  return trust_settings_refused(settings);
}

}  // namespace sd

#pragma once
// Transfers on libcurl, all driven by one multi handle for the process's life, so that they
// share its connections (and TLS sessions and DNS answers), run side by side when there are
// several (look-ahead), and are followed hop by hop through their redirects, each hop held to
// http and https and given the Referer that its own address deserves.

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/outcome.h"
#include "transfer/fetch.h"
#include "transfer/progress.h"

struct pollfd;

namespace sd {

struct JobState;

/// One download's transfer: its request and where its body goes, then, once done, its outcome
/// and what the reply said.
class Job {
 public:
  /// The body goes to `output` or, when it is null, to `spool` (an unnamed file of the keeper's),
  /// which the job owns and closes.
  Job(const PreparedRequest& request, bool (*abandoned)(), OutputFile* output, FILE* spool);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// Puts the job on the wire (its first hop). A job that cannot start is done at once.
  void start();
  bool started() const;
  bool done() const;
  /// Shown from now on, while the job runs.
  void show_progress(Progress* progress);
  /// Given up: the job is done with given_up() at once.
  void give_up();
  /// Bytes of the body received so far.
  std::int64_t received() const;

  const PreparedRequest& request() const { return request_; }
  FILE* spool() const { return spool_; }
  const Outcome& outcome() const { return outcome_; }
  const Reply& reply() const { return reply_; }
  /// The body could not be written to the spool: the job holds nothing to hand on.
  bool spool_failed() const;
  /// The socket of the connection the job uses, once it has one (-1 before).
  int socket() const;

 private:
  friend void drive_jobs(int, pollfd*, int);
  friend void restart_stall_clocks();
  void start_hop();
  void put_on_the_wire();
  void end_hop(int code);
  void finish(const Outcome& outcome);

  const PreparedRequest request_;
  FILE* const spool_;
  JobState* state_;
  Outcome outcome_;
  Reply reply_;
};

/// Advances every job on the wire, waiting up to `wait_ms` for something to happen to them or to
/// the `extra` descriptors (poll's form; their revents are set).
void drive_jobs(int wait_ms, pollfd* extra, int count);

/// Waits `wait_ms` while no job advances (a stopped run's).
void drive_jobs_not(int wait_ms);

/// Every job on the wire starts its stall time afresh (after a stop, which was no stall).
void restart_stall_clocks();

/// The number of jobs on the wire.
int jobs_on_the_wire();

}  // namespace sd

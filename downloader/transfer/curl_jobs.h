#pragma once
// Transfers on libcurl, all driven by one multi handle for the process's life, so that they
// share its connections (and TLS sessions and DNS answers), run side by side when there are
// several (look-ahead), and are followed hop by hop through their redirects, each hop held to
// http and https and given the Referer that its own address deserves.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/outcome.h"
#include "transfer/fetch.h"
#include "transfer/progress.h"

struct pollfd;

namespace sd {

struct JobState;

/// A spool for a fetch ahead's body, in `folder`: one given back emptied, or a new unnamed file;
/// null when none can be made (look_ahead_curl.cpp).
FILE* take_spool(const std::string& folder);
/// A spool that a job is done with, whose bytes go: kept, emptied, for the next fetch ahead.
void give_back_spool(FILE* spool);

/// What a fetch ahead asks before its body holds `bytes` in all (announced, or come): false when
/// it must wait, paused, with what it holds (the look-ahead's window is full).
using MayHold = std::function<bool(std::int64_t bytes)>;

/// One download's transfer: its request and where its body goes, then, once done, its outcome
/// and what the reply said.
class Job {
 public:
  /// The body goes to `output` or, when it is null, to `spool` (an unnamed file of the keeper's),
  /// which the job owns and closes. With `may_hold` (a fetch ahead), a body that it refuses is
  /// paused until it is asked to go on.
  Job(const PreparedRequest& request, bool (*abandoned)(), OutputFile* output, FILE* spool,
      MayHold may_hold = nullptr);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// Puts the job on the wire (its first hop, once its host is looked up). A job that cannot
  /// start is done at once. Its time limits and its stall watch count from here. Over HTTP/2 a
  /// fetch ahead's stream depends, exclusively, on that of the fetch ahead of its host started
  /// before it (the picture before it in page order, claimed by its run or not), or, when that
  /// one has ended or went out on another connection, on the one before that: a server sends
  /// the pictures in the order their report lines are printed, not interleaved.
  void start();
  /// Started so, the job looks its host up and begins its first hop's connection (TCP), and is
  /// done: a later job whose connection goes to the same address is handed that connection once
  /// it is made, and makes its TLS handshake and its request on it. A connection made so for an
  /// earlier job and never used is closed.
  void start_connection_only();
  bool started() const;
  bool done() const;
  /// Shown from now on, while the job runs.
  void show_progress(Progress* progress);
  /// Given up: the job is done with given_up() at once.
  void give_up();
  /// When the job started: what its progress is measured from.
  std::chrono::steady_clock::time_point began() const;

  FILE* spool() const { return spool_; }
  const Outcome& outcome() const { return outcome_; }
  const Reply& reply() const { return reply_; }
  /// A fetch ahead that holds nothing to hand on to its run, which then fetches by itself: the
  /// body could not be written to the spool, or was given up.
  bool holds_nothing() const;
  /// A fetch ahead that made no request, as its host's one HTTP/2 connection carried all the
  /// streams its server allows: how many that was. 0 for any other job.
  int no_stream_beside() const;
  /// It asks before it holds more no longer (its run has claimed it): a paused job goes on.
  void leave_window();
  /// A paused job goes on, and pauses again if it still may not hold what comes.
  void go_on();
  /// Closes its spool, whose bytes go (a fetch ahead that failed hands on its outcome alone).
  void release_spool();

 private:
  friend void drive_jobs(int, pollfd*, int);
  friend void restart_stall_clocks();
  void start_hop();
  void go_on_after_lookup();
  void put_on_the_wire();
  void end_hop(int code);
  bool may_ask_again(int code) const;
  /// Makes the hop's request again on a fresh connection, after its connection failed.
  void ask_again();
  void finish(const Outcome& outcome);

  const PreparedRequest request_;
  FILE* spool_;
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

/// The number of jobs on the wire (or looking their host up).
int jobs_on_the_wire();

/// The hosts (as host_key names them) found to speak HTTP/2 since the last call: a job's request
/// went out on a connection to it whose TLS handshake chose HTTP/2, whichever job it was.
std::vector<std::string> hosts_found_speaking_http2();

/// True while a connection that a hop to `host_key` opened is open (and not going away).
bool connected_to(const std::string& host_key);

/// Closes the connections made ahead (Job::start_connection_only, spare_connection_for) that no
/// job has taken: those to the socket address whose bytes `address` holds, or every one.
void close_connections_made_ahead(const std::string& address = "");

/// The page of the pass to come goes to `host_key`: as its request goes out over HTTP/1.1 on the
/// one connection to that host, a spare connection (TCP) is made beside it, as browsers make one,
/// for the first fetch ahead of the page's pictures that needs a connection of its own. Empty:
/// none (the plan has come).
void spare_connection_for(const std::string& host_key);

/// Names not found are looked up again (a new plan: a new pass).
void forget_names_not_found();

}  // namespace sd

#pragma once
// The keeper's side of the channel (contract/sd_contract.h): one download after another for the
// sd.exe runs of the crawler that started it (serve_posix.cpp, serve_win32.cpp).

#include <functional>
#include <memory>
#include <string>

#include "common/request.h"
#include "keeper/wire.h"

struct pollfd;

namespace sd {

/// What the keeper does for the runs it serves: the worker's part, through which alone the keeper
/// reaches the transfers.
struct Worker {
  /// Does one download. Returns its exit status.
  int (*download)(const Request& request);
  /// A plan: the downloads a pass is about to ask for, in order, read from its plan file as the
  /// pass moves on (an empty plan, or one that is no plan: what was fetched ahead is dropped),
  /// fetched ahead with their bodies held in `folder`, the keeper's own.
  void (*look_ahead)(std::shared_ptr<PlanFile> plan, const std::string& folder);
  /// The page a pass is about to download: its host's connection is made ahead, without a
  /// request (kConnectArgument in contract/sd_contract.h).
  void (*connect)(const Request& request);
  /// Waits up to `wait_ms` for the descriptors (poll's form) while the fetches ahead go on (Linux).
  void (*wait)(pollfd* fds, int count, int wait_ms);
  /// Drops every fetch ahead, as the keeper ends.
  void (*drop)();
};

/// What a message of the crawler's run asks, done with the worker: a plan handed to its
/// look-ahead (`plan` opens it as the system can), a page connected to ahead, or a download done
/// (`download` runs it with the run's output and in its folder, as the system can, and returns
/// its status). Returns the status to answer: kOk at once for a plan and a page.
int serve_message(const Worker& worker, MessageKind kind, const Request& request,
                  const std::function<void()>& plan, const std::function<int()>& download);

/// The answer that ends a run's wait: kStatusAnswer and `status`.
std::string status_answer(int status);

/// The keeper's loop: serves one download after another with the worker, each with the standard
/// output and error and in the working folder of the sd.exe run that handed it over, until the
/// crawler ends. `handles` is what the crawler handed down in kKeeperHandlesSetting (Windows; on
/// Linux the keeper has its descriptors). Returns the keeper's exit status.
int serve_downloads(const Worker& worker, const std::string& handles);

/// Tells the sd.exe run being served the path of its download's temporary file, which the run
/// removes should the keeper end before the download does. Does nothing in a download of
/// sd.exe's own.
void note_temporary(const std::string& path);

/// True when the download being served for an sd.exe run is no longer wanted: the run was
/// interrupted or has ended, or the crawler has. Always false in a download of sd.exe's own.
bool download_abandoned();

/// True while the sd.exe run being served is stopped (Ctrl-Z): its download neither transfers
/// nor shows anything until the run is continued. Always false in a download of sd.exe's own,
/// which stops with its run.
bool download_stopped();

}  // namespace sd

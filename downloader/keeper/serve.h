#pragma once
// The keeper's side of the channel (contract/sd_contract.h): one download after another for the
// sd.exe runs of the crawler that started it (serve_posix.cpp, serve_win32.cpp).

#include <string>

namespace sd {

/// What the keeper does for the runs it serves.
struct Worker {
  /// Does one download: the two arguments of sd.exe. Returns its exit status.
  int (*download)(const char* address, const char* destination);
  /// Notes one download of a plan (what a pass is about to ask for), in that download's
  /// environment and folder.
  void (*plan)(const char* address, const char* destination);
  /// The plan noted is complete (it may be empty): its downloads are fetched ahead, their
  /// bodies held in `folder`, the keeper's own.
  void (*look_ahead)(const std::string& folder);
};

/// The keeper's loop: serves one download after another with the worker, each in the
/// environment, with the standard output and error and in the working folder of the sd.exe run
/// that handed it over, until standard input reaches its end. Returns the keeper's exit status.
int serve_downloads(const Worker& worker);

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

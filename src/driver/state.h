#pragma once
// The crawler's state, as two values, each owned in one place (state.cpp), as a build tool keeps
// its configuration apart from what one build holds: the run, which lasts from the start screen
// to the last key, and the pass, one crawl of a page. The working buffers of common/buffers.h
// stay as they are, shared by name.

#include <cstdio>
#include <map>
#include <string>

#include "common/web_address.h"
#include "driver/commands.h"
#include "driver/page_encoding.h"
#include "sd_plan.h"

/// What holds for the whole run.
struct Run {
  std::string keeper;      // the keeper's socket (its pipe on Windows); empty without one
  bool look_ahead = true;  // the user has not turned look-ahead off (SD_LOOK_AHEAD=0)
  Runner runner{platform::run_command, true};  // how the pass's downloads are run
};

/// The page's download while it runs, and what the copy of its bytes told as they came
/// (driver/page_download.cpp).
struct PageArrival {
  bool ended = false;                  // the download has ended
  int status = platform::kNotStarted;  // how, once it has
  bool planned = false;                // the plan was made from the copy as the page came
  std::string address, label;          // the copy's head: where the page comes from, its label
  PageEncoding encoding;               // what the page's first bytes tell
  long skip = 0;                       // the length of the copy's head
  long copied = -1;                    // the page's bytes in the copy, once the download ended
};

/// This pass's page: where it finally came from, its encoding, the file through which the
/// downloader tells how the page and each picture went, and its download as it came.
struct Page {
  std::string address;
  PageEncoding encoding;
  std::string result_file;
  PageArrival arrival;
};

/// The plan of this pass, written to its file record by record as the downloads are noted, so
/// that a long page's plan is never held whole.
struct Plan {
  std::string path;       // of the plan file; empty when none could be made
  FILE* file = nullptr;   // open while downloads are noted
  bool written = true;    // every record noted is in the file
  bool noted = false;     // a record at least
  sd::PlanWriter writer;  // writes them
  Runner replaced{};      // the runner the plan stands in for, while noting
  bool noting = false;    // downloads are noted, not run
  bool given = false;     // the keeper holds a plan of this pass
};

/// The names given in this pass (by the file system's key), with the address each was given to,
/// as the page wrote it: a different picture that comes to the same name gets a numbered copy
/// instead of overwriting the first one. A picture is its address resolved against the page's
/// final address, as the downloader resolves it and keeps it in a stored file's record: "a.jpg"
/// and "./a.jpg" are one. Addresses are resolved only when two come to one name.
struct PassNames {
  std::map<std::string, std::string> given;
  std::string page_text;  // the page's address that `page` was read from
  bool has_page = false;
  sd::WebAddress page;

  void clear() { given.clear(); }
};

/// How the pictures of the pass that shows itself went: stored with new bytes, stored without
/// (found unchanged, already there, or given the bytes of a picture stored earlier in the pass),
/// not stored, and, after an interrupt, not tried.
struct PassTotals {
  unsigned stored_new = 0, unchanged = 0, failed = 0, not_tried = 0;
  unsigned all() const { return stored_new + unchanged + failed + not_tried; }
};

/// What one crawl of a page holds.
struct Pass {
  Download download;  // the one the command in `m` was built for
  Page page;
  Plan plan;
  PassNames names;
  PassTotals totals;
};

Run& run();
Pass& pass();

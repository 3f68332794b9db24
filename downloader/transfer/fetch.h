#pragma once
// One http or https transfer into an output file: fetch_curl.cpp on libcurl, fetch_winhttp.cpp
// on Windows' own HTTP client; and the fetches ahead of a pass's downloads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "common/settings.h"
#include "common/web_address.h"
#include "store/output_file.h"

struct pollfd;

namespace sd {

/// What goes on the wire for one download (worker/prepare.h makes it): the address in parts, the
/// settings that shape the request, and the conditions from the destination's record. Two
/// downloads that prepare equal values make the same request.
struct PreparedRequest {
  WebAddress url;
  /// Shared by the downloads of a plan that have the same settings (a page's pictures).
  std::shared_ptr<const Settings> settings;
  Validators conditions;

  bool operator==(const PreparedRequest& other) const {
    return url == other.url && conditions == other.conditions &&
           (settings == other.settings || *settings == *other.settings);
  }
};

/// What a transfer learned besides the bytes.
struct Reply {
  WebAddress final_url;    // the address the resource finally came from
  Validators validators;   // of the reply stored
  std::string charset;     // the charset label of its Content-Type (transfer/reply.h)
  bool unchanged = false;  // a 304 to a conditional request: the stored file is still current
};

/// What the transfer asks of the download it belongs to, while it waits or runs.
struct Watch {
  /// The download is no longer wanted (a keeper's run was interrupted): it is given up at once.
  bool (*abandoned)();
  /// While true (a keeper's run was stopped by Ctrl-Z), nothing is transferred or shown.
  bool (*stopped)();
};

/// A setting that this transfer library cannot honour, refused (kUsage) with a reason that names
/// it; success when it honours them all.
Outcome settings_refused(const Settings& settings);

/// Fetches the request into `output`, following up to 10 redirects over http and https only.
/// With conditions (the validators of the file stored from this very address), the request asks
/// only for a changed resource; "304 Not Modified" to it is a success with `reply->unchanged`.
Outcome fetch(const PreparedRequest& request, const Watch& watch, OutputFile& output, Reply* reply);

/// What a plan gives when asked for its next download: one, none yet (a plan that grows as its
/// page comes holds no more so far), or none at all (its end).
enum class Planned { kEnd, kOne, kNotYet };

/// Gives a pass's planned downloads one at a time, in page order, each as its request will be
/// made.
using PlanSource = std::function<Planned(PreparedRequest*)>;

/// Replaces what is fetched ahead with `plan`, the requests a pass is about to make, in order,
/// read as the pass moves on; their bodies are held in `folder`. A later fetch of the same request
/// is served from its fetch ahead. An empty plan drops everything. (The WinHTTP form holds the
/// bodies in memory.) With `grows`, the plan comes with its page, whose download is about to
/// start: the connections made ahead for the page stay for it.
void begin_look_ahead(PlanSource plan, const std::string& folder, bool grows = false);

/// The plan has grown, or is whole: what it holds now is fetched ahead.
void read_on_look_ahead();

/// Looks the request's host up and begins its connection ahead of the request, which it does not
/// make: the request, made later, goes out on that connection, once it has been made. The
/// connection is TCP alone: libcurl makes a TLS handshake only for a request, and keeps no
/// connection made without one. One made ahead and not used by the time of the next plan is
/// closed. On libcurl; the WinHTTP form does nothing.
void connect_ahead(const PreparedRequest& request);

/// Drops every fetch ahead at once: what is on the wire is given up, what arrived is thrown away.
void end_look_ahead();

/// Waits up to `wait_ms` for the descriptors (poll's form; their revents are set) to be readable
/// while the fetches ahead go on (libcurl form).
void wait_looking_ahead(pollfd* fds, int count, int wait_ms);

}  // namespace sd

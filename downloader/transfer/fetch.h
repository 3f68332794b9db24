#pragma once
// One http or https transfer into an output file: fetch_curl.cpp on libcurl, fetch_winhttp.cpp
// on Windows' own HTTP client.

#include <string>

#include "common/outcome.h"
#include "common/settings.h"
#include "common/web_address.h"
#include "store/output_file.h"

namespace sd {

/// What a transfer learned besides the bytes.
struct Reply {
  std::string final_url;   // the address the resource finally came from
  Validators validators;   // of the reply stored
  std::string charset;     // the charset label of its Content-Type (transfer/reply.h)
  bool unchanged = false;  // a 304 to a conditional request: the stored file is still current
};

/// Fetches `url` into `output`, following up to 10 redirects over http and https only. With
/// `conditions` (the validators of the file stored from this very address), the request asks
/// only for a changed resource; "304 Not Modified" to it is a success with `reply->unchanged`.
/// `abandoned` tells, while the transfer waits or runs, that the download is no longer wanted
/// (a keeper's run was interrupted): it is given up at once. While `stopped` says so (a keeper's
/// run was stopped by Ctrl-Z), nothing is transferred or shown.
Outcome fetch(const WebAddress& url, const Settings& settings, bool (*abandoned)(),
              bool (*stopped)(), OutputFile& output, const Validators& conditions, Reply* reply);

}  // namespace sd

#pragma once
// One http or https transfer into an output file: fetch_curl.cpp on libcurl, fetch_winhttp.cpp
// on Windows' own HTTP client.

#include <string>

#include "outcome.h"
#include "output_file.h"
#include "settings.h"

namespace sd {

/// What a transfer learned besides the bytes.
struct Reply {
  std::string final_url;   // the address the resource finally came from
  Validators validators;   // of the reply stored
  std::string charset;     // the charset label of its Content-Type (reply.h)
  bool unchanged = false;  // a 304 to a conditional request: the stored file is still current
};

/// Fetches `url` into `output`, following up to 10 redirects over http and https only. With
/// `conditions` (the validators of the file stored from this very address), the request asks
/// only for a changed resource; "304 Not Modified" to it is a success with `reply->unchanged`.
Outcome fetch(const std::string& url, const Settings& settings, OutputFile& output,
              const Validators& conditions, Reply* reply);

}  // namespace sd

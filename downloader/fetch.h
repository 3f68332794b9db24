#pragma once
// One http or https transfer into an output file: fetch_curl.cpp on libcurl, fetch_winhttp.cpp
// on Windows' own HTTP client.

#include <string>

#include "outcome.h"
#include "output_file.h"
#include "settings.h"

namespace sd {

/// Fetches `url` into `output`, following up to 10 redirects over http and https only. On
/// success `final_url` holds the address the resource finally came from.
Outcome fetch(const std::string& url, const Settings& settings, OutputFile& output,
              std::string* final_url);

}  // namespace sd

#pragma once
// One http or https transfer with libcurl, into an output file.

#include <string>

#include "output_file.h"
#include "outcome.h"
#include "settings.h"

namespace sd {

/// Fetches `url` into `output`, following up to 10 redirects over http and https only. On
/// success `final_url` holds the address the resource finally came from.
Outcome fetch(const std::string& url, const Settings& settings, OutputFile& output,
              std::string* final_url);

}  // namespace sd

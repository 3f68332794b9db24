#pragma once
// Web addresses read as browsers read them: the WHATWG URL parser that browsers share, for the
// two schemes that sd.exe fetches, http and https.

#include <string>

#include "common/outcome.h"

namespace sd {

/// Parses `input` against the absolute address `base` (none when empty) and writes the absolute,
/// normalised address it names into `url`. The input's bytes from 0x80 up are expected
/// percent-encoded. Fails with kRefused and the reason for what names no http or https address.
Outcome parse_web_address(const std::string& input, const std::string& base, std::string* url);

/// The scheme that `input` begins with, lower-cased, as the parser reads it: empty when it has
/// none.
std::string scheme_of(const std::string& input);

}  // namespace sd

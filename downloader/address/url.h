#pragma once
// Web addresses read as browsers read them: the WHATWG URL parser that browsers share, for the
// two schemes that sd.exe fetches, http and https.

#include <string>

#include "common/outcome.h"
#include "common/web_address.h"

namespace sd {

/// Parses `input` against `base` (none: nullptr) into the absolute, normalised address it names.
/// The input's bytes from 0x80 up are expected percent-encoded. Fails with kRefused and the
/// reason for what names no http or https address.
Outcome parse_web_address(const std::string& input, const WebAddress* base, WebAddress* address);

/// A refusal of an address, with its reason: "refused address: WHY".
Outcome refused_address(const std::string& why);

/// `input` without its leading and trailing controls and blanks, and without the tabs and line
/// ends within it, as the parser reads every address.
std::string trimmed_address(const std::string& input);

/// The value of the hexadecimal digit `c`; -1 for any other character.
int hex_value(int c);

/// Appends `byte` to `out` percent-encoded ("%HH", upper-case digits).
void append_percent_encoded(unsigned char byte, std::string* out);

/// The scheme that `input` begins with, lower-cased, as the parser reads it: empty when it has
/// none.
std::string scheme_of(const std::string& input);

}  // namespace sd

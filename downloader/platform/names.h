#pragma once
// How the system reads the bytes of addresses: the code page they are written in, and
// international domain names.

#include <string>

namespace sd {

/// True when `byte` begins a character of two bytes in the code page that addresses and paths are
/// written in (the ANSI code page on Windows; never on POSIX systems, whose paths and pages the
/// downloader reads byte by byte). The byte after it belongs to the same character, whatever its
/// value: 0x5C there is no backslash.
bool lead_byte(unsigned char byte);

/// Converts the international domain name `utf8` to its ASCII form as browsers do (UTS 46,
/// nontransitional, without the STD3 rules): mapped, normalised, each label outside ASCII as
/// "xn--" and Punycode. False when it is no valid domain name.
bool domain_to_ascii(const std::string& utf8, std::string* ascii);

/// The domain `ascii` with each "xn--" label in Unicode, as UTF-8. False when it holds none or
/// one that is no Punycode.
bool domain_to_unicode(const std::string& ascii, std::string* shown);

/// The UTF-8 text `utf8` as the terminal is written: UTF-8 on POSIX systems, the ANSI code page
/// on Windows. False when a character of it has no form there.
bool shows_as_text(const std::string& utf8, std::string* shown);

}  // namespace sd

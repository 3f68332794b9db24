// How POSIX systems read the bytes of addresses (platform/names.h).

#include <idn2.h>

#include "platform/names.h"

namespace sd {

bool lead_byte(unsigned char) {
  return false;
}

bool domain_to_ascii(const std::string& utf8, std::string* ascii) {
  char* converted = nullptr;
  // UTS 46 processing (the mapping tables, normalisation, Punycode) is libidn2's; no locale is
  // consulted, the input is UTF-8.
  if (idn2_to_ascii_8z(utf8.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) !=
      IDN2_OK) {
    return false;
  }
  *ascii = converted;
  idn2_free(converted);
  return true;
}

bool domain_to_unicode(const std::string& ascii, std::string* shown) {
  if (ascii.find("xn--") == std::string::npos) return false;
  char* converted = nullptr;
  if (idn2_to_unicode_8z8z(ascii.c_str(), &converted, 0) != IDN2_OK) return false;
  *shown = converted;
  idn2_free(converted);
  return true;
}

bool shows_as_text(const std::string& utf8, std::string* shown) {
  *shown = utf8;
  return true;
}

}  // namespace sd

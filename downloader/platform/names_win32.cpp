// How Windows reads the bytes of addresses (platform/names.h): the ANSI code page, and the
// system's own conversion of international domain names.

#include <windows.h>

#include <string>

#include "platform/names.h"

namespace sd {

bool lead_byte(unsigned char byte) {
  return IsDBCSLeadByte(byte) != 0;
}

bool domain_to_ascii(const std::string& utf8, std::string* ascii) {
  wchar_t wide[1024], converted[1024];
  // Malformed UTF-8 fails here instead of turning into replacement characters. The length is
  // passed explicitly, so no terminator is written or counted; an empty name, or one over 1024
  // units, gives 0 and is refused.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), wide, 1024);
  if (length <= 0) return false;
  // Loaded when first needed (a run that hands its download over never needs it), from the
  // system's folder alone.
  static const auto to_ascii = [] {
    // The library is never freed, so the pointer kept in the static stays valid. A failed load is
    // kept too: later calls return false without trying again.
    HMODULE library = LoadLibraryExW(L"normaliz.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return reinterpret_cast<decltype(&::IdnToAscii)>(reinterpret_cast<void*>(
        library != nullptr ? GetProcAddress(library, "IdnToAscii") : nullptr));
  }();
  if (to_ascii == nullptr) return false;
  const int written = to_ascii(IDN_ALLOW_UNASSIGNED, wide, length, converted, 1024);
  if (written <= 0) return false;
  ascii->clear();
  for (int i = 0; i < written; ++i) {
    // The cast below would cut a wider unit down to an unrelated byte. On this return `ascii`
    // already holds the units before it.
    if (converted[i] > 0x7F) return false;
    *ascii += static_cast<char>(converted[i]);
  }
  return true;
}

bool shows_as_text(const std::string& utf8, std::string* shown) {
  // UTF-8 never takes fewer bytes than UTF-16 takes units (a four-byte character gives two), so
  // 4096 bytes always fit `wide`.
  if (utf8.empty() || utf8.size() > 4096) return false;
  wchar_t wide[4096];
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), wide, 4096);
  if (length <= 0) return false;
  char text[4096 * 2];
  BOOL defaulted = FALSE;
  // Without WC_NO_BEST_FIT_CHARS a look-alike could replace a missing character and leave
  // `defaulted` unset.
  const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, text,
                                          sizeof text, nullptr, &defaulted);
  if (written <= 0 || defaulted) return false;
  shown->assign(text, static_cast<std::size_t>(written));
  return true;
}

bool domain_to_unicode(const std::string& ascii, std::string* shown) {
  // The size limit keeps the unchecked loop below inside `wide`.
  if (ascii.find("xn--") == std::string::npos || ascii.size() > 1000) return false;
  wchar_t wide[1024], converted[1024];
  int length = 0;
  // Through unsigned char, a byte such as 0xE9 becomes 0x00E9, not a sign-extended 0xFFE9.
  for (char c : ascii) wide[length++] = static_cast<unsigned char>(c);
  static const auto to_unicode = [] {
    HMODULE library = LoadLibraryExW(L"normaliz.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return reinterpret_cast<decltype(&::IdnToUnicode)>(reinterpret_cast<void*>(
        library != nullptr ? GetProcAddress(library, "IdnToUnicode") : nullptr));
  }();
  if (to_unicode == nullptr) return false;
  const int written = to_unicode(0, wide, length, converted, 1024);
  if (written <= 0) return false;
  // Room enough: 1024 units need at most 3072 bytes.
  char utf8[4096];
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, converted, written, utf8, sizeof utf8, nullptr, nullptr);
  if (bytes <= 0) return false;
  shown->assign(utf8, static_cast<std::size_t>(bytes));
  return true;
}

}  // namespace sd

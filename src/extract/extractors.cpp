#include "extract/extractors.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/buffers.h"
#include "common/sd_contract.h"
#include "driver/commands.h"
#include "extract/names.h"
#include "extract/references.h"
#include "platform/platform.h"
#include "scanner/scanner.h"

namespace {

constexpr char kStored[] = " is downloaded to ";
constexpr char kNotStored[] = " could not be downloaded to ";

// The names given in this pass (by the file system's key), with the address each was given to: a
// different address that comes to the same name gets a numbered copy instead of overwriting the
// first picture.
std::map<std::string, std::string> g_names;

// True when the current word is `word`; compares its bytes and terminator in one go.
template <std::size_t K>
bool is(const char (&word)[K]) {
  return std::memcmp(d, word, K) == 0;
}

// Names the picture in `s` after its address: the last segment, or the whole address when it
// has no '/'. False for an empty address or one that ends in '/', which name no file.
bool name_after_address() {
  if (FindLast(l, s)) return true;
  const std::size_t length = std::strlen(s);
  if (length == 0 || s[length - 1] == '/') return false;
  std::memcpy(l, s, length + 1);
  return true;
}

// What a name is given to when its file in the pictures folder came from another address: no
// address, which never holds a NUL byte.
const std::string kAnotherAddress("\0another", 8);

// Makes `text`, with the first copy number from `copy` on that fits, one file name inside the
// pictures folder (in `l`) that no other address of this pass has; returns that copy number.
unsigned give_unique_name(const std::string& text, unsigned copy) {
  for (;; ++copy) {
    std::memcpy(l, text.c_str(), text.size() + 1);
    confine_file_name(l, copy);
    // Two names that the file system takes for one are one name.
    const auto [entry, is_new] = g_names.emplace(platform::file_name_key(l), s);
    if (is_new || entry->second == s) return copy;
  }
}

// The address as the downloader fetches it: a control byte, which would act on the terminal or
// break the line, is shown percent-encoded; bytes 0x80 to 0xFF are text and stay.
void put_address(const char* address) {
  for (const char* c = address; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      std::fprintf(stdout, "%%%02X", byte);
    } else {
      std::fputc(byte, stdout);
    }
  }
}

void report(const char* text, const char* folder) {
  put_address(s);
  std::fputs(text, stdout);
  std::fputs(folder, stdout);
  std::fputs(l, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Downloads `s` into the pictures folder under the name in `l` and reports how it went. The
// url extractor's report names no folder.
void store_picture(bool named, const char* shown_folder) {
  // After an interrupt, no download starts.
  if (platform::interrupted()) return;
  if (!named) {
    l[0] = '\0';
    report(kNotStored, shown_folder);
    return;
  }
  // A name whose file was stored earlier from another address (or by someone else) is kept: the
  // downloader says so, and the picture takes the next copy number.
  const std::string text = l;
  int status = 0;
  for (unsigned copy = 1;; ++copy) {
    copy = give_unique_name(text, copy);
    merge();
    status = run_m({{sd::kPageUrlSetting, page_address()},
                    {sd::kResultFileSetting, ""},
                    {sd::kKeepOtherFilesSetting, "1"}});
    if (status != sd::kOtherFile || platform::interrupted()) break;
    g_names[platform::file_name_key(l)] = kAnotherAddress;
  }
  report(status == 0 ? kStored : kNotStored, shown_folder);
}

// The attribute loop of a tag: reads the tag's words up to its '>' and the quoted values of its
// address attributes (into `s`) and, for an img tag, of alt (into `l`, setting `has_alt`), with
// their character references decoded. False
// when the input ends inside a value or when no address was read.
bool read_tag(bool is_img, bool* has_alt) {
  bool has_address = false;
  while (GetWordUntil(d, '>')) {
    if (is_img ? is("src") || is("lz_src") : is("data-objurl")) {
      if (!GetText(s)) return false;
      decode_references(s);
      has_address = true;
    } else if (is_img && is("alt")) {
      if (!GetText(l)) return false;
      decode_references(l);
      *has_alt = true;
    }
  }
  return has_address;
}

}  // namespace

void worm_url() {
  if (!is("url")) return;
  // In url(...) the '(' ended the word url, so the span starts right here.
  const bool found = last_word_end() == '(' ? read_span_after_opening(s, ')') : GetSmallBracket(s);
  if (!found) return;
  store_picture(name_after_address(), "");
}

void worm_img() {
  if (!is("img")) return;
  bool has_alt = false;
  if (!read_tag(true, &has_alt)) return;
  // An alt text keeps its own name when the address has no extension to add.
  const bool named = has_alt ? (FindFormAppend(l, s), true) : name_after_address();
  store_picture(named, b);
}

void worm_li() {
  if (!is("li")) return;
  bool no_alt = false;
  if (!read_tag(false, &no_alt)) return;
  store_picture(name_after_address(), b);
}

void crawl_page() {
  g_names.clear();
  while (!platform::interrupted() && GetWord(d)) {
    worm_url();
    worm_img();
    worm_li();
  }
}

#include "extract/extractors.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "address/address.h"
#include "address/shown.h"
#include "common/buffers.h"
#include "common/web_address.h"
#include "driver/commands.h"
#include "driver/page_download.h"
#include "driver/state.h"
#include "extract/fast_words.h"
#include "extract/names.h"
#include "extract/references.h"
#include "platform/platform.h"
#include "scanner/scanner.h"
#include "sd_contract.h"

namespace {

constexpr char kStored[] = " is downloaded to ";
constexpr char kNotStored[] = " could not be downloaded to ";

// The picture that `address` names; an address the downloader cannot resolve is known by its text.
std::string picture_of(const std::string& address) {
  if (pass().names.page_text != page_address()) {
    pass().names.page_text = page_address();
    pass().names.has_page =
        sd::parse_web_address(pass().names.page_text, nullptr, &pass().names.page).ok();
  }
  sd::WebAddress url;
  if (!pass().names.has_page || !sd::resolve_address(address, &pass().names.page, &url).ok())
    return address;
  return sd::picture_address(url);
}

// True when the current word is `word`; compares its bytes and terminator in one go.
template <std::size_t K>
bool is(const char (&word)[K]) {
  return std::memcmp(d, word, K) == 0;
}

// Puts a name text into `l`, cut between two characters to at most `limit` bytes.
void put_name(const std::string& text, std::size_t limit) {
  const std::size_t size = character_boundary(text, std::min(limit, N - 1));
  std::memcpy(l, text.data(), size);
  l[size] = '\0';
}

// Names the picture in `s` after its address: the last segment, or the whole address when it
// has no '/', as text. False for an empty address or one that ends in '/', which name no file.
bool name_after_address() {
  if (!FindLast(l, s)) {
    const std::size_t length = std::strlen(s);
    if (length == 0 || s[length - 1] == '/') return false;
    std::memcpy(l, s, length + 1);
  }
  put_name(segment_name(l, page_encoding()), N - 1);
  return true;
}

// Names the picture after the alt text read into `l`, as text, with the extension of its address
// (none when the address has none).
void name_after_alt() {
  const std::string address = name_text(s, page_encoding());
  const std::size_t dot = address.rfind('.');
  const std::size_t extension = dot == std::string::npos ? 0 : address.size() - dot;
  put_name(alt_name(l, page_encoding()), N - 1 - std::min(extension, N - 1));
  FindFormAppend(l, address.c_str());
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
    const auto [entry, is_new] = pass().names.given.emplace(platform::file_name_key(l), s);
    if (is_new || entry->second == s) return copy;
    if (entry->second != kAnotherAddress &&
        sd::same_picture(picture_of(entry->second), picture_of(s))) {
      return copy;
    }
  }
}

// The address as the downloader fetches it: a control character, which would act on the terminal
// or break the line, is shown percent-encoded, C1 ones too (U+0080 to U+009F in a UTF-8 page,
// bytes 0x80 to 0x9F in a page whose encoding is not read here); other bytes from 0x80 up are
// text and stay. A long one (a data: address) shows its ends, as the downloader's reason does.
std::string report_address(const char* whole) {
  const std::string shortened = sd::shortened(whole);
  const char* address = shortened.c_str();
  const PageEncoding& encoding = page_encoding();
  const bool utf8 =
      encoding.kind == PageEncoding::kUndeclared ||
      (encoding.kind == PageEncoding::kKnown && encoding.charset == platform::Charset::kUtf8);
  const bool unread = encoding.kind == PageEncoding::kUnread;
  std::string shown;
  char escaped[8];
  for (const char* c = address; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    const unsigned char next = static_cast<unsigned char>(c[1]);
    if (utf8 && byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escaped, sizeof escaped, "%%C2%%%02X", next);
      shown += escaped;
      ++c;
    } else if (byte < 0x20 || byte == 0x7F || (unread && byte >= 0x80 && byte <= 0x9F)) {
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      shown += escaped;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

void report(const char* text, const char* folder) {
  if (!pass_shows()) return;
  platform::write_text_line(report_address(s) + text + folder + l);
  std::fflush(stdout);
}

// Downloads `s` into the pictures folder under the name in `l` and reports how it went. The
// url extractor's report names no folder.
void store_picture(bool named, const char* shown_folder) {
  const bool counted = pass_shows();
  // After an interrupt, no download starts.
  if (platform::interrupted()) {
    pass().totals.not_tried += counted ? 1 : 0;
    return;
  }
  if (!named) {
    l[0] = '\0';
    report(kNotStored, shown_folder);
    pass().totals.failed += counted ? 1 : 0;
    return;
  }
  // A name whose file was stored earlier from another address (or by someone else) is kept: the
  // downloader says so, and the picture takes the next copy number.
  const std::string text = stored_name(l, page_encoding());
  int status = 0;
  for (unsigned copy = 1;; ++copy) {
    copy = give_unique_name(text, copy);
    merge();
    if (counted) clear_pass_result();
    status = run_m({{sd::kPageUrlSetting, page_address()},
                    {sd::kResultFileSetting, pass_result_file()},
                    {sd::kKeepOtherFilesSetting, "1"},
                    {sd::kPageCopySetting, ""}});
    if (status != sd::kOtherFile || platform::interrupted()) break;
    pass().names.given[platform::file_name_key(l)] = kAnotherAddress;
  }
  report(status == sd::kOk ? kStored : kNotStored, shown_folder);
  if (!counted) return;
  if (status != sd::kOk) {
    ++pass().totals.failed;
  } else if (picture_was_unchanged()) {
    ++pass().totals.unchanged;
  } else {
    ++pass().totals.stored_new;
  }
}

// The word in `d` (ended by NUL, as every reader stores it) is one that an extractor acts on.
bool acted_on() {
  return is("url") || is("img") || is("li");
}

// The word in `d` is an attribute that the attribute loop of an img (or li) tag acts on.
bool is_attribute(bool is_img) {
  return is_img ? is("src") || is("lz_src") || is("alt") : is("data-objurl");
}

// Acts on the word in `d` as a tag's attribute: reads the quoted value of an address attribute
// into `s`, with its character references to printable ASCII decoded, or, for an img tag, of alt
// into `l` as it stands. False when the input ends inside the value.
bool take_attribute(bool is_img, bool* has_address, bool* has_alt) {
  if (is_img ? is("src") || is("lz_src") : is("data-objurl")) {
    if (!GetText(s)) return false;
    decode_references(s);
    *has_address = true;
  } else if (is_img && is("alt")) {
    // Its references are decoded when it is read as text (name_after_alt).
    if (!GetText(l)) return false;
    *has_alt = true;
  }
  return true;
}

// The attribute loop of a tag: reads the tag's words up to its '>' and the quoted values of its
// address attributes (into `s`) and, for an img tag, of alt (into `l`, setting `has_alt`), as
// take_attribute reads them. False when the input ends inside a value or when no address was
// read.
bool read_tag_plainly(bool is_img, bool* has_alt) {
  bool has_address = false;
  while (GetWordUntil(d, '>')) {
    if (!take_attribute(is_img, &has_address, has_alt)) return false;
  }
  return has_address;
}

// The same at the speed of reading (extract/fast_words.h): the loop leaves its straight line
// only after a word that ends in c, t or l (the last letters of src, lz_src, alt and data-objurl),
// at a '>' that comes between words (a '>' right after a word only ends the word) and at a rare
// byte.
struct TagReader {
  bool is_img;
  bool* has_alt;
  bool has_address = false;

  static unsigned stop(unsigned previous, unsigned flags) {
    using namespace fast_words;
    return ((previous >> kAttributeEndShift) & ~flags) | ((flags >> kTagEndShift) & ~previous);
  }
  fast_words::AtStop at_stop(bool word_ended) {
    if (!word_ended) return fast_words::AtStop::kFinish;  // a '>' between words ends the tag
    return is_attribute(is_img) ? fast_words::AtStop::kAct : fast_words::AtStop::kPass;
  }
  bool word_ended_by(int) { return take_attribute(is_img, &has_address, has_alt); }
  bool keep_going() { return true; }
};

bool read_tag_fast(bool is_img, bool* has_alt) {
  TagReader reader{is_img, has_alt};
  return fast_words::run(reader) && reader.has_address;
}

// The attribute loop an extractor reads a tag with: the plain one in the plain word loop, the
// one at the speed of reading in crawl_page's.
enum class TagLoop { kPlain, kFast };

template <TagLoop kLoop>
bool read_tag(bool is_img, bool* has_alt) {
  if constexpr (kLoop == TagLoop::kFast) return read_tag_fast(is_img, has_alt);
  return read_tag_plainly(is_img, has_alt);
}

}  // namespace

void worm_url() {
  if (!is("url")) return;
  // In url(...) the '(' ended the word url, so the span starts right here.
  const bool found = last_word_end() == '(' ? read_span_after_opening(s, ')') : GetSmallBracket(s);
  if (!found) return;
  store_picture(name_after_address(), "");
}

template <TagLoop kLoop>
void worm_img() {
  if (!is("img")) return;
  bool has_alt = false;
  if (!read_tag<kLoop>(true, &has_alt)) return;
  // An alt text keeps its own name when the address has no extension to add.
  const bool named = has_alt ? (name_after_alt(), true) : name_after_address();
  store_picture(named, b);
}

template <TagLoop kLoop>
void worm_li() {
  if (!is("li")) return;
  bool no_alt = false;
  if (!read_tag<kLoop>(false, &no_alt)) return;
  store_picture(name_after_address(), b);
}

void worm_img() {
  worm_img<TagLoop::kPlain>();
}

void worm_li() {
  worm_li<TagLoop::kPlain>();
}

void crawl_page_plainly() {
  pass().names.clear();
  while (!platform::interrupted() && GetWord(d)) {
    worm_url();
    worm_img();
    worm_li();
  }
}

namespace {

// A word delivered to the extractors, `end` the character that ended it.
void deliver(int end) {
  set_last_word_end(end);
  worm_url();
  worm_img<TagLoop::kFast>();
  worm_li<TagLoop::kFast>();
}

}  // namespace

namespace {

// The word loop at the speed of reading (extract/fast_words.h): it leaves its straight line only
// after a word that ends in 'l', 'g' or 'i' (the last letters of url, img and li), and at a rare
// byte.
struct WordReader {
  static unsigned stop(unsigned previous, unsigned flags) {
    return (previous >> fast_words::kTriggerEndShift) & ~flags;
  }
  fast_words::AtStop at_stop(bool) {
    return acted_on() ? fast_words::AtStop::kAct : fast_words::AtStop::kPass;
  }
  bool word_ended_by(int c) {
    if (acted_on()) deliver(c);
    return true;
  }
  bool keep_going() { return !platform::interrupted(); }
};

}  // namespace

// Both loops end early after an interrupt.
void crawl_page() {
  pass().names.clear();
  WordReader reader;
  fast_words::run(reader);
}

const PassTotals& pass_totals() {
  return pass().totals;
}

void reset_pass_totals() {
  pass().totals = {};
}

void count_the_rest() {
  if (!platform::interrupted()) return;
  // The extractors find the rest of the page's pictures as ever, and count each as not tried.
  struct Counter : WordReader {
    bool keep_going() { return true; }
  } counter;
  fast_words::run(counter);
}

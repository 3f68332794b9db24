#include "extract/extractors.h"

#include <cstdint>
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

// Makes `l` one file name inside the pictures folder that no other address of this pass has.
void give_unique_name() {
  const std::string text = l;
  for (unsigned copy = 1;; ++copy) {
    std::memcpy(l, text.c_str(), text.size() + 1);
    confine_file_name(l, copy);
    // Two names that the file system takes for one are one name.
    const auto [entry, is_new] = g_names.emplace(platform::file_name_key(l), s);
    if (is_new || entry->second == s) return;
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
  give_unique_name();
  merge();
  const int status = run_m({{sd::kPageUrlSetting, page_address()}, {sd::kResultFileSetting, ""}});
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

void crawl_page_plainly() {
  g_names.clear();
  while (!platform::interrupted() && GetWord(d)) {
    worm_url();
    worm_img();
    worm_li();
  }
}

namespace {

// The last three characters of a word, a byte each, and the words the extractors act on.
constexpr std::uint32_t tail_of(const char* word) {
  std::uint32_t tail = 0;
  for (; *word != '\0'; ++word) tail = (tail << 8) | static_cast<unsigned char>(*word);
  return tail;
}
constexpr std::uint32_t kUrl = tail_of("url"), kImg = tail_of("img"), kLi = tail_of("li");

// The word of `length` characters ending in `tail` is one that an extractor acts on.
inline bool acted_on(std::size_t length, std::uint32_t tail) {
  return (length == 3 && (tail == kUrl || tail == kImg)) || (length == 2 && tail == kLi);
}

// A word delivered to the extractors, `end` the character that ended it.
void deliver(int end) {
  set_last_word_end(end);
  worm_url();
  worm_img();
  worm_li();
}

}  // namespace

// The word loop at the speed of reading. It does what crawl_page_plainly does, byte for byte:
// the same words stored into `d` (the last word read stays there), the same characters consumed,
// the same extractor calls with the same stream position; but a word that no extractor acts on
// (all but "url", "img" and "li") costs no more than reading its bytes.
//
// The technique, per byte, with no branch that depends on where words end (about one byte in
// six ends a word, and a branch on that mispredicts at every end):
// - one table look-up classifies the byte: a word character, a rare byte (carriage return, 0x1A:
//   what text mode changes), or another byte;
// - the byte is stored without a branch: a word character at the word's length in `d` with its
//   terminating NUL (two stores to a chosen place), any other byte into a scratch pair; the
//   length grows by one or is reset by a mask;
// - the word's last three characters are kept in `tail`, reset by the same mask, so that a word
//   end can be told to be "url", "img" or "li" with a few comparisons and no branch.
// The loop leaves its straight line only for a rare byte or a word that an extractor acts on: a
// few bytes in 4096 of an ordinary page.
//
// The bytes come from standard input's buffer in runs (platform::buffered_input): each byte is
// still taken from the stream, one at a time and in order, and nothing is looked at before it is
// consumed; the read position goes back into the stream before anything else reads it (an
// extractor, text mode, a refill). Where the C runtime does not show its buffer, the plain loop
// runs. Both loops end early after an interrupt.
void crawl_page() {
  const unsigned char* next;
  const unsigned char* end;
  if (!platform::buffered_input(&next, &end)) {
    crawl_page_plainly();
    return;
  }
  g_names.clear();
  std::size_t length = 0;  // of the word being read; 0 between words
  std::uint32_t tail = 0;  // its last three characters
  char scratch[2];
  while (!platform::interrupted()) {
    platform::buffered_input(&next, &end);
    if (next == end) {
      // Nothing buffered: one ordinary read refills the buffer, and gives its byte back to it.
      const int c = getc_unlocked(stdin);
      if (c != EOF) {
        ungetc(c, stdin);
        continue;
      }
      if (length == 0) return;
      // The end of input ends the last word.
      set_last_word_end(EOF);
      const bool act = acted_on(length, tail);
      length = 0;
      tail = 0;
      if (act) deliver(EOF);
      continue;
    }
    const unsigned char* const start = next;
    int ending = 0;  // after the run: 1 for a word to deliver, 2 for a rare byte
    for (; next < end; ++next) {
      const unsigned char c = *next;
      const scanner::CharClass kind = scanner::kCharClass[c + 1];
      const std::size_t letter = kind == scanner::kLetter;
      const std::size_t mask = 0 - letter;  // all ones for a word character
      char* const place = (letter & (length < N - 1)) != 0 ? d + length : scratch;
      place[0] = static_cast<char>(c);
      place[1] = '\0';
      const bool word_ends = (length != 0) & (letter == 0);
      const bool act = (word_ends & acted_on(length, tail)) | (kind == scanner::kSpecial);
      if (__builtin_expect(act, 0)) {
        ending = kind == scanner::kSpecial ? 2 : 1;
        break;
      }
      tail = ((tail << 8) | c) & 0xFFFFFF & static_cast<std::uint32_t>(mask);
      length = (length + 1) & mask;
    }
    if (ending == 0) {
      platform::consume_input(static_cast<std::size_t>(next - start));
      continue;
    }
    // The byte at `next` is consumed with what came before it, and acted on.
    platform::consume_input(static_cast<std::size_t>(next - start) + 1);
    int c = *next;
    if (ending == 2) c = platform::text_mode_byte(c);  // a line feed, a carriage return or EOF
    if (length == 0) continue;
    set_last_word_end(c);
    const bool act = acted_on(length, tail);
    length = 0;
    tail = 0;
    if (act) deliver(c);
  }
}

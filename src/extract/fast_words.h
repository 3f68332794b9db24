#pragma once
// The word loop at the speed of reading: the frame that the fast word loop and the fast attribute
// loop of a tag both run in (extractors.cpp). It does what the plain readers do (GetWord and
// GetWordUntil, one character at a time): the same words end at the same bytes, the same
// characters are consumed, and `d` holds the same last word; but a word that nobody acts on costs
// no more than reading its bytes.
//
// The bytes are taken from the scanner's own buffer of the page in runs (scanner/char_source.h),
// and per byte the loop does one table look-up and one test, with no branch that depends on where
// words end. It leaves its straight line only where its reader's stop rule says something may have
// to be done, and at a rare byte that text mode changes (the scanner's text mode, text_mode_rare).
// Nothing is stored per byte: the words passed over are looked at only where the loop stops and
// where a run ends (LastWord::take), which puts the last one into `d` as GetWord would have. Every
// byte is still taken from the buffer in order, nothing is looked at before it is consumed, and the
// read position goes back into the buffer before anything else reads it (a reader, text mode, a
// refill).

#include <array>
#include <cstddef>
#include <cstdio>

#include "scanner/scanner.h"

namespace fast_words {

/// What the loops need to know of a byte, one bit each: a word character; a rare byte (carriage
/// return, 0x1A: what text mode changes); the last letter of a word that an extractor acts on
/// ('l' of url, 'g' of img, 'i' of li); the last letter of an attribute that a tag's loop acts on
/// ('c' of src and lz_src, 't' of alt, 'l' of data-objurl); the end of a tag.
enum : unsigned {
  kWordCharacter = 1,
  kRare = 2,
  kTriggerEnd = 4,
  kAttributeEnd = 8,
  kTagEnd = 16,
};

/// The stop rules test bit 0 after shifting each flag down to it: the shifts are pinned here.
constexpr int kRareShift = 1, kTriggerEndShift = 2, kAttributeEndShift = 3, kTagEndShift = 4;
static_assert(kRare >> kRareShift == kWordCharacter, "kRare shifts down to bit 0");
static_assert(kTriggerEnd >> kTriggerEndShift == kWordCharacter, "kTriggerEnd shifts to bit 0");
static_assert(kAttributeEnd >> kAttributeEndShift == kWordCharacter,
              "kAttributeEnd shifts down to bit 0");
static_assert(kTagEnd >> kTagEndShift == kWordCharacter, "kTagEnd shifts down to bit 0");

constexpr std::array<unsigned char, 256> flag_table() {
  std::array<unsigned char, 256> flags{};
  for (int c = 0; c < 256; ++c) {
    const scanner::CharClass kind = scanner::kCharClass[c + 1];
    unsigned bits = 0;
    if (kind == scanner::kLetter) bits = kWordCharacter;
    if (kind == scanner::kSpecial) bits = kRare;
    if (c == 'l' || c == 'g' || c == 'i') bits |= kTriggerEnd;
    if (c == 'c' || c == 't' || c == 'l') bits |= kAttributeEnd;
    if (c == '>') bits |= kTagEnd;
    flags[c] = static_cast<unsigned char>(bits);
  }
  return flags;
}
constexpr std::array<unsigned char, 256> kFlags = flag_table();

/// The loop's record of the words it passes over: `d` holds the last one (so far as it has been
/// read), and `carried` is its length when it may still go on.
struct LastWord {
  std::size_t carried = 0;

  /// Takes in [from, to), bytes just passed over: the last word among them, or the rest of the
  /// carried one, goes into `d`, cut at N - 1 bytes and ended by NUL, as GetWord stores it.
  void take(const unsigned char* from, const unsigned char* to);
};

/// What a reader wants at a word that its stop rule stopped at.
enum class AtStop {
  kPass,    // nothing: the loop goes on past the byte that ended the word
  kAct,     // the byte is consumed and the reader acts on the word (word_ended_by)
  kFinish,  // the byte is consumed and the loop ends
};

/// Runs the loop for `reader`, which has:
/// - `static unsigned stop(unsigned previous, unsigned flags)`: bit 0 set where the straight line
///   is left at a byte (`flags`) after a byte (`previous`); a rare byte always leaves it;
/// - `AtStop at_stop(bool word_ended)`: what to do where it was left at a byte that is not rare
///   (`word_ended`: a word ended at that byte; otherwise `d` holds an earlier word);
/// - `bool word_ended_by(int c)`: acts on the word in `d`, ended by `c` (a byte, or EOF at the end
///   of input); false stops the loop;
/// - `bool keep_going()`: false ends the loop before its next run of bytes.
/// Returns false when the reader stopped it, true at its end (kFinish, or the end of input).
template <typename Reader>
bool run(Reader& reader) {
  scanner::Input& input = scanner::state().input;
  LastWord last;
  unsigned previous = 0;  // the flags of the byte before
  while (reader.keep_going()) {
    const unsigned char* const end = input.end;
    if (input.next == end) {
      if (scanner::fill()) continue;
      if (last.carried == 0) return true;
      // The end of input ends the last word.
      last.carried = 0;
      ::set_last_word_end(EOF);
      if (!reader.word_ended_by(EOF)) return false;
      continue;
    }
    const unsigned char* taken = input.next;  // bytes before it are in `last`
    const unsigned char* p = input.next;
    bool reread = false;  // the stream was read by others: its buffer is looked at again
    for (;;) {
      // The straight line.
      unsigned flags = 0;
      for (; p < end; ++p) {
        flags = kFlags[*p];
        if (__builtin_expect(((Reader::stop(previous, flags) | (flags >> kRareShift)) & 1) != 0,
                             0)) {
          break;
        }
        previous = flags;
      }
      if (p == end) break;
      last.take(taken, p);
      taken = p;
      const bool word_ended = last.carried != 0;
      last.carried = 0;
      if ((flags & kRare) != 0) {
        input.next = p + 1;
        const int c = scanner::text_mode_rare(*p);  // a line feed, a carriage return or EOF
        if (word_ended) {
          ::set_last_word_end(c);
          if (!reader.word_ended_by(c)) return false;
        }
        reread = true;
        break;
      }
      const AtStop what = reader.at_stop(word_ended);
      if (what == AtStop::kPass) {
        // The byte goes on as any other (a '>' that ended a word ends nothing more).
        previous = flags & ~unsigned{kTagEnd};
        ++p;
        continue;
      }
      input.next = p + 1;
      if (what == AtStop::kFinish) return true;
      ::set_last_word_end(*p);
      if (!reader.word_ended_by(*p)) return false;
      reread = true;
      break;
    }
    if (reread) {
      previous = 0;  // what ended the word: no word character
      continue;
    }
    last.take(taken, end);
    input.next = end;
  }
  return true;
}

}  // namespace fast_words

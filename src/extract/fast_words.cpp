/*
 * Looks backwards through bytes the word loop has passed, so that only the last word is copied
 * into `d`.
 */
#include "extract/fast_words.h"

#include <algorithm>
#include <cstring>

#include "common/buffers.h"

namespace fast_words {

void LastWord::take(const unsigned char* from, const unsigned char* to) {
  if (from == to) return;
  const unsigned char* end = to;
  while (end > from && (kFlags[end[-1]] & kWordCharacter) == 0) --end;
  if (end == from) {  // no word character: a carried word ended at `from`
    carried = 0;
    return;
  }
  const unsigned char* begin = end;
  while (begin > from && (kFlags[begin[-1]] & kWordCharacter) != 0) --begin;
  const std::size_t offset = begin == from ? carried : 0;
  const std::size_t length = offset + static_cast<std::size_t>(end - begin);
  // Once `carried` reaches N - 1, `d` is full: later bytes only add to the length, and the
  // unsigned subtraction below must not wrap.
  if (offset < N - 1) {
    const std::size_t stored = std::min(length, N - 1) - offset;
    std::memcpy(d + offset, begin, stored);
  }
  d[std::min(length, N - 1)] = '\0';
  carried = end == to ? length : 0;
}

}  // namespace fast_words

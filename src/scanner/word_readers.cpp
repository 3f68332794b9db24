#include "common/buffers.h"
#include "scanner/char_source.h"
#include "scanner/scanner.h"

// The word readers run over every byte of a page, so their loops classify each byte with one
// table look-up. Text mode matters only where a carriage return or 0x1A is actually met: among
// the characters a reader passes over, a carriage return is dropped like its line feed would be.

using scanner::char_class;
using scanner::kLetter;
using scanner::kOther;
using scanner::kSpecial;
using scanner::read_char;
using scanner::read_raw;
using scanner::text_mode;

namespace {

// Stores the word that begins with `c` and consumes the character after it.
void store_word(char* buffer, int c) {
  char* end = buffer;
  char* const last = buffer + (N - 1);
  do {
    *end++ = static_cast<char>(c);
    c = read_raw();
  } while (char_class(c) == kLetter && end < last);
  while (char_class(c) == kLetter) c = read_raw();  // the rest of a word too long to keep
  *end = '\0';
  scanner::state().word_end = text_mode(c);
}

// Passes over characters up to a word character (returned) or, with `stop` a non-word
// character, up to the stop; returns EOF at the end of input or at the stop.
int skip_to_word(int stop) {
  int c = read_raw();
  for (;;) {
    while (char_class(c) == kOther && c != stop) c = read_raw();
    if (char_class(c) == kLetter) return c;
    if (char_class(c) == kSpecial) c = text_mode(c);
    if (c == EOF || c == stop) return EOF;
    c = read_raw();
  }
}

}  // namespace

bool GetWord(char* buffer) {
  const int c = skip_to_word(EOF);
  if (c == EOF) return false;
  store_word(buffer, c);
  return true;
}

bool GetWordUntil(char* buffer, char stop) {
  const int stop_byte = static_cast<unsigned char>(stop);
  if (!IsLetter(stop_byte)) {
    const int c = skip_to_word(stop_byte);
    if (c == EOF) return false;
    store_word(buffer, c);
    return true;
  }
  // A stop character that is itself a word character ends the read wherever it comes.
  int c = read_char();
  while (!IsLetter(c)) {
    if (c == EOF) return false;
    c = read_char();
  }
  std::size_t length = 0;
  while (IsLetter(c)) {
    if (c == stop_byte) return false;
    if (length < N - 1) buffer[length++] = static_cast<char>(c);
    c = read_char();
  }
  buffer[length] = '\0';
  scanner::state().word_end = c;
  return true;
}

int GetChar() {
  int c = read_char();
  while (c == '\n') c = read_char();
  return c;
}

int last_word_end() {
  return scanner::state().word_end;
}

void set_last_word_end(int c) {
  scanner::state().word_end = c;
}

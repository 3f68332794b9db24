#include "common/buffers.h"
#include "scanner/char_source.h"
#include "scanner/scanner.h"

using scanner::read_char;

namespace {
int g_word_end = EOF;

// Stores the word that begins with `c` and consumes the character after it.
void store_word(char* buffer, int c) {
  std::size_t length = 0;
  do {
    if (length < N - 1) buffer[length++] = static_cast<char>(c);
    c = read_char();
  } while (IsLetter(c));
  buffer[length] = '\0';
  g_word_end = c;
}
}  // namespace

bool GetWord(char* buffer) {
  int c = read_char();
  while (!IsLetter(c)) {
    if (c == EOF) return false;
    c = read_char();
  }
  store_word(buffer, c);
  return true;
}

bool GetWordUntil(char* buffer, char stop) {
  const int stop_byte = static_cast<unsigned char>(stop);
  int c = read_char();
  while (!IsLetter(c)) {
    if (c == EOF || c == stop_byte) return false;
    c = read_char();
  }
  if (!IsLetter(stop_byte)) {
    store_word(buffer, c);
    return true;
  }
  // A stop character that is itself a word character ends the read wherever it comes.
  std::size_t length = 0;
  while (IsLetter(c)) {
    if (c == stop_byte) return false;
    if (length < N - 1) buffer[length++] = static_cast<char>(c);
    c = read_char();
  }
  buffer[length] = '\0';
  g_word_end = c;
  return true;
}

int GetChar() {
  int c = read_char();
  while (c == '\n') c = read_char();
  return c;
}

int last_word_end() { return g_word_end; }

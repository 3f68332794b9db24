/*
 * Refills the scanner's buffer from standard input and settles the bytes text mode changes. The
 * header's inline readers advance through g_input themselves and come here when the buffer is used
 * up or a carriage return or 0x1A turns up. start_input() must follow each re-opening of standard
 * input, as open_page() does.
 */
#include "scanner/char_source.h"

#include <vector>

#include "platform/platform.h"
#include "scanner/scanner.h"

namespace scanner {

Input g_input;

namespace {

// A page is read in large blocks; the tests make them small to cross block boundaries.
std::size_t g_block_size = 64 * 1024;
std::vector<unsigned char> g_block;

}  // namespace

bool fill() {
  if (g_input.ended) return false;
  if (g_input.next != g_input.end) return true;
  // The spent block is counted before it is overwritten; end is null until a page's first block.
  if (g_input.end != nullptr) g_input.consumed += static_cast<long>(g_input.end - g_block.data());
  g_block.resize(g_block_size);
  const std::size_t got = platform::read_input(g_block.data(), g_block.size());
  g_input.next = g_block.data();
  g_input.end = g_block.data() + got;
  if (got == 0) g_input.ended = true;
  return got != 0;
}

void start_input() {
  g_input = Input();
  g_block.clear();
}

long input_position() {
  if (g_input.end == nullptr) return g_input.consumed;
  return g_input.consumed + static_cast<long>(g_input.next - g_block.data());
}

void set_block_size(std::size_t bytes) {
  g_block_size = bytes == 0 ? 64 * 1024 : bytes;
}

int text_mode_rare(int c) {
  if (c == '\r') {
    // The pair may straddle two blocks, so the line feed is sought in the next one.
    if (g_input.next == g_input.end && !fill()) return '\r';
    if (*g_input.next != '\n') return '\r';
    ++g_input.next;
    return '\n';
  }
  // 0x1A ends the data.
  g_input.next = g_input.end;
  // With nothing unread, read_raw() turns to fill(), which this flag stops from reading past the
  // 0x1A.
  g_input.ended = true;
  return EOF;
}

}  // namespace scanner

bool open_page(const char* path) {
  const bool opened = platform::reopen_input_on_file(path);
  scanner::start_input();
  return opened;
}

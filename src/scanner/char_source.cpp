/*
 * Refills the scanner's one buffer and keeps count of the place in the page. Readers move
 * input.next towards input.end, and fill() replaces the block once the two meet. Opening a page
 * re-opens standard input first, then resets the shared g_state, so no byte of an earlier page is
 * left.
 */
#include "scanner/char_source.h"

#include <algorithm>

#include "platform/platform.h"
#include "scanner/scanner.h"

namespace scanner {

State g_state;

bool fill() {
  Input& input = g_state.input;
  std::vector<unsigned char>& block = g_state.block;
  if (input.ended) return false;
  if (input.next != input.end) return true;
  // The used-up block is counted before it is overwritten; a null end means that nothing has been
  // read yet.
  if (input.end != nullptr) input.consumed += static_cast<long>(input.end - block.data());
  block.resize(g_state.block_size);
  std::size_t got = platform::read_input(block.data(), block.size());
  while (got == 0 && g_state.more != nullptr && g_state.more()) {
    got = platform::read_input(block.data(), block.size());
  }
  input.next = block.data();
  input.end = block.data() + got;
  if (got == 0) input.ended = true;
  return got != 0;
}

void start_input() {
  g_state.input = Input();
  g_state.block.clear();
}

long input_position() {
  const Input& input = g_state.input;
  if (input.end == nullptr) return input.consumed;
  return input.consumed + static_cast<long>(input.next - g_state.block.data());
}

void set_block_size(std::size_t bytes) {
  g_state.block_size = bytes == 0 ? State().block_size : bytes;
}

int text_mode_rare(int c) {
  Input& input = g_state.input;
  if (c == '\r') {
    // The line feed may be the first byte of the next block, so that block is fetched before
    // deciding.
    if (input.next == input.end && !fill()) return '\r';
    if (*input.next != '\n') return '\r';
    ++input.next;
    return '\n';
  }
  // 0x1A ends the data.
  input.next = input.end;
  input.ended = true;
  return EOF;
}

}  // namespace scanner

bool open_page(const char* path) {
  const bool opened = platform::reopen_input_on_file(path);
  scanner::start_input();
  scanner::g_state.more = nullptr;
  return opened;
}

bool open_growing_page(const char* path, long skip, bool (*more)()) {
  const bool opened = open_page(path);
  // What comes before the page (in the file already) is read past here, not by the readers: it
  // is no part of the page.
  unsigned char unread[256];
  // These reads bypass fill(), so input_position() still counts from the page's first byte. A skip
  // of 600 takes at least three reads: 256, 256 and 88.
  for (std::size_t got = 1; opened && skip > 0 && got > 0; skip -= static_cast<long>(got)) {
    got = platform::read_input(unread, std::min(sizeof unread, static_cast<std::size_t>(skip)));
  }
  scanner::g_state.more = more;
  return opened;
}

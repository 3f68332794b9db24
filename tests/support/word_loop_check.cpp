/*
 * Runs the two word loops one after the other from the same starting state and reports the first
 * thing in which they differ. Each run writes the page to a file, opens it as the input, fills the
 * shared buffers, and swaps in a recording command runner and an in-memory standard output. What
 * the loop left behind is gathered in a Seen, and the two are then compared field by field.
 */
#include "support/word_loop_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/buffers.h"
#include "driver/commands.h"
#include "extract/extractors.h"
#include "platform/platform.h"
#include "scanner/scanner.h"

namespace {

// Global because the command runner is a plain function and can carry no state; run() empties it
// before each loop.
std::vector<std::string> g_commands;

// Records each download; some fail, so that both kinds of report line are compared.
int record(const char* line, const platform::Environment& settings) {
  std::string entry = line;
  for (const auto& [name, value] : settings) entry += "|" + name + "=" + value;
  g_commands.push_back(entry);
  // The status depends on the line alone, so both loops get the same one for the same command: a
  // line of 30 characters fails with 6, one of 31 succeeds.
  return std::strlen(line) % 3 == 0 ? 6 : 0;
}

struct Seen {
  std::string output;
  std::vector<std::string> commands;
  std::string d_buffer, s_buffer, l_buffer;
  long position = 0;
  std::string rest;
};

const std::string& page_path() {
  static const std::string path = [] {
    char name[] = "/tmp/crawler-loop-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

Seen run(void (*loop)(), const std::string& page, std::size_t buffer_size) {
  FILE* file = std::fopen(page_path().c_str(), "wb");
  std::fwrite(page.data(), 1, page.size(), file);
  std::fclose(file);
  scanner::set_block_size(buffer_size);
  open_page(page_path().c_str());
  // Every buffer starts from the same bytes, none of them NUL but the last.
  std::memset(d, 'D', N - 1);
  std::memset(s, 'S', N - 1);
  std::memset(l, 'L', N - 1);
  g_commands.clear();
  use_command_runner(record);

  char* text = nullptr;
  std::size_t size = 0;
  FILE* const own_stdout = stdout;
  stdout = open_memstream(&text, &size);
  loop();
  // Closing the stream brings `text` and `size` up to date, so it has to come before they are
  // used.
  std::fclose(stdout);
  stdout = own_stdout;
  use_command_runner(nullptr);

  Seen seen;
  seen.output.assign(text, size);
  std::free(text);
  seen.commands = g_commands;
  // The last word read; what lies after its NUL is no word and nothing reads it.
  seen.d_buffer = d;
  // Compared over all N bytes, so a difference behind the terminator counts too, unlike in d.
  seen.s_buffer.assign(s, N);
  seen.l_buffer.assign(l, N);
  // Taken before the loop below, which moves the position by reading to the end.
  seen.position = scanner::input_position();
  for (int c = scanner::read_raw(); c != EOF; c = scanner::read_raw()) seen.rest += char(c);
  scanner::set_block_size(0);
  return seen;
}

std::string first_difference(const std::string& name, const std::string& plain,
                             const std::string& fast) {
  if (plain == fast) return "";
  // Ends at the first unequal byte or at the end of the shorter string: ab against abcd differs at
  // byte 2, and the sizes 2 and 4 tell why.
  std::size_t at = 0;
  while (at < plain.size() && at < fast.size() && plain[at] == fast[at]) ++at;
  return name + " differs at byte " + std::to_string(at) + " (plain " +
         std::to_string(plain.size()) + " bytes, fast " + std::to_string(fast.size()) + ")";
}

}  // namespace

std::string compare_word_loops(const std::string& page, std::size_t buffer_size) {
  const Seen plain = run(crawl_page_plainly, page, buffer_size);
  const Seen fast = run(crawl_page, page, buffer_size);
  std::string difference = first_difference("the output", plain.output, fast.output);
  if (difference.empty() && plain.commands != fast.commands) difference = "the commands differ";
  for (const auto& [name, a, b] : {std::make_tuple("d", &plain.d_buffer, &fast.d_buffer),
                                   std::make_tuple("s", &plain.s_buffer, &fast.s_buffer),
                                   std::make_tuple("l", &plain.l_buffer, &fast.l_buffer),
                                   std::make_tuple("the rest", &plain.rest, &fast.rest)}) {
    // Later fields are looked at only while no difference is found, so the message names just the
    // first.
    if (difference.empty()) difference = first_difference(name, *a, *b);
  }
  if (difference.empty() && plain.position != fast.position) {
    difference = "the position differs: plain " + std::to_string(plain.position) + ", fast " +
                 std::to_string(fast.position);
  }
  return difference;
}

/*
 * Writes and splits the quoted form of a command line. The writer drops what does not fit and
 * remembers it, so callers need only check finish().
 */
#include "common/command_line.h"

void CommandLineWriter::put(char c) {
  // The last byte is kept for the terminator.
  if (length_ + 1 >= capacity_) {
    overflow_ = true;
    return;
  }
  buffer_[length_++] = c;
}

void CommandLineWriter::plain(const char* text) {
  for (; *text != '\0'; ++text) put(*text);
}

void CommandLineWriter::argument(const char* first, const char* second) {
  put('"');
  for (const char* text : {first, second}) {
    for (; *text != '\0'; ++text) {
      if (*text == '"') put('"');
      put(*text);
    }
  }
  put('"');
}

bool CommandLineWriter::finish() {
  // A cut line could name another address or file, so none of it is kept.
  if (overflow_) length_ = 0;
  buffer_[length_] = '\0';
  return !overflow_;
}

std::vector<std::string> split_command_line(const char* line) {
  std::vector<std::string> args;
  const char* p = line;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') return args;
    std::string arg;
    bool quoted = false;
    for (; *p != '\0' && (quoted || *p != ' '); ++p) {
      if (*p != '"') {
        arg += *p;
      } else if (quoted && p[1] == '"') {
        // Inside quotes a pair stands for one quote: "a""b" gives a"b. An empty "" still yields an
        // empty argument.
        arg += '"';
        ++p;
      } else {
        quoted = !quoted;
      }
    }
    args.push_back(std::move(arg));
  }
}

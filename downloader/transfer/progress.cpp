#include "transfer/progress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "address/shown.h"
#include "common/outcome.h"
#include "platform/names.h"
#include "platform/terminal.h"

namespace sd {

namespace {

std::string size_text(double bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  } else if (bytes < 1024.0 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024 * 1024 * 1024));
  }
  return text;
}

std::string rate_text(double bytes_a_second) {
  if (bytes_a_second < 1024) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f B", bytes_a_second);
    return text;
  }
  return size_text(bytes_a_second);
}

std::string time_text(double seconds) {
  char text[32];
  const long whole = seconds > 359999 ? 359999 : static_cast<long>(seconds + 0.5);
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

// The figures, each in a field of its own width, so that the line's cut does not move as they
// grow: " 210.0 KiB/300.0 KiB  70%  85.3 KiB/s  0:01 left"; `brief`: the amounts alone.
std::string figures(std::int64_t total, std::int64_t now, double seconds, bool brief) {
  const double rate = seconds > 0 ? static_cast<double>(now) / seconds : 0;
  const std::string got = size_text(static_cast<double>(now));
  char text[128];
  if (total > 0) {
    const int percent = static_cast<int>(100 * now / total);
    const std::string all = size_text(static_cast<double>(total));
    if (brief) {
      std::snprintf(text, sizeof text, "%10s/%-10s %3d%%", got.c_str(), all.c_str(), percent);
    } else {
      const double left = rate > 0 ? static_cast<double>(total - now) / rate : 0;
      std::snprintf(text, sizeof text, "%10s/%-10s %3d%% %10s/s %7s left", got.c_str(), all.c_str(),
                    percent, rate_text(rate).c_str(), rate > 0 ? time_text(left).c_str() : "-:--");
    }
  } else if (brief) {
    std::snprintf(text, sizeof text, "%10s", got.c_str());
  } else {
    std::snprintf(text, sizeof text, "%10s %10s/s", got.c_str(), rate_text(rate).c_str());
  }
  return text;
}

// Where the character at or before byte `at` of a name begins: a cut never splits one.
std::size_t character_start(const std::string& name, std::size_t at) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < at && i < name.size();) {
    start = i;
    const std::size_t length = character_length(name, i);
    if (i + length > at) return start;
    i += length;
    start = i;
  }
  return start;
}

// The columns a text takes: a character of the ANSI code page's two bytes two, a UTF-8 character
// of the wide East Asian ranges two, any other character one (each byte of a malformed one).
std::size_t columns(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = character_length(text, i);
    const std::size_t utf8 = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (lead_byte(byte)) {
      count += 2;
    } else if (length < utf8) {
      count += length;  // cut short
    } else {
      std::uint32_t code = byte & (0x7F >> (utf8 == 1 ? 0 : utf8));
      for (std::size_t k = 1; k < utf8; ++k) {
        code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                        (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                        (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                        (code >= 0xFFE0 && code <= 0xFFE6) ||
                        (code >= 0x1F300 && code <= 0x1FAFF) ||
                        (code >= 0x20000 && code <= 0x3FFFD);
      count += (wide ? 2 : 1) + (length - utf8);  // and stray continuation bytes, one each
    }
    i += length;
  }
  return count;
}

// The fewest columns a name is given: in a narrower terminal the rate and time go.
constexpr std::size_t kNameRoom = 16;

}  // namespace

Progress::Progress(const std::string& name, std::chrono::steady_clock::time_point began)
    : name_(printable(name)),
      terminal_(stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()),
      last_(start_),
      began_(began) {}

Progress::~Progress() {
  hide();
}

void Progress::hide() {
  if (shown_) erase_progress_line();
  shown_ = false;
}

void Progress::update(std::int64_t total, std::int64_t now) {
  if (!terminal_) return;
  const auto time = std::chrono::steady_clock::now();
  if (time - start_ < std::chrono::seconds(1) ||
      (shown_ && time - last_ < std::chrono::milliseconds(200))) {
    return;
  }
  last_ = time;
  const double seconds = std::chrono::duration<double>(time - began_).count();
  const std::size_t width = progress_line_room();
  std::string amount = figures(total, now, seconds, false);
  if (amount.size() + 1 + kNameRoom > width) amount = figures(total, now, seconds, true);
  // The name takes what the figures leave; too long, its middle goes, so that its end (the
  // extension) stays, cut between characters. As the figures keep their widths, the cut never
  // moves.
  const std::size_t room = width > amount.size() + 1 ? width - amount.size() - 1 : 0;
  std::string name = name_;
  if (name.size() > room) {
    const std::size_t keep = room > 3 ? room - 3 : 0;
    const std::size_t head = character_start(name, keep - keep / 2);
    std::size_t from = name.size() - keep / 2;
    while (from < name.size() && character_start(name, from) != from) ++from;
    name = name.substr(0, head) + "..." + name.substr(from);
  }
  const std::size_t name_columns = columns(name);
  if (name_columns < room) name.append(room - name_columns, ' ');
  draw_progress_line(name + " " + amount, std::max(name_columns, room) + 1 + amount.size());
  shown_ = true;
}

}  // namespace sd

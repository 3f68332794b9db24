#include "transfer/progress.h"

#include <algorithm>
#include <cstdio>

#include "common/outcome.h"
#include "platform/terminal.h"

namespace sd {

namespace {

std::string size_text(std::int64_t bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

}  // namespace

Progress::Progress(const WebAddress& url)
    : url_(printable(url.origin() + url.target())),
      name_(printable(url.origin() + url.path.substr(0, url.path.rfind('/'))).size()),
      terminal_(stderr_is_terminal()),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::update(std::int64_t total, std::int64_t now) {
  if (!terminal_) return;
  const auto time = std::chrono::steady_clock::now();
  if (time - start_ < std::chrono::seconds(1) ||
      (shown_ && time - last_ < std::chrono::milliseconds(200))) {
    return;
  }
  last_ = time;
  shown_ = true;
  std::string amount = size_text(now);
  if (total > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, " (%d%%)", static_cast<int>(100 * now / total));
    amount += " of " + size_text(total) + percent;
  }
  const std::size_t width = terminal_width() - 1;
  std::string line = url_;
  if (line.size() + amount.size() + 1 > width) {
    // Too long for the terminal: the middle of the address goes, so that its file name stays.
    const std::size_t room = width > amount.size() + 4 ? width - amount.size() - 4 : 0;
    const std::size_t tail = std::min(line.size() - std::min(name_, line.size()), room);
    line = line.substr(0, room - tail) + "..." + line.substr(line.size() - tail);
  }
  std::fprintf(stderr, "\r%s %s\033[K", line.c_str(), amount.c_str());
}

}  // namespace sd

// The crawler's console front end: the start screen, then one crawl pass after another until the
// user declines, then one key press to quit.

#include <cstdint>
#include <cstdio>

#include "common/buffers.h"
#include "driver/keeper.h"
#include "driver/page_download.h"
#include "driver/plan.h"
#include "driver/settings_check.h"
#include "extract/extractors.h"
#include "platform/platform.h"
#include "scanner/scanner.h"

namespace {

// The program's own texts, stored as code page 936 bytes.
// loading...
constexpr char kTitleLoading[] = "loading...";
//              Varnoki
constexpr char kStartLine1[] = "             Varnoki";
//              software
constexpr char kStartLine2[] = "             software";
// 爬虫 | by Varnoki
constexpr char kTitle[] = "\xC5\xC0\xB3\xE6 | by Varnoki";
// 请输入网址!  样例:https://www.example.com/  (样例仅供参考)
constexpr char kAddressPrompt[] =
    "\xC7\xEB\xCA\xE4\xC8\xEB\xCD\xF8\xD6\xB7!  \xD1\xF9\xC0\xFD:https://www.example.com/  "
    "(\xD1\xF9\xC0\xFD\xBD\xF6\xB9\xA9\xB2\xCE\xBF\xBC)";
// 如需复制，请将鼠标移至此窗口标题处，右键 -> 编辑 -> 粘贴
constexpr char kCopyHint[] =
    "\xC8\xE7\xD0\xE8\xB8\xB4\xD6\xC6\xA3\xAC\xC7\xEB\xBD\xAB\xCA\xF3\xB1\xEA\xD2\xC6\xD6\xC1\xB4"
    "\xCB\xB4\xB0\xBF\xDA\xB1\xEA\xCC\xE2\xB4\xA6\xA3\xAC\xD3\xD2\xBC\xFC -> \xB1\xE0\xBC\xAD -> "
    "\xD5\xB3\xCC\xF9";
// 是否保留网页源代码?  1 ,是  0 ,否
constexpr char kKeepPrompt[] =
    "\xCA\xC7\xB7\xF1\xB1\xA3\xC1\xF4\xCD\xF8\xD2\xB3\xD4\xB4\xB4\xFA\xC2\xEB?  1 ,\xCA\xC7  0 "
    ",\xB7\xF1";
// 正在爬取...
constexpr char kCrawling[] = "\xD5\xFD\xD4\xDA\xC5\xC0\xC8\xA1...";
// 图片下载已完成
constexpr char kDone[] = "\xCD\xBC\xC6\xAC\xCF\xC2\xD4\xD8\xD2\xD1\xCD\xEA\xB3\xC9";
// 共 N 张: 新下载 A, 未变 B, 失败 C (and after an interrupt: , 未试 D)
constexpr char kTotals[] =
    "\xB9\xB2 %u \xD5\xC5: \xD0\xC2\xCF\xC2\xD4\xD8 %u, \xCE\xB4\xB1\xE4 %u, \xCA\xA7\xB0\xDC %u";
constexpr char kNotTried[] = ", \xCE\xB4\xCA\xD4 %u";
// 未保留网页源代码!
constexpr char kNotRetained[] = "\xCE\xB4\xB1\xA3\xC1\xF4\xCD\xF8\xD2\xB3\xD4\xB4\xB4\xFA\xC2\xEB!";
// 已保留网页源代码!
constexpr char kRetained[] = "\xD2\xD1\xB1\xA3\xC1\xF4\xCD\xF8\xD2\xB3\xD4\xB4\xB4\xFA\xC2\xEB!";
// 图片在此爬虫同文件夹下的 pictures 文件夹中!
constexpr char kWhere[] =
    "\xCD\xBC\xC6\xAC\xD4\xDA\xB4\xCB\xC5\xC0\xB3\xE6\xCD\xAC\xCE\xC4\xBC\xFE\xBC\xD0\xCF\xC2\xB5"
    "\xC4 pictures \xCE\xC4\xBC\xFE\xBC\xD0\xD6\xD0!";
// 接下来你想要：
constexpr char kNext[] = "\xBD\xD3\xCF\xC2\xC0\xB4\xC4\xE3\xCF\xEB\xD2\xAA\xA3\xBA";
// 1，继续爬取  0，退出
constexpr char kNextChoices[] =
    "1\xA3\xAC\xBC\xCC\xD0\xF8\xC5\xC0\xC8\xA1  0\xA3\xAC\xCD\xCB\xB3\xF6";
// 请按任意键退出!
constexpr char kPressKey[] = "\xC7\xEB\xB0\xB4\xC8\xCE\xD2\xE2\xBC\xFC\xCD\xCB\xB3\xF6!";

// An address longer than `n` holds is cut to fit, and the rest of it is dropped with it, so that
// it does not answer the next prompt.
static_assert(N == 100010, "the width in the address format follows N");
void read_address() {
  std::scanf("%100009s%*[^ \t\n\v\f\r]", n);
}

void start_screen() {
  platform::set_console_title(kTitleLoading);
  // The keeper loads its transfer library while the start screen shows.
  start_keeper();
  platform::run_command("mode con cols=35 lines=9");
  for (int i = 0; i < 3; ++i) platform::write_line("");
  platform::write_line(kStartLine1);
  platform::write_line(kStartLine2);
  platform::pause_ms(660);
  platform::set_console_title(kTitle);
  platform::run_command("mode con cols=75 lines=25");
}

// The pass's totals, in one line: how many pictures came new, unchanged, not at all, and after
// an interrupt how many were not tried.
void write_totals(bool interrupted) {
  const PassTotals& totals = pass_totals();
  char line[256];
  int length = std::snprintf(line, sizeof line, kTotals, totals.all(), totals.stored_new,
                             totals.unchanged, totals.failed);
  if (interrupted) {
    std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), kNotTried,
                  totals.not_tried);
  }
  platform::write_line(line);
}

// One pass: ask, download the page, crawl it, tidy up. Returns the answer to "go on?".
std::int32_t crawl_pass() {
  platform::run_command("cls");
  std::int32_t go_on = 0;
  platform::write_line(kAddressPrompt);
  platform::write_line(kCopyHint);
  read_address();
  platform::write_line(kKeepPrompt);
  // The page's connection is made while the user answers.
  connect_to_page();
  std::scanf("%d", &SSave);
  Save = SSave == 1 ? 999 : -1;
  platform::write_line(kCrawling);
  reset_pass_totals();

  // Ctrl-C from here ends the pass, not the program: the download in progress ends, no other one
  // starts, and the pass goes on to its closing messages.
  platform::catch_interrupts(true);
  // A failed download is crawled as an empty page, never as a page file left by an earlier pass.
  if (download_page() && !platform::interrupted() && open_page(f)) {
    // The page is on disk: what its pass will ask for is known before it asks, as a browser's
    // preload scanner knows it, and fetched ahead.
    if (look_ahead_wanted()) {
      if (!page_planned_as_it_came()) {
        start_plan();
        crawl_page();
      }
      give_plan();
      open_page(f);
    }
    crawl_page();
    count_the_rest();
  }
  const bool interrupted = platform::interrupted();
  end_plan();
  platform::catch_interrupts(false);
  platform::reopen_input_on_console();
  end_page();

  platform::write_line(kDone);
  write_totals(interrupted);
  if (Save == -1) {
    platform::run_command("del processing.html");
    platform::write_line(kNotRetained);
  } else {
    platform::write_line(kRetained);
  }
  platform::write_line(kWhere);
  platform::write_line(kNext);
  platform::write_line(kNextChoices);
  std::scanf("%d", &go_on);
  return go_on;
}

}  // namespace

int main() {
  // A setting that is not what it must be is refused before anything is asked.
  if (!check_settings()) {
    platform::wait_for_key(kPressKey);
    return 2;
  }
  platform::keep_console_title();
  start_screen();
  while (crawl_pass() == 1) {
  }
  platform::wait_for_key(kPressKey);
  return 0;
}

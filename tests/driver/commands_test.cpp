/*
 * Checks the commands that start the downloader, by running them against a double that logs the
 * arguments it receives. A test fills the shared buffers first, then calls merge() or pre() to
 * build the command in m, and run_m() to start it; the log shows what arrived. The fixture gives
 * each of its tests a working folder and restores the process state afterwards. The last two tests
 * call platform::run_command directly, to show that no shell reads the command and how del
 * behaves.
 */
#include "driver/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "driver/page_download.h"
#include "platform/platform.h"
#include "sd_contract.h"
#include "support/double_log.h"
#include "support/random_text.h"

namespace {

// Copies the terminating zero too, so the buffer needs size() + 1 bytes. The longest text put in n
// is N - 1 characters, which takes N bytes.
void set(char* buffer, const std::string& text) {
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Each test runs in a fresh folder of its own, with the double's log there.
class DownloadCommands : public ::testing::Test {
 protected:
  // The old folder is noted before chdir, so that TearDown can return to it. The log has an
  // absolute path and does not depend on the working folder.
  void SetUp() override {
    char folder[] = "/tmp/crawler-commands-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
    setenv("SD_DOUBLE_LOG", (folder_ + "/log").c_str(), 1);
  }
  // The working folder, the environment and the command runner belong to the whole process and
  // would otherwise reach the next test. Tests that set SD_DOUBLE_STATUS leave its removal to this
  // method.
  void TearDown() override {
    ASSERT_EQ(chdir(previous_), 0);
    unsetenv("SD_DOUBLE_LOG");
    unsetenv("SD_DOUBLE_STATUS");
    use_command_runner(nullptr);
  }
  std::vector<DoubleCall> calls() { return read_double_log(folder_ + "/log"); }

  std::string folder_;
  char previous_[4096];
};

TEST_F(DownloadCommands, AnyAddressAndNameReachTheDownloaderAsTwoArguments) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<DoubleCall> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string address = random_text(rng, 60);
    // A name is one file name: no slash, not empty, not a dot name.
    std::string name = random_text(rng, 30) + "x";
    for (char& c : name) c = c == '/' ? '_' : c;
    set(s, address);
    set(l, name);
    merge();
    EXPECT_EQ(run_m({}), 0);
    expected.push_back({address, "pictures/" + name});
  }
  EXPECT_EQ(calls(), expected);
}

TEST_F(DownloadCommands, ThePageGoesToTheProcessingFile) {
  for (const char* address : {"x/p/index", "", "x/p/my page?a=1&b=\"2\"", "%PATH%|^<>"}) {
    set(n, address);
    pre();
    // Only the text is built here and nothing is started. Splitting it again must give exactly
    // three arguments, the empty address included, with quotes, blanks and percent signs
    // unchanged.
    EXPECT_EQ(split_command_line(m), (std::vector<std::string>{"sd.exe", address, f}));
  }
}

TEST_F(DownloadCommands, AShortCommandAfterALongOneRunsAlone) {
  set(s, std::string(5000, 'a'));
  set(l, std::string(300, 'b'));
  merge();
  set(s, "x/p/cat.jpg");
  set(l, "cat.jpg");
  merge();
  EXPECT_EQ(run_m({}), 0);
  // merge() ran twice but run_m() once, so one call is logged. Neither the address nor the name
  // may keep a tail of the 5000 and 300 letters before it.
  EXPECT_EQ(calls(), (std::vector<DoubleCall>{{"x/p/cat.jpg", "pictures/cat.jpg"}}));
}

TEST_F(DownloadCommands, ACommandThatWouldNotFitIsNotRun) {
  set(s, std::string(N / 2, '"'));  // every quote is doubled in the command
  set(l, "a.jpg");
  // N / 2 quotes become N characters once doubled, so the command cannot fit. merge() then leaves
  // m empty, and run_m() answers that with a message and kNotStarted.
  merge();
  EXPECT_STREQ(m, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_m({}), platform::kNotStarted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "crawler: the download command would be longer than 100009 bytes; not run\n");
  EXPECT_TRUE(calls().empty());

  set(n, std::string(N - 1, 'a'));
  // Nothing is doubled here: N - 1 letters fit in n, but leave no room for the program name and
  // the file argument.
  pre();
  EXPECT_STREQ(m, "");
}

TEST_F(DownloadCommands, TheDownloadersExitStatusComesBack) {
  setenv("SD_DOUBLE_STATUS", "6", 1);
  set(s, "x/p/a.jpg");
  set(l, "a.jpg");
  merge();
  EXPECT_EQ(run_m({}), 6);
}

TEST_F(DownloadCommands, APageDownloadLearnsWhereThePageFinallyCameFrom) {
  set(n, "http://127.0.0.1:1/old/");
  // Has the double name another address than the one asked for, as after a redirect;
  // page_address() must then give the new one.
  setenv("SD_DOUBLE_FINAL_URL", "http://127.0.0.1:1/new/dir/", 1);
  EXPECT_TRUE(download_page());
  EXPECT_EQ(page_address(), "http://127.0.0.1:1/new/dir/");
  unsetenv("SD_DOUBLE_FINAL_URL");
  // The crawler's environment is left as it was: the page address is given per download.
  EXPECT_EQ(getenv(sd::kPageUrlSetting), nullptr);
  EXPECT_EQ(getenv(sd::kResultFileSetting), nullptr);
  setenv("SD_DOUBLE_STATUS", "1", 1);
  EXPECT_FALSE(download_page());
}

TEST_F(DownloadCommands, SettingsReachOneDownloadAndReplaceTheCrawlersOwn) {
  setenv(sd::kPageUrlSetting, "http://inherited/", 1);
  // A keeper named in the crawler's own environment is not this run's, and is not passed on.
  setenv(sd::kKeeperSetting, "/tmp/someone-elses/keeper", 1);
  const std::string seen = folder_ + "/seen";
  set(m, "sh -c \"printf %s \"\"$SD_PAGE_URL,$SD_KEEPER\"\" > " + seen + "\"");
  // m was filled by hand, without merge(), so run_m() starts sh, which writes the two variables it
  // sees to the file.
  EXPECT_EQ(run_m({{sd::kPageUrlSetting, "http://given/"}}), 0);
  unsetenv(sd::kPageUrlSetting);
  unsetenv(sd::kKeeperSetting);
  std::ifstream in(seen);
  // Nothing follows the comma, so the inherited SD_KEEPER did not reach the command.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "http://given/,");
}

TEST(CommandInterpreter, RunsNoShell) {
  char folder[] = "/tmp/crawler-shell-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string canary = std::string(folder) + "/canary";
  // Each row, after "true ", runs `touch CANARY` when a shell reads it.
  const std::vector<std::string> rows = {"; touch " + canary,       "&& touch " + canary,
                                         "| touch " + canary,       "`touch " + canary + "`",
                                         "$(touch " + canary + ")", "\ntouch " + canary};
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    // The table itself: through a shell, the row does create the canary.
    ASSERT_EQ(std::system(("sh -c '" + ("true " + row) + "'").c_str()), 0);
    ASSERT_EQ(access(canary.c_str(), F_OK), 0);
    // The control run has created the file; unless it is removed, the check after run_command
    // would find it.
    ASSERT_EQ(unlink(canary.c_str()), 0);
    // Through the crawler's interpreter, `true` gets it as arguments.
    EXPECT_EQ(platform::run_command(("true " + row).c_str()), 0);
    EXPECT_NE(access(canary.c_str(), F_OK), 0);
  }
  // A command that cannot be started, or is empty, gives kNotStarted, apart from the status 1 that
  // the program false returns.
  EXPECT_EQ(platform::run_command("no-such-program-anywhere"), platform::kNotStarted);
  EXPECT_EQ(platform::run_command("false"), 1);
  EXPECT_EQ(platform::run_command(""), platform::kNotStarted);
}

TEST(CommandInterpreter, DelRemovesFilesAndSaysSoWhenOneIsMissing) {
  char folder[] = "/tmp/crawler-del-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/processing.html";
  FILE* out = fopen(file.c_str(), "w");
  fclose(out);
  EXPECT_EQ(platform::run_command(("del " + file).c_str()), 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  testing::internal::CaptureStderr();
  // The first del removed the file, so the same command now has to fail and name the missing path.
  EXPECT_NE(platform::run_command(("del " + file).c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could Not Find " + file + "\n");
}

}  // namespace

// Starts args_echo.exe through the crawler's command interpreter with hostile arguments and
// checks that the C runtime splits each back byte for byte. Prints "N passed, N failed".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> read_echo(const char* path) {
  std::vector<std::string> args;
  FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return args;
  std::size_t length;
  while (std::fscanf(in, "%zu", &length) == 1) {
    // Drops the line end after the length, which fscanf leaves unread and which would otherwise
    // become the argument's first byte.
    std::fgetc(in);
    std::string arg(length, '\0');
    if (length > 0 && std::fread(&arg[0], 1, length, in) != length) break;
    std::fgetc(in);
    args.push_back(arg);
  }
  std::fclose(in);
  return args;
}

}  // namespace

int main() {
  const char* out = "args_echo.out";
  SetEnvironmentVariableA("ARGS_ECHO_OUT", out);
  const std::vector<std::string> hostile = {
      "", "plain", "a b", "\"", "\"\"", "a\"b", "\\", "\\\\", "a\\", "a\\\\", "a\\\"b",
      "\\\"", "end\\", "% PATH %", "%PATH%", "^&|<>", "a & echo x > y", "\t\ttab",
      "\xC5\xC0\xB3\xE6", "\xFF\x80\xA0", "x\\\"\\\\\" y"};
  int passed = 0, failed = 0;
  for (const std::string& first : hostile) {
    // A second argument shows whether the first one ended where it should: a wrongly written quote
    // or backslash at its end would change the split of what follows.
    const std::string second = "pictures/" + first;
    char line[1024];
    CommandLineWriter writer(line, sizeof line);
    writer.plain("args_echo.exe ");
    writer.argument(first.c_str());
    writer.plain(" ");
    writer.argument(second.c_str());
    writer.finish();
    // Without this, a command that never started could pass on the output of the run before.
    std::remove(out);
    const int status = platform::run_command(line);
    const std::vector<std::string> got = read_echo(out);
    if (status == 0 && got == std::vector<std::string>{first, second}) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAILED: [%s] status %d, %zu arguments back\n", first.c_str(), status, got.size());
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

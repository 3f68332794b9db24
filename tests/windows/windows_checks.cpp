// Checks of the Windows layer, run under Wine: args_echo.exe started through the crawler's
// command interpreter with hostile arguments gets each back byte for byte from the C runtime;
// hostile picture names become names Windows accepts, each one file inside pictures\.
// With the argument "cp936", checks only the names that hold code page 936 characters, which are
// file names only where the ANSI code page is 936: elsewhere they are counted as skipped.
// Prints "N passed, N failed, N skipped".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffers.h"
#include "common/command_line.h"
#include "extract/names.h"
#include "platform/platform.h"

namespace {

std::vector<std::string> read_echo(const char* path) {
  std::vector<std::string> args;
  FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return args;
  std::size_t length;
  while (std::fscanf(in, "%zu", &length) == 1) {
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

struct Counts {
  int passed = 0, failed = 0, skipped = 0;
};

// Each name, confined, must be the expected one and create exactly one file in pictures\.
void check_names(bool double_byte_names, Counts& counts) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"cat.jpg", "cat.jpg"},
      {"a:b*c?.jpg", "a_b_c_.jpg"},
      {"x\\..\\..\\y", "x_.._.._y"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1.png", "_com1.png"},
      {"name. ", "name._"},
      {"<a|b>\"q\"", "_a_b__q_"},
      {"tab\tx", "tab_x"},
      {"\xB1\x5C\xCD\xBC.jpg", "\xB1\x5C\xCD\xBC.jpg"},
      {"..", "__"},
  };
  CreateDirectoryA("pictures", nullptr);
  for (const auto& [text, expected] : names) {
    const bool double_byte = std::any_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x81; });
    if (double_byte != double_byte_names) continue;
    if (double_byte && GetACP() != 936) {
      ++counts.skipped;
      continue;
    }
    std::memcpy(l, text.c_str(), text.size() + 1);
    confine_file_name(l);
    const std::string path = std::string("pictures\\") + l;
    FILE* file = std::fopen(path.c_str(), "wb");
    const bool created = file != nullptr;
    if (file != nullptr) std::fclose(file);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("pictures\\*", &found);
    int entries = 0;
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0)
          ++entries;
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    if (expected == l && created && entries == 1) {
      ++counts.passed;
    } else {
      ++counts.failed;
      std::printf("FAILED: name [%s] became [%s], created %d, %d entries\n", text.c_str(), l,
                  created, entries);
    }
    DeleteFileA(path.c_str());
  }
}

int main(int argc, char** argv) {
  Counts counts;
  if (argc == 2 && std::strcmp(argv[1], "cp936") == 0) {
    check_names(true, counts);
    std::printf("%d passed, %d failed, %d skipped\n", counts.passed, counts.failed, counts.skipped);
    return counts.failed == 0 ? 0 : 1;
  }
  const char* out = "args_echo.out";
  SetEnvironmentVariableA("ARGS_ECHO_OUT", out);
  const std::vector<std::string> hostile = {"",
                                            "plain",
                                            "a b",
                                            "\"",
                                            "\"\"",
                                            "a\"b",
                                            "\\",
                                            "\\\\",
                                            "a\\",
                                            "a\\\\",
                                            "a\\\"b",
                                            "\\\"",
                                            "end\\",
                                            "% PATH %",
                                            "%PATH%",
                                            "^&|<>",
                                            "a & echo x > y",
                                            "\t\ttab",
                                            "\xC5\xC0\xB3\xE6",
                                            "\xFF\x80\xA0",
                                            "x\\\"\\\\\" y"};
  for (const std::string& first : hostile) {
    const std::string second = "pictures/" + first;
    char line[1024];
    CommandLineWriter writer(line, sizeof line);
    writer.plain("args_echo.exe ");
    writer.argument(first.c_str());
    writer.plain(" ");
    writer.argument(second.c_str());
    writer.finish();
    std::remove(out);
    const int status = platform::run_command(line);
    const std::vector<std::string> got = read_echo(out);
    if (status == 0 && got == std::vector<std::string>{first, second}) {
      ++counts.passed;
    } else {
      ++counts.failed;
      std::printf("FAILED: [%s] status %d, %zu arguments back\n", first.c_str(), status,
                  got.size());
    }
  }
  check_names(false, counts);
  std::printf("%d passed, %d failed, %d skipped\n", counts.passed, counts.failed, counts.skipped);
  return counts.failed == 0 ? 0 : 1;
}

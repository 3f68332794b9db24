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
  struct Row {
    std::string text, expected;
    unsigned only_in = 0;  // the one code page the row is for (0: by its bytes, as below)
  };
  const std::vector<Row> names = {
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
      {"\x9C\x5C", "\x9C\x5C"},
      {"x\x81", "x_"},
      {"CON .jpg", "_CON .jpg"},
      {"nul  .png", "_nul  .png"},
      {"COM1 .tar.gz", "_COM1 .tar.gz"},
      {"aux. .txt", "_aux. .txt"},
      {"..", "__"},
      // Windows reads code page 1252's superscript digits as digits: COM¹ is a device too.
      {"COM\xB9.jpg", "_COM\xB9.jpg", 1252},
      {"lpt\xB2", "_lpt\xB2", 1252},
      {"COM\xB3 .png", "_COM\xB3 .png", 1252},
      {"COM\xBC.jpg", "COM\xBC.jpg", 1252},
  };
  CreateDirectoryA("pictures", nullptr);
  for (const auto& [text, expected, only_in] : names) {
    const bool double_byte = only_in == 0 && std::any_of(text.begin(), text.end(), [](char c) {
                               return static_cast<unsigned char>(c) >= 0x81;
                             });
    if (double_byte != double_byte_names) continue;
    if ((double_byte && GetACP() != 936) || (only_in != 0 && GetACP() != only_in)) {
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

std::vector<std::string> hostile_arguments() {
  return {"",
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
}

// Code page 936 characters whose second byte is a backslash (0x5C: 淺 9C 5C, 奬 8A 5C, 嘰 87 5C,
// 誠 D5 5C) at the end, before a quote, doubled, before real backslashes; and every byte from 0x80
// to 0xFF, alone and as a first byte before a backslash and a quote.
std::vector<std::string> double_byte_arguments() {
  std::vector<std::string> arguments = {"\x9C\x5C",
                                        "a\x9C\x5C",
                                        "\x9C\x5C\"",
                                        "\x9C\x5C\"b",
                                        "\x9C\x5C\x9C\x5C",
                                        "\x8A\x5C\x87\x5C\xD5\x5C",
                                        "\x9C\x5C\\",
                                        "\x9C\x5C\\\"",
                                        "\\\x9C\x5C",
                                        "\x9C\x5C \x9C\x5C",
                                        "pictures/\x9C\x5C.jpg"};
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    const std::string c(1, static_cast<char>(byte));
    arguments.push_back(c + "x");
    arguments.push_back("x" + c);
    arguments.push_back("x" + c + "\\y");
    arguments.push_back(c + "\\\"" + c + "\x5C");
  }
  return arguments;
}

// Each argument, in a command line written by the crawler's writer and started by its command
// interpreter, must come back from the C runtime of args_echo.exe byte for byte, as must a
// second argument after it.
void check_arguments(const std::vector<std::string>& arguments, Counts& counts) {
  const char* out = "args_echo.out";
  SetEnvironmentVariableA("ARGS_ECHO_OUT", out);
  for (const std::string& first : arguments) {
    const std::string second = "pictures/" + first;
    char line[1024];
    CommandLineWriter writer(line, sizeof line);
    writer.plain("args_echo.exe ");
    writer.argument(first.c_str());
    writer.plain(" ");
    writer.argument(second.c_str());
    writer.finish();
    // An argument that ends in half a character of the code page cannot be written so that the
    // runtime splits it back: the command is not run.
    bool half = false;
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (IsDBCSLeadByte(static_cast<BYTE>(first[i]))) half = ++i == first.size();
    }
    std::remove(out);
    int status = platform::run_command(line);
    // Wine, under load, now and then fails to start a process at all: that is no splitting
    // fault, and the command is tried again (twice at the most); wrong arguments are never.
    for (int again = 0; again < 2 && !half && status == platform::kNotStarted; ++again) {
      Sleep(200);
      status = platform::run_command(line);
    }
    const std::vector<std::string> got = read_echo(out);
    if (half ? status == platform::kNotStarted && got.empty()
             : status == 0 && got == std::vector<std::string>{first, second}) {
      ++counts.passed;
    } else {
      ++counts.failed;
      std::printf("FAILED: [");
      for (unsigned char c : first) std::printf(c < 0x20 || c >= 0x7F ? "\\x%02X" : "%c", c);
      std::printf("] status %d, %zu arguments back, code page %u\n", status, got.size(), GetACP());
    }
  }
}

int main(int argc, char** argv) {
  Counts counts;
  if (argc == 2 && std::strcmp(argv[1], "cp936") == 0) {
    if (GetACP() == 936) {
      check_arguments(double_byte_arguments(), counts);
    } else {
      // The arguments, as the names below, are counted as skipped: nothing of them ran.
      std::printf("the ANSI code page is %u, not 936\n", GetACP());
      counts.skipped += static_cast<int>(double_byte_arguments().size());
    }
    check_names(true, counts);
    std::printf("%d passed, %d failed, %d skipped\n", counts.passed, counts.failed, counts.skipped);
    return counts.failed == 0 ? 0 : 1;
  }
  check_arguments(hostile_arguments(), counts);
  check_arguments(double_byte_arguments(), counts);
  check_names(false, counts);
  std::printf("%d passed, %d failed, %d skipped\n", counts.passed, counts.failed, counts.skipped);
  return counts.failed == 0 ? 0 : 1;
}

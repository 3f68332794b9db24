/*
 * Checks that arguments written by CommandLineWriter come back unchanged from split_command_line.
 * Text given to plain() supplies the program name and the blanks between arguments, while
 * argument() adds the quoting. The tests ask finish() whether the line fitted before they look at
 * its contents.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/random_text.h"

namespace {

TEST(CommandLine, AnyArgumentsSplitBackExactly) {
  // The fixed seed gives the generator the same sequence on every run.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 2000; ++i) {
    const std::string first = random_text(rng, 40), second = random_text(rng, 40);
    char line[256];
    CommandLineWriter writer(line, sizeof line);
    writer.plain("prog ");
    writer.argument(first.c_str());
    writer.plain(" ");
    // Both parts must come back joined as one argument.
    writer.argument("dir/", second.c_str());
    ASSERT_TRUE(writer.finish());
    const std::vector<std::string> expected = {"prog", first, "dir/" + second};
    ASSERT_EQ(split_command_line(line), expected) << line;
  }
}

TEST(CommandLine, HostileBytesStayInsideTheirArgument) {
  const std::vector<std::string> hostile = {
      "",         "a b",      "\"",     "\"\"", "a\" b \"c", "$(touch x)",  "`id`",
      "; rm -rf", "a|b&&c>d", "%PATH%", "^&",   "\n\t",      "\xFF\xC5\xC0"};
  for (const std::string& text : hostile) {
    char line[128];
    CommandLineWriter writer(line, sizeof line);
    writer.plain("sd.exe ");
    writer.argument(text.c_str());
    writer.plain(" ");
    // Writing the text twice shows that the first copy ends where it should and does not run into
    // the second.
    writer.argument(text.c_str());
    ASSERT_TRUE(writer.finish());
    const std::vector<std::string> expected = {"sd.exe", text, text};
    EXPECT_EQ(split_command_line(line), expected) << line;
  }
}

TEST(CommandLine, WhatDoesNotFitLeavesTheLineEmpty) {
  char line[16] = "leftover";
  CommandLineWriter fits(line, sizeof line);
  fits.plain("sd.exe ");
  fits.argument("abcdef");  // 7 + 8 = 15 bytes and the terminator: exactly full
  EXPECT_TRUE(fits.finish());
  EXPECT_STREQ(line, "sd.exe \"abcdef\"");

  CommandLineWriter too_long(line, sizeof line);
  too_long.plain("sd.exe ");
  // Six characters, one doubled quote and two enclosing quotes make 9; 7 + 9 = 16 leaves no room
  // for the terminator.
  too_long.argument("ab\"def");  // the doubled quote makes it one byte too many
  EXPECT_FALSE(too_long.finish());
  EXPECT_STREQ(line, "");
}

TEST(CommandLine, PlainWordsSplitAtBlanks) {
  const std::vector<std::string> expected = {"mode", "con", "cols=35", "lines=9"};
  // Runs of blanks, also at either end, give no empty arguments.
  EXPECT_EQ(split_command_line("  mode con  cols=35 lines=9 "), expected);
  EXPECT_TRUE(split_command_line("   ").empty());
}

}  // namespace

#pragma once
// The working buffers and the fixed texts that every part of the crawler shares.

#include <cstddef>
#include <cstdint>

/// Capacity of each working buffer, its terminating NUL included. A value holds at most N - 1
/// bytes, so the last byte of a buffer always stays NUL.
constexpr std::size_t N = 100010;

/// The page address typed by the user.
extern char n[N];
/// The current word.
extern char d[N];
/// The address of the current picture.
extern char s[N];
/// The local file name of the current picture.
extern char l[N];
/// The command line to run.
extern char m[N];

/// 999: the page file is retained after the pass; -1: it is deleted.
extern std::int32_t Save;
/// The user's last numeric answer to the keep-page prompt; 1 means retain.
extern std::int32_t SSave;

/// The downloader's program name and one blank.
extern const char a[];
/// The folder every picture goes to.
extern const char b[];
/// The page file.
extern const char f[];

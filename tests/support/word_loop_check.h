#pragma once
// The differential check of the word loop: the fast loop (crawl_page) against the plain one
// (crawl_page_plainly) on one page, comparing everything either can be seen to do.

#include <cstddef>
#include <string>

/// Runs both loops over `page`, each on a fresh standard input read in blocks of `buffer_size`
/// bytes (0: the crawler's own), and compares the report lines, the download commands with their
/// settings, the last word in d, the buffers s and l, the position in the page and whatever is
/// left of it. Empty when they agree; otherwise what differed.
std::string compare_word_loops(const std::string& page, std::size_t buffer_size);

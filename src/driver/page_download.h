#pragma once
// The page of a pass: its download, the address it finally came from and its encoding.

#include <string>

#include "driver/page_encoding.h"

/// Downloads the page of this pass: builds and runs the page command, and learns from the
/// downloader where the page finally came from and from it and the page what the page's encoding
/// is. True when the downloader stored the page. With look-ahead, the page's plan is made from its
/// bytes as they come (driver/plan.h), while the keeper reads it as it grows.
bool download_page();

/// True when this pass's plan was made as its page came, and holds for the page stored: it needs
/// only to be given (give_plan).
bool page_planned_as_it_came();

/// The private file through which the downloader tells this pass how each picture went (the
/// page's own result made it); empty when none could be made. Removed by end_page.
const std::string& pass_result_file();

/// Empties the pass's result file before a picture's download.
void clear_pass_result();

/// True when the downloader said that the picture it just stored got no new bytes (found
/// unchanged, already there, or those of a picture stored earlier in the pass). A downloader that
/// says nothing stored new bytes.
bool picture_was_unchanged();

/// Removes the pass's result file.
void end_page();

/// The address of this pass's page after its redirects (the typed address when the downloader
/// told none): the page the pictures come from.
const std::string& page_address();

/// The encoding of this pass's page (driver/page_encoding.h).
const PageEncoding& page_encoding();

/// Gives this pass's page the encoding `encoding`: for a page that was not downloaded here (the
/// tests and the fuzzer crawl pages of their own).
void use_page_encoding(const PageEncoding& encoding);

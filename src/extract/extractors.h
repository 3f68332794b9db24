#pragma once
// The word loop of a crawl pass and the extractors that find the page's pictures.

/// Reads standard input word by word into `d` to its end.
void crawl_page();

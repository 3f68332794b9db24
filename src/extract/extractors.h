#pragma once
// The word loop of a crawl pass and the three extractors that find the page's pictures. Each
// extractor tests the current word in `d`; on its trigger word it reads on through the page,
// downloads the picture it finds into the pictures folder and prints a report line.

/// The word loop: hands every word of standard input to worm_url, worm_img and worm_li, in this
/// order, until the input ends or an interrupt comes (platform::interrupted). Starts a new pass:
/// names given earlier may be given again.
void crawl_page();

/// The same word loop, written plainly: one GetWord after another. It is the reference that
/// crawl_page, built for speed, is checked against.
void crawl_page_plainly();

/// "url": the span in parentheses that follows.
void worm_url();
/// "img": the tag's last src or lz_src value, named after its alt text when it has one.
void worm_img();
/// "li": the tag's last data-objurl value.
void worm_li();

#pragma once
// The word loop of a crawl pass and the three extractors that find the page's pictures. Each
// extractor tests the current word in `d`; on its trigger word it reads on through the page,
// downloads the picture it finds into the pictures folder and prints a report line.

#include "driver/state.h"

/// The word loop: hands every word of standard input to worm_url, worm_img and worm_li, in this
/// order, until the input ends or an interrupt comes (platform::interrupted). Starts a new pass:
/// names given earlier may be given again.
void crawl_page();

/// The same word loop, written plainly: one GetWord after another. It is the reference that
/// crawl_page, built for speed, is checked against.
void crawl_page_plainly();

/// How the pictures of the pass that shows itself went, since reset_pass_totals.
const PassTotals& pass_totals();
void reset_pass_totals();

/// After an interrupt ended crawl_page, reads the rest of the page and counts its pictures as not
/// tried; nothing is downloaded or shown.
void count_the_rest();

/// "url": the span in parentheses that follows.
void worm_url();
/// "img": the tag's last src or lz_src value, named after its alt text when it has one.
void worm_img();
/// "li": the tag's last data-objurl value.
void worm_li();

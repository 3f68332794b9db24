/*
 * Defines the crawler's shared buffers, zero-filled at start, and fixed texts.
 */
#include "common/buffers.h"

char n[N];
char d[N];
char s[N];
char l[N];
char m[N];

std::int32_t Save = -1;
std::int32_t SSave = 0;

const char a[] = "sd.exe ";
const char b[] = "pictures/";
const char f[] = "processing.html";

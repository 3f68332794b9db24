#pragma once
// Random byte strings for the tests that check a round trip on any bytes.

#include <cstddef>
#include <random>
#include <string>

/// Up to `max_length` random bytes, none of them NUL.
inline std::string random_text(std::mt19937& rng, std::size_t max_length) {
  std::string text(rng() % (max_length + 1), '\0');
  for (char& c : text) c = static_cast<char>(1 + rng() % 255);
  return text;
}

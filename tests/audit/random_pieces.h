// Random texts for the audit differential tests, made of chosen pieces.
#pragma once

#include <random>
#include <string>
#include <vector>

/// Up to `most` pieces drawn from `pieces`, joined.
inline std::string pick(std::mt19937* rng, const std::vector<std::string>& pieces, int most) {
  std::string s;
  const int count = static_cast<int>((*rng)() % static_cast<unsigned>(most + 1));
  for (int k = 0; k < count; ++k) s += pieces[(*rng)() % pieces.size()];
  return s;
}

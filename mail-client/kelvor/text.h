// The one kind of allocation the client's modules hand to each other.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeText {
  void operator()(char* text) const { free(text); }
};
/// A malloc'ed text, released with its owner.
using Text = std::unique_ptr<char, FreeText>;

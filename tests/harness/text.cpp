/*
 * Splits text at each newline; for example "a\n\nb" gives "a", "" and "b", and "" gives no lines.
 */
#include "text.h"

namespace sporn::test {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace sporn::test

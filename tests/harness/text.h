// Reading program output in the tests.
#pragma once

#include <string>
#include <vector>

namespace sporn::test {

/// The lines of `text`, each without its newline; a last line without a
/// newline is kept as it is.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace sporn::test

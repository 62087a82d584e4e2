// What a built binary asks of the dynamic linker.
#pragma once

#include <string>
#include <vector>

namespace sporn::test {

/// The shared libraries that `binary` names (its NEEDED entries), in order;
/// false with readelf's complaint in `why` when it can't be read.
[[nodiscard]] bool needed_libraries(const std::string& binary, std::vector<std::string>* names, std::string* why);

}  // namespace sporn::test

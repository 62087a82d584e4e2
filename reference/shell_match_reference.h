// The matcher written as plainly as its definition: one recursive call per
// alternative, no memory. Exponential in the number of stars; only for
// comparing against shell_match on short inputs.
#pragma once

#include <string>

/// Returns 1, 0 or -1 like shell_match; appends every message it would write
/// on standard error to *messages.
int reference_shell_match(const char* path, const char* pattern, std::string* messages);

// The shell-pattern language: "*" and "?" stay within one path component,
// "/**/" and a trailing "/**" span components, "[...]" is a bracket expression;
// there is no escape character.
#pragma once

#include <cstddef>

enum class shell_fault {
  none,
  bad_expression,  ///< "/**" followed by a byte other than "/"
  bad_bracket,     ///< a bracket expression that the pattern ends inside
};

/// Text that shell_match writes on standard error for `fault` ("" for none).
const char* shell_fault_message(shell_fault fault);

/// Matches `path` against `pattern` as shell_match does, but writes nothing:
/// returns 1, 0 or -1 and sets *fault to the malformed element met (or none).
/// `skip` may name a count of leading bytes known to be the same in both and
/// to be literal elements of the pattern (see shell_literal_skip); matching
/// then starts after them, with the same result.
int shell_match_quiet(const char* path, const char* pattern, shell_fault* fault, size_t skip = 0);

/// Returns 1 when `path` matches `pattern`, 0 when it doesn't, and -1 when
/// matching met a malformed element before any alternative had begun (1 when
/// it met one later). On a malformed element writes "Bad expression.\n" or
/// "Bad shell expression\n" on standard error, once. Work is bounded by the
/// product of the two lengths and memory by that work; stack use is constant.
int shell_match(const char* path, const char* pattern);

/// Length of the pattern's literal beginning: the bytes before its first "*",
/// "?" or "[". A path that doesn't begin with them gives 0 and no message.
size_t shell_literal_prefix(const char* pattern);

/// The leading bytes of the pattern that are whole literal elements: its
/// literal prefix less a final "/" that begins a "/**".
size_t shell_literal_skip(const char* pattern);

/// For a pattern that can meet no malformed element and doesn't end in "/**":
/// sets *length to the length of its literal end (the bytes after its last
/// "*", "?", bracket expression or "/**/"), which every path it matches ends
/// with, and returns true. Returns false for any other pattern.
[[nodiscard]] bool shell_literal_suffix(const char* pattern, size_t* length);

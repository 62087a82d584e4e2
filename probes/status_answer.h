// Holding a web server's status-page answer and reading its access count.
#pragma once

#include <cstddef>
#include <cstdint>

/// The request, then the answer, live in one buffer of this size.
constexpr std::size_t ANSWER_BUFFER_SIZE = 2048;
/// The answer is received in chunks of at most this size.
constexpr std::size_t ANSWER_CHUNK_SIZE = 256;

struct status_answer {
  char text[ANSWER_BUFFER_SIZE];  ///< the held bytes, followed by a zero byte
  std::size_t held;
};

/// Empties the answer.
void answer_clear(status_answer* answer);

/// Formats the request line for status page `page` into the buffer, cut to
/// ANSWER_BUFFER_SIZE - 1 characters; returns its length (without the zero byte).
std::size_t answer_format_request(status_answer* answer, const char* page);

/// Appends a chunk when it is strictly smaller than the space left and returns
/// true; otherwise drops it, holds nothing more and returns false.
[[nodiscard]] bool answer_append(status_answer* answer, const char* chunk, std::size_t size);

/// Returns the number after the first "Total Accesses: " in the held bytes,
/// read as strtoul reads it in base 0 with a 32-bit unsigned long (decimal,
/// 0x hexadecimal, leading-0 octal; a leading minus negates modulo 2^32; a
/// number beyond the 32-bit range gives 2^32 - 1), or 0 when the text is absent.
uint32_t answer_access_count(const status_answer& answer);

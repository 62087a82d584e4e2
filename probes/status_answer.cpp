/*
 * Keeps the status request and then the answer in one fixed buffer: the request line is formatted
 * into it, and answer_clear empties it before the answer is appended chunk by chunk, always
 * zero-terminated after the held bytes. answer_access_count reads the counter from that held text.
 */
#include "status_answer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char ACCESS_KEY[] = "Total Accesses: ";
constexpr std::size_t ACCESS_KEY_LENGTH = sizeof ACCESS_KEY - 1;

}  // namespace

void answer_clear(status_answer* answer) {
  answer->text[0] = '\0';
  answer->held = 0;
}

std::size_t answer_format_request(status_answer* answer, const char* page) {
  int n = snprintf(answer->text, sizeof answer->text, "GET /%s?auto\r\n", page);
  if (n < 0) n = 0;
  std::size_t length = static_cast<std::size_t>(n);
  return length < sizeof answer->text ? length : sizeof answer->text - 1;
}

bool answer_append(status_answer* answer, const char* chunk, std::size_t size) {
  std::size_t space_left = sizeof answer->text - answer->held;
  // Strictly smaller keeps a byte for the terminator: with 2040 held, a chunk of 7 fits and ends
  // at text[2047], while one of 8 is refused.
  if (size >= space_left) return false;
  memcpy(answer->text + answer->held, chunk, size);
  answer->held += size;
  answer->text[answer->held] = '\0';
  return true;
}

uint32_t answer_access_count(const status_answer& answer) {
  const void* key = memmem(answer.text, answer.held, ACCESS_KEY, ACCESS_KEY_LENGTH);
  if (!key) return 0;
  const char* p = static_cast<const char*>(key) + ACCESS_KEY_LENGTH;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Checking for a digit here stops strtoull from skipping more blanks or taking a second sign;
  // with "-5" the result is 2^32 - 5.
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  errno = 0;
  unsigned long long value = strtoull(p, nullptr, 0);
  if (errno == ERANGE || value > UINT32_MAX) return UINT32_MAX;
  uint32_t count = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - count) : count;
}

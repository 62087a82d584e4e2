// Fuzz target: a status-page answer received in chunks. The first byte sets
// the chunk size; the rest is what the server sends. The answer also serves
// as a status page name for the request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status_answer.h"

namespace {

status_answer answer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % ANSWER_CHUNK_SIZE + 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  std::size_t length = size - 1;

  std::string page(stream, length);
  std::size_t request = answer_format_request(&answer, page.c_str());
  if (request > ANSWER_BUFFER_SIZE - 1 || answer.text[request] != '\0') abort();

  answer_clear(&answer);
  std::size_t taken = 0;
  while (taken < length) {
    std::size_t n = length - taken < chunk ? length - taken : chunk;
    if (!answer_append(&answer, stream + taken, n)) break;
    taken += n;
  }
  if (answer.held != taken || answer.held > ANSWER_BUFFER_SIZE - 1 || answer.text[answer.held] != '\0') abort();
  if (memcmp(answer.text, stream, answer.held) != 0) abort();

  uint32_t count = answer_access_count(answer);
  if (count != 0 && !memmem(answer.text, answer.held, "Total Accesses: ", 16)) abort();
  return 0;
}

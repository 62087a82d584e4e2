// Fuzz target for the owner match's parse operation, built with the stub
// host, whose exit_error jumps back here instead of ending the fuzzer.
// Input: options, each a code byte, a flag byte and a value up to '\n'.
// The low three bits of the code byte pick '1' to '5', or (5 to 7) the byte
// itself as the code; flag bit 0 is the host's invert, bit 1 makes
// check_inverse negate.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "owner.h"
#include "stub_host.h"

namespace {

constexpr size_t MAX_INPUT = 4096;
constexpr size_t MAX_OPTIONS = 16;
constexpr size_t MAX_NUMERIC_LISTING = 5 * (2 + 16 + 16 + 1);

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "owner_parse: %s\n", what);
    abort();
  }
}

void check_record(const owner_record* r) {
  check((r->match_flags & 0xe0) == 0, "match flag above OWNER_CMD");
  check((r->invert_flags & ~r->match_flags) == 0, "invert bit without its match bit");
  check(r->reserved[0] == 0 && r->reserved[1] == 0, "reserved bytes written");
  if (r->match_flags & OWNER_CMD) check(r->command[OWNER_COMMAND_SIZE - 1] == '\0', "command not ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT) return 0;
  reset_stub_host();
  // Exactly header and record, so that a write past the record is caught.
  auto* block = static_cast<match_header*>(malloc(MATCH_HEADER_SIZE + sizeof(owner_record)));
  memset(block, 0, MATCH_HEADER_SIZE + sizeof(owner_record));
  memset(block->name, 'H', sizeof block->name);
  auto* record = reinterpret_cast<owner_record*>(reinterpret_cast<unsigned char*>(block) + MATCH_HEADER_SIZE);

  uint32_t cache = size ? 0x01010101u * data[0] : 0;
  const uint32_t cache_before = cache;
  owner_init(block, &cache);
  check(cache == (cache_before | OWNER_CACHE_BIT), "init changed other cache bits");

  uint32_t flags = 0;
  size_t at = 0;
  bool ended = false;
  for (size_t n = 0; n < MAX_OPTIONS && at + 2 <= size && !ended; ++n) {
    int code = (data[at] & 7) < 5 ? '1' + (data[at] & 7) : data[at];
    int invert = data[at + 1] & 1;
    g_stub.negate_in_check_inverse = (data[at + 1] & 2) != 0;
    at += 2;
    size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    char* value = static_cast<char*>(malloc(end - at + 1));
    memcpy(value, data + at, end - at);
    value[end - at] = '\0';
    at = end + 1;

    optarg = value;
    const uint32_t flags_before = flags;
    int result = -1;
    match_header* handed = block;
    if (completes([&] { result = owner_parse(code, nullptr, invert, &flags, nullptr, nullptr, &handed); })) {
      check(handed == block, "block pointer changed");
      if (code >= '1' && code <= '5') {
        check(result == 1 && flags == 1, "option not taken");
      } else {
        check(result == 0 && flags == flags_before, "unknown code taken");
      }
    } else {
      check(g_stub.exit_status == 2, "exit status is not 2");
      check(strncmp(g_stub.message, "Bad OWNER ", 10) == 0 || strncmp(g_stub.message, "OWNER CMD `", 11) == 0,
            "unexpected message");
      ended = true;
    }
    free(value);
    check_record(record);
  }
  check(std::string(block->name, sizeof block->name) == std::string(sizeof block->name, 'H'), "header written");

  bool passed = completes([&] { owner_final_check(flags); });
  check(passed == (flags != 0), "final check disagrees with the flags word");

  std::string listing = captured_stdout([&] { owner_print(nullptr, block, 1); });
  check(listing.size() <= MAX_NUMERIC_LISTING, "listing too long");
  check((listing.empty()) == (record->match_flags == 0), "listing and match flags disagree");
  std::string saved = captured_stdout([&] { owner_save(nullptr, block); });
  check(saved.empty() == listing.empty(), "saved form and listing disagree");
  free(block);
  return 0;
}

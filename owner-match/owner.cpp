// The owner match's operations and descriptor. This code runs inside the host
// rule tool without a C++ runtime of its own: no exceptions, no static
// constructors, no data written after load, and no library calls beyond those
// that the host process binds for it.
#include "owner.h"

#include <getopt.h>
#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char OWNER_VERSION[] = "1.2.9";
constexpr size_t ID_DIGITS = 10;

owner_record* record_in(match_header* block) {
  return reinterpret_cast<owner_record*>(reinterpret_cast<unsigned char*>(block) + MATCH_HEADER_SIZE);
}

const owner_record* record_in(const match_header* block) {
  return reinterpret_cast<const owner_record*>(reinterpret_cast<const unsigned char*>(block) +
                                               MATCH_HEADER_SIZE);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtoul in base 0, cut to 32 bits the same way on every word size: a
// magnitude above 4294967295 gives 4294967295, a minus sign negates modulo
// 2 to the 32nd. Writes *value even when the text is no number.
bool parse_u32(const char* text, uint32_t* value) {
  char* end = nullptr;
  unsigned long converted = strtoul(text, &end, 0);
  if constexpr (sizeof(unsigned long) > sizeof(uint32_t)) {
    const char* p = text;
    while (is_space(*p)) ++p;
    unsigned long magnitude = *p == '-' ? 0UL - converted : converted;
    if (magnitude > UINT32_MAX) converted = UINT32_MAX;
  }
  *value = static_cast<uint32_t>(converted);
  return end != text && *end == '\0';
}

// True when the decimal text of `id` is the name of a user (OWNER_UID) or a
// group (OWNER_GID), which the parse operation would take before the number.
bool decimal_is_a_name(uint32_t id, uint8_t bit) {
  char text[ID_DIGITS + 1];
  char* digits = text + ID_DIGITS;
  *digits = '\0';
  do {
    *--digits = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  return bit == OWNER_UID ? getpwnam(digits) != nullptr : getgrnam(digits) != nullptr;
}

void take(owner_record* record, uint8_t bit, int invert) {
  if (invert) record->invert_flags |= bit;
  record->match_flags |= bit;
}

}  // namespace

const option owner_options[] = {
    {"uid-owner", required_argument, nullptr, '1'},
    {"gid-owner", required_argument, nullptr, '2'},
    {"pid-owner", required_argument, nullptr, '3'},
    {"sid-owner", required_argument, nullptr, '4'},
    {"cmd-owner", required_argument, nullptr, '5'},
    {nullptr, 0, nullptr, 0},
};

void owner_help() {
  printf(
      "OWNER match v%s options:\n"
      "[!] --uid-owner userid     Match local uid\n"
      "[!] --gid-owner groupid    Match local gid\n"
      "[!] --pid-owner processid  Match local pid\n"
      "[!] --sid-owner sessionid  Match local sid\n"
      "[!] --cmd-owner name       Match local command name\n"
      "\n",
      OWNER_VERSION);
}

void owner_init(match_header*, uint32_t* cache_flags) { *cache_flags |= OWNER_CACHE_BIT; }

int owner_parse(int code, char**, int invert, uint32_t* flags, const void*, uint32_t*,
                match_header** block) {
  owner_record* record = record_in(*block);
  switch (code) {
    case '1':
      check_inverse(optarg, &invert, &optind, 0);
      if (const passwd* user = optarg[0] ? getpwnam(optarg) : nullptr)
        record->uid = user->pw_uid;
      else if (!parse_u32(optarg, &record->uid))
        exit_error(OWNER_EXIT_STATUS, "Bad OWNER UID value `%s'", optarg);
      take(record, OWNER_UID, invert);
      break;
    case '2':
      check_inverse(optarg, &invert, &optind, 0);
      if (const group* grp = optarg[0] ? getgrnam(optarg) : nullptr)
        record->gid = grp->gr_gid;
      else if (!parse_u32(optarg, &record->gid))
        exit_error(OWNER_EXIT_STATUS, "Bad OWNER GID value `%s'", optarg);
      take(record, OWNER_GID, invert);
      break;
    case '3':
      check_inverse(optarg, &invert, &optind, 0);
      if (!parse_u32(optarg, &record->pid)) exit_error(OWNER_EXIT_STATUS, "Bad OWNER PID value `%s'", optarg);
      take(record, OWNER_PID, invert);
      break;
    case '4':
      check_inverse(optarg, &invert, &optind, 0);
      if (!parse_u32(optarg, &record->sid)) exit_error(OWNER_EXIT_STATUS, "Bad OWNER SID value `%s'", optarg);
      take(record, OWNER_SID, invert);
      break;
    case '5':
      check_inverse(optarg, &invert, &optind, 0);
      if (strlen(optarg) > static_cast<size_t>(OWNER_COMMAND_MAX))
        exit_error(OWNER_EXIT_STATUS, "OWNER CMD `%s' too long, max %d characters", optarg, OWNER_COMMAND_MAX);
      strncpy(record->command, optarg, OWNER_COMMAND_SIZE);
      record->command[OWNER_COMMAND_SIZE - 1] = '\0';
      take(record, OWNER_CMD, invert);
      break;
    default:
      return 0;
  }
  *flags = 1;
  return 1;
}

void owner_final_check(uint32_t flags) {
  if (flags == 0) exit_error(OWNER_EXIT_STATUS, "OWNER match: You must specify one or more options");
}

// Unless `numeric`, users and groups are written so that the parse operation
// reads them back as the same id: by name, else as a number, with a "+" in
// front when its decimal text names another entry. An entry with an empty
// name counts as one without a name: an empty word could not be read back.
void put_owner_item(const owner_record* record, uint8_t bit, int numeric, const char* label) {
  if ((record->match_flags & bit) == 0) return;
  if (record->invert_flags & bit) printf("! ");
  printf("%s", label);
  switch (bit) {
    case OWNER_UID: {
      const passwd* user = numeric ? nullptr : getpwuid(record->uid);
      if (user && user->pw_name && user->pw_name[0] != '\0') {
        printf("%s ", user->pw_name);
        return;
      }
      printf(!numeric && decimal_is_a_name(record->uid, OWNER_UID) ? "+%u " : "%u ", record->uid);
      return;
    }
    case OWNER_GID: {
      const group* grp = numeric ? nullptr : getgrgid(record->gid);
      if (grp && grp->gr_name && grp->gr_name[0] != '\0') {
        printf("%s ", grp->gr_name);
        return;
      }
      printf(!numeric && decimal_is_a_name(record->gid, OWNER_GID) ? "+%u " : "%u ", record->gid);
      return;
    }
    case OWNER_PID:
      printf("%u ", record->pid);
      return;
    case OWNER_SID:
      printf("%u ", record->sid);
      return;
    case OWNER_CMD:
      printf("%.*s ", static_cast<int>(OWNER_COMMAND_SIZE), record->command);
      return;
  }
}

void owner_print(const void*, const match_header* block, int numeric) {
  const owner_record* record = record_in(block);
  put_owner_item(record, OWNER_UID, numeric, "OWNER UID match ");
  put_owner_item(record, OWNER_GID, numeric, "OWNER GID match ");
  put_owner_item(record, OWNER_PID, numeric, "OWNER PID match ");
  put_owner_item(record, OWNER_SID, numeric, "OWNER SID match ");
  put_owner_item(record, OWNER_CMD, numeric, "OWNER CMD match ");
}

void owner_save(const void*, const match_header* block) {
  const owner_record* record = record_in(block);
  put_owner_item(record, OWNER_UID, 0, "--uid-owner ");
  put_owner_item(record, OWNER_GID, 0, "--gid-owner ");
  put_owner_item(record, OWNER_PID, 0, "--pid-owner ");
  put_owner_item(record, OWNER_SID, 0, "--sid-owner ");
  put_owner_item(record, OWNER_CMD, 0, "--cmd-owner ");
}

match_descriptor owner_descriptor = {
    nullptr,
    "owner",
    OWNER_VERSION,
    sizeof(owner_record),
    sizeof(owner_record),
    owner_help,
    owner_init,
    owner_parse,
    owner_final_check,
    owner_print,
    owner_save,
    owner_options,
    {0, 0, 0, 0},
};

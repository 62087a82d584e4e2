// lumo-sensors: reports one or two hardware sensor readings, each named by a
// chip name and a feature label, times a multiplier, in the probe report.
#include <sensors/error.h>
#include <sensors/sensors.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report.h"

namespace {

constexpr char USAGE[] = "Usage: lumo-sensors [-m multiplier] chip label [chip label]\n";
constexpr char CONFIG_FILE[] = SENSORS_CONFIG_FILE;
constexpr char EMPTY_CONFIG_FILE[] = "/dev/null";
constexpr char DUMMY_CHIP[] = "dummy";
constexpr char KERNEL_ERROR_TEXT[] =
    "/proc/sys/dev/sensors/chips or /proc/bus/i2c unreadable:\n"
    "Make sure you have inserted modules sensors.o and i2c-proc.o!";

// A pair is looked up the way libsensors' older interface put it (match each
// detected chip, walk its features, label and value by feature number); the
// current library offers those operations as:
// - sensors_match_chip over the detected chips: sensors_get_detected_chips
//   with the parsed name as its match argument hands out only matching chips,
//   in detection order; the first is used.
// - sensors_get_all_features: sensors_get_features, which hands out the main
//   features (temp1, in0, fan1, ...); their limits and alarms are no longer
//   features of their own.
// - sensors_get_label by feature number: sensors_get_label on the feature,
//   which gives the configured label, else the driver's, else the feature's
//   name, in memory that the caller frees.
// - sensors_get_feature: sensors_get_value on the feature's reading
//   subfeature (see reading_of), computed by the configuration's rules.

/// The subfeature that carries a feature's current reading, or null.
const sensors_subfeature* reading_of(const sensors_chip_name* chip, const sensors_feature* feature) {
  switch (feature->type) {
    case SENSORS_FEATURE_IN:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_IN_INPUT);
    case SENSORS_FEATURE_FAN:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_FAN_INPUT);
    case SENSORS_FEATURE_TEMP:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_TEMP_INPUT);
    case SENSORS_FEATURE_POWER:
      // Some power meters give only an average.
      if (const sensors_subfeature* input = sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_POWER_INPUT))
        return input;
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_POWER_AVERAGE);
    case SENSORS_FEATURE_ENERGY:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_ENERGY_INPUT);
    case SENSORS_FEATURE_CURR:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_CURR_INPUT);
    case SENSORS_FEATURE_HUMIDITY:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_HUMIDITY_INPUT);
    case SENSORS_FEATURE_VID:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_VID);
    case SENSORS_FEATURE_INTRUSION:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_INTRUSION_ALARM);
    case SENSORS_FEATURE_BEEP_ENABLE:
      return sensors_get_subfeature(chip, feature, SENSORS_SUBFEATURE_BEEP_ENABLE);
    default:
      return nullptr;
  }
}

/// True when the feature's label is exactly `label`.
bool has_label(const sensors_chip_name* chip, const sensors_feature* feature, const char* label) {
  char* text = sensors_get_label(chip, feature);
  if (!text) return false;
  bool same = strcmp(text, label) == 0;
  free(text);
  return same;
}

/// Reads the first feature of `chip` labelled `label` whose reading can be
/// read; false when there is none.
[[nodiscard]] bool read_labelled_feature(const sensors_chip_name* chip, const char* label, double* value) {
  int feature_nr = 0;
  while (const sensors_feature* feature = sensors_get_features(chip, &feature_nr)) {
    if (!has_label(chip, feature, label)) continue;
    const sensors_subfeature* reading = reading_of(chip, feature);
    if (reading && sensors_get_value(chip, reading->number, value) == 0) return true;
  }
  return false;
}

void print_zero() { puts("0"); }

/// Writes one value line for the pair: the reading times `multiplier`, or "0"
/// (after a message on standard error unless the chip is "dummy"). Returns the
/// pair's result.
[[nodiscard]] bool print_sensor_value(const char* chip_text, const char* label, double multiplier) {
  if (strcmp(chip_text, DUMMY_CHIP) == 0) {
    print_zero();
    return true;
  }
  sensors_chip_name wanted{};
  if (sensors_parse_chip_name(chip_text, &wanted) != 0) {
    fprintf(stderr, "error parsing chip name, \"%s\"\n", chip_text);
    print_zero();
    return false;
  }
  int chip_nr = 0;
  const sensors_chip_name* chip = sensors_get_detected_chips(&wanted, &chip_nr);
  sensors_free_chip_name(&wanted);
  if (!chip) {
    fprintf(stderr, "could not find chip %s\n", chip_text);
    print_zero();
    return false;
  }
  double value = 0;
  if (!read_labelled_feature(chip, label, &value)) {
    fprintf(stderr, "could not find label %s\n", label);
    print_zero();
    return false;
  }
  printf("%.0f\n", multiplier * value);
  return true;
}

/// Starts libsensors from the configuration file, or from an empty
/// configuration when there is none; the stream stays open for the run.
/// On failure writes the reason on standard error and returns false.
[[nodiscard]] bool set_up_library() {
  FILE* config = fopen(CONFIG_FILE, "r");
  if (!config) config = fopen(EMPTY_CONFIG_FILE, "r");
  if (!config) {
    perror(EMPTY_CONFIG_FILE);
    return false;
  }
  int result = sensors_init(config);
  if (result == 0) return true;
  int code = result < 0 ? -result : result;  // current releases negate the code
  if (code == SENSORS_ERR_KERNEL)
    fputs(KERNEL_ERROR_TEXT, stderr);
  else
    fprintf(stderr, "%s\n", sensors_strerror(code));
  return false;
}

int usage() {
  fputs(USAGE, stderr);
  return PROBE_EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  double multiplier = 1.0;
  int option;
  while ((option = getopt(argc, argv, "m:")) != -1) {
    if (option != 'm') return usage();
    multiplier = strtod(optarg, nullptr);
  }
  int left = argc - optind;
  if (left != 2 && left != 4) return usage();
  char** pairs = argv + optind;

  if (!set_up_library()) return PROBE_EXIT_FAILURE;
  bool ok = print_sensor_value(pairs[0], pairs[1], multiplier);
  if (left == 4)
    ok = print_sensor_value(pairs[2], pairs[3], multiplier) && ok;
  else
    print_zero();
  probe_print_uptime_line();
  probe_print_hostname();
  return probe_finish(ok ? PROBE_EXIT_OK : PROBE_EXIT_FAILURE);
}

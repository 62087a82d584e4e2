#!/bin/bash
# patprune and patwhich with a pattern table the size of a whole system's
# package file lists: 1,000 shell patterns and 299,000 literal paths.
# - patprune on a million paths through them, against the same run with the
#   1,000 shell patterns alone, with git check-ignore on a 10,000-path sample;
# - patwhich on 10,000 paths against the same lines as a filter directory of
#   100 files, against the plain loop over every line and path, with
#   patprune on the million paths through the same lines beside it.
# Times are CPU seconds (user + system), the best of ROUNDS runs.
set -u
BIN=${BIN:?BIN must name the build bin directory}
PATHS=${PATHS:-1000000}
ROUNDS=${ROUNDS:-3}
FILTER_DIR=${FILTER_DIR:-/usr/lib/sporn/filters}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export WORK BIN ROUNDS FILTER_DIR

"$BIN/audit_bench_data" paths "$PATHS" > "$WORK/paths"
"$BIN/audit_bench_data" patterns > "$WORK/shell"
"$BIN/audit_bench_data" literals 299000 > "$WORK/literals"
cat "$WORK/shell" "$WORK/literals" > "$WORK/all"
head -n 10000 "$WORK/paths" > "$WORK/sample"
mkdir "$WORK/filters"
awk -v dir="$WORK/filters" 'NR == FNR { print > (dir "/f" sprintf("%02d", int((FNR - 1) / 10))); next }
  { print > (dir "/f" sprintf("%02d", int((FNR - 1) / 2990))) }' "$WORK/shell" "$WORK/literals"
git init -q "$WORK/repo"
sed 's|^/||' "$WORK/sample" > "$WORK/sample.relative"

# best NAME INPUT OUTPUT COMMAND...: the best of ROUNDS runs; sets CPU and KB
# (the peak of that run) and prints a row.
best() {
  local name=$1 input=$2 output=$3
  shift 3
  CPU="" KB=""
  for _ in $(seq "$ROUNDS"); do
    read -r wall cpu kb status < <("$BIN/measure" "$input" "$output" "$@")
    if [ -z "$CPU" ] || awk -v a="$cpu" -v b="$CPU" 'BEGIN { exit !(a < b) }'; then CPU=$cpu KB=$kb; fi
  done
  printf '%-52s %8s %10s %10s\n' "$name" "$CPU" "$((KB / 1024))" "$(wc -l < "$output")"
}
export -f best

printf 'patprune: %d paths; %d shell patterns, %d literal paths\n' "$PATHS" "$(wc -l < "$WORK/shell")" \
  "$(wc -l < "$WORK/literals")"
printf '%-52s %8s %10s %10s\n' case "cpu s" "peak MiB" "lines out"
best "patprune, 1,000 patterns" "$WORK/paths" "$WORK/small.out" "$BIN/patprune" "$WORK/shell"
small=$CPU
best "patprune, 300,000 patterns" "$WORK/paths" "$WORK/large.out" "$BIN/patprune" "$WORK/all"
large=$CPU large_kb=$KB
cp "$WORK/all" "$WORK/repo/.gitignore"
ROUNDS=1 best "git check-ignore, 10,000 paths, 300,000 patterns" "$WORK/sample.relative" "$WORK/git.out" \
  git -C "$WORK/repo" check-ignore --no-index --stdin
git=$CPU
best "patprune, 10,000 paths, 300,000 patterns" "$WORK/sample" "$WORK/sample.out" "$BIN/patprune" "$WORK/all"
awk -v s="$small" -v l="$large" -v kb="$large_kb" -v g="$git" -v p="$CPU" 'BEGIN {
  printf "300,000 / 1,000 patterns: %.2fx the time (goal: at most 1.6x), peak %.1f MiB (goal: at most 48)\n", l / s, kb / 1024
  printf "git check-ignore / patprune on the 10,000-path sample: %.1fx\n", (p > 0 ? g / p : 0) }'

# patwhich reads its fixed filter directory: the generated one is bound over
# it in a private mount namespace. Where the directory doesn't exist, an
# overlay whose upper layer is a tmpfs goes over its nearest ancestor first,
# so that nothing is written to the disk.
printf '\npatwhich: 10,000 paths against %d lines in 100 filter files\n' "$(cat "$WORK/filters"/* | wc -l)"
unshare -m --propagation private bash -c '
  set -u
  if [ ! -d "$FILTER_DIR" ]; then
    top=$(dirname "$FILTER_DIR")
    while [ ! -e "$top" ]; do top=$(dirname "$top"); done
    mkdir "$WORK/layers" && mount -t tmpfs tmpfs "$WORK/layers" && mkdir "$WORK/layers/up" "$WORK/layers/work" &&
      mount -t overlay overlay -o "lowerdir=$top,upperdir=$WORK/layers/up,workdir=$WORK/layers/work" "$top" &&
      mkdir -p "$FILTER_DIR" || exit 77
  fi
  mount --bind "$WORK/filters" "$FILTER_DIR" || exit 77
  mapfile -t sample < "$WORK/sample"
  printf "%-52s %8s %10s %10s\n" case "cpu s" "peak MiB" "lines out"
  best "patwhich" /dev/null "$WORK/which.out" "$BIN/patwhich" "${sample[@]}"
  which=$CPU
  ROUNDS=1 best "plain loop (every line against every path)" /dev/null "$WORK/plain.out" "$BIN/patwhich_plain" "${sample[@]}"
  plain=$CPU
  ls -U "$FILTER_DIR" | sed "s|^|$FILTER_DIR/|" | xargs cat > "$WORK/listed"
  best "patprune, 1,000,000 paths through the same lines" "$WORK/paths" "$WORK/prune.out" "$BIN/patprune" "$WORK/listed"
  cmp -s "$WORK/which.out" "$WORK/plain.out" && same=yes || same=NO
  awk -v w="$which" -v p="$plain" -v r="$CPU" -v same="$same" "BEGIN {
    printf \"plain loop / patwhich: %.1fx   patwhich / patprune on the million: %.2f (goal: at most 1)   same output: %s\n\",
      (w > 0 ? p / w : 0), (r > 0 ? w / r : 0), same }"
' || echo "(no private mount namespace: patwhich not measured)"

#!/bin/bash
# patprune against a plain fnmatch(FNM_PATHNAME) loop and `git check-ignore`
# on a million generated system paths and a thousand audit patterns, with the
# floor of only reading the lines; then adversarial inputs, each stopped after
# LIMIT seconds. Rates are per CPU second (user + system): on a shared machine
# wall time mostly measures the neighbours, so it is shown beside them.
set -u
BIN=${BIN:?BIN must name the build bin directory}
PATHS=${PATHS:-1000000}
LIMIT=${LIMIT:-10}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

source "$(dirname "$0")/../lib.sh"

# measure INPUT OUTPUT COMMAND...: runs COMMAND < INPUT > OUTPUT under the
# time limit; sets WALL and CPU (seconds) and STOPPED (1 if it hit the limit).
measure() {
  local input=$1 output=$2
  shift 2
  bench_time "$input" "$output" timeout "$LIMIT_NOW" "$@" || true
  STOPPED=0
  [ "$STATUS" = 124 ] && STOPPED=1
  return 0
}

"$BIN/audit_bench_data" paths "$PATHS" > "$WORK/paths"
"$BIN/audit_bench_data" patterns > "$WORK/patterns"
sed 's|^/||' "$WORK/paths" > "$WORK/relative"
git init -q "$WORK/repo"
cp "$WORK/patterns" "$WORK/repo/.gitignore"

printf 'audit: %d paths, %d patterns\n\n' "$PATHS" "$(wc -l < "$WORK/patterns")"
printf '%-34s %9s %9s %14s %12s\n' tool "wall s" "cpu s" "paths/cpu s" "left"
LIMIT_NOW=3600
declare -A RATE
row() {
  local name=$1 left=$2
  local rate
  rate=$(awk -v n="$PATHS" -v c="$CPU" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')
  RATE[$name]=$rate
  printf '%-34s %9s %9s %14s %12s\n' "$name" "$WALL" "$CPU" "$rate" "$left"
}
measure "$WORK/paths" "$WORK/floor.out" "$BIN/fnmatch_prune" --floor
row "floor (read the lines)" "-"
best=""
for k in 1 2 3; do
  measure "$WORK/paths" "$WORK/patprune.out" "$BIN/patprune" "$WORK/patterns"
  if [ -z "$best" ] || awk -v a="$CPU" -v b="$best" 'BEGIN { exit !(a < b) }'; then
    best=$CPU best_wall=$WALL
  fi
done
CPU=$best WALL=$best_wall
row "patprune (best of 3)" "$(wc -l < "$WORK/patprune.out")"
measure "$WORK/paths" "$WORK/fnmatch.out" "$BIN/fnmatch_prune" "$WORK/patterns"
row "fnmatch(FNM_PATHNAME) loop" "$(wc -l < "$WORK/fnmatch.out")"
measure "$WORK/relative" "$WORK/git.out" git -C "$WORK/repo" check-ignore --no-index --stdin
row "git check-ignore --no-index" "$((PATHS - $(wc -l < "$WORK/git.out")))"

fastest=${RATE["fnmatch(FNM_PATHNAME) loop"]}
[ "${RATE["git check-ignore --no-index"]}" -gt "$fastest" ] && fastest=${RATE["git check-ignore --no-index"]}
awk -v p="${RATE["patprune (best of 3)"]}" -v f="$fastest" -v r="${RATE["floor (read the lines)"]}" 'BEGIN {
  printf "\npatprune / fastest peer: %.1fx   patprune / floor: %.2f\n", p / f, p / r }'
printf '("left": paths no pattern covers; fnmatch has no "/**/", so it leaves more.)\n'

# Adversarial inputs: a pattern file of one line and an input of many lines.
adversarial() {
  local name=$1 pattern=$2 input=$3
  printf '%s\n' "$pattern" > "$WORK/adv.patterns"
  printf '%s\n' "$pattern" > "$WORK/repo/.gitignore"
  sed 's|^/||' "$input" > "$WORK/adv.relative"
  local cells=()
  LIMIT_NOW=$LIMIT
  measure "$input" /dev/null "$BIN/patprune" "$WORK/adv.patterns"
  cells+=("$( [ $STOPPED = 1 ] && echo ">$LIMIT (stopped)" || echo "$WALL")")
  measure "$input" /dev/null "$BIN/fnmatch_prune" "$WORK/adv.patterns"
  cells+=("$( [ $STOPPED = 1 ] && echo ">$LIMIT (stopped)" || echo "$WALL")")
  measure "$WORK/adv.relative" /dev/null git -C "$WORK/repo" check-ignore --no-index --stdin
  cells+=("$( [ $STOPPED = 1 ] && echo ">$LIMIT (stopped)" || echo "$WALL")")
  printf '%-50s %16s %16s %16s\n' "$name" "${cells[@]}"
}
a900=$(head -c 900 /dev/zero | tr '\0' a)
for k in $(seq 1000); do echo "$a900"; done > "$WORK/runs"
head -c 1048576 /dev/zero | tr '\0' a > "$WORK/megabyte"
echo >> "$WORK/megabyte"
deep=$(for k in $(seq 300); do printf '/ab'; done)
for k in $(seq 1000); do echo "$deep"; done > "$WORK/deep"
stars=$(for k in $(seq 400); do printf '*a'; done)'*b*'

printf '\nadversarial inputs, wall seconds (limit %s s)\n' "$LIMIT"
printf '%-50s %16s %16s %16s\n' case patprune fnmatch git
adversarial "1000 x 900 a, (*a) x 10 then *b*" '*a*a*a*a*a*a*a*a*a*a*b*' "$WORK/runs"
adversarial "1000 x 900 a, (*a) x 400 then *b*" "$stars" "$WORK/runs"
adversarial "one 1 MiB line of a, (*a) x 10 then *b*" '*a*a*a*a*a*a*a*a*a*a*b*' "$WORK/megabyte"
adversarial "1000 x (/ab) x 300, (/**/*a*) x 3 then /**/*c*" '/**/*a*/**/*a*/**/*a*/**/*c*' "$WORK/deep"
adversarial "1000 x (/ab) x 300, (/**) x 8 then /c*" '/**/**/**/**/**/**/**/**/c*' "$WORK/deep"

# Pattern tables the size of a whole system's, the whole audit of this machine and its memory.
HERE_AUDIT=$(cd "$(dirname "$0")" && pwd)
printf '\n'
bash "$HERE_AUDIT/scale.sh"
printf '\n'
bash "$HERE_AUDIT/sporn_audit.sh"
printf '\n'
bash "$HERE_AUDIT/sporn_audit_memory.sh"

#!/bin/bash
# The whole audit on the machine it runs on: every path of `find / -xdev`,
# through pathfold, then patprune against the package file lists of
# /var/lib/dpkg/info plus a small filter file. The lists' "[", "*" and "?"
# are first written as "[[]", "[*]" and "[?]", the pattern language having no
# escape. Prints the number of paths, how many are left unexplained, and the
# wall and CPU seconds of each stage and of the whole pipeline.
set -u
BIN=${BIN:?BIN must name the build bin directory}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/local.pat" <<'PAT'
/
/proc
/sys
/dev/**
/run/**
/tmp/**
/var/tmp/**
/root/**
/home/**
/var/cache/**
/var/log/**
/var/lib/apt/**
/var/lib/dpkg/**
/var/lib/systemd/**
/usr/lib/python3/dist-packages/**/__pycache__/**
/etc/ssl/certs/*
/etc/alternatives/*
PAT

# stage NAME INPUT OUTPUT COMMAND...: prints a row with the stage's times.
stage() {
  local name=$1 input=$2 output=$3
  shift 3
  read -r wall cpu _ _ < <("$BIN/measure" "$input" "$output" "$@")
  printf '%-44s %9s %9s %10s\n' "$name" "$wall" "$cpu" "$(wc -l < "$output")"
}

printf 'whole system: find / -xdev | pathfold | patprune (lists of %d packages)\n' \
  "$(ls /var/lib/dpkg/info/*.list | wc -l)"
printf '%-44s %9s %9s %10s\n' stage "wall s" "cpu s" "lines out"
stage "find / -xdev" /dev/null "$WORK/found" find / -xdev
stage "package lists, [ * ? bracketed (sed)" /dev/null "$WORK/lists.pat" \
  sh -c "cat /var/lib/dpkg/info/*.list | sed 's/[[*?]/[&]/g'"
stage "pathfold" "$WORK/found" "$WORK/folded" "$BIN/pathfold"
stage "patprune" "$WORK/folded" "$WORK/left" "$BIN/patprune" "$WORK/lists.pat" "$WORK/local.pat"
stage "whole pipeline" /dev/null "$WORK/whole" sh -c \
  "find / -xdev | '$BIN/pathfold' | { cat /var/lib/dpkg/info/*.list | sed 's/[[*?]/[&]/g' > '$WORK/lists2.pat'; '$BIN/patprune' '$WORK/lists2.pat' '$WORK/local.pat'; }"
printf 'paths: %d   left unexplained: %d   (whole pipeline: %d)\n' "$(wc -l < "$WORK/found")" \
  "$(wc -l < "$WORK/left")" "$(wc -l < "$WORK/whole")"
printf 'first unexplained paths:\n'
sed -n '1,10p' "$WORK/left" | sed 's/^/  /'

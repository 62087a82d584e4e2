#!/bin/bash
# pathfold resolving a small tree with links, built in a temporary directory.
set -u
section "pathfold: resolve directory parts and one level of link"
T=$(mktemp -d) || exit 1
trap 'rm -rf "$T"' EXIT
R=$(cd "$T" && pwd -P)
mkdir -p "$R/srv/www/html" "$R/srv/lib" "$R/etc"
ln -s srv/www "$R/web"                       # a linked directory
ln -s index.html "$R/srv/www/html/home"      # a bare-name target
ln -s ../../lib/app.so "$R/srv/www/html/app" # a relative target
ln -s "$R/web/html/home" "$R/etc/site"       # an absolute target that is itself a link
ln -s ../gone/conf "$R/etc/dangling"         # a target whose directory does not exist
show() { printf '$ %s\n' "$*"; }
show "ls -l \$T/web \$T/srv/www/html \$T/etc"
ls -l "$R/web" "$R/srv/www/html" "$R/etc" | sed "s|$R|\$T|g"
input="relative/path
/
$R/web/html/./index.html
$R/web/html/../html/
$R/srv/www/html/home
$R/srv/www/html/app
$R/etc/site
$R/etc/dangling
$R/missing/dir/file"
echo
show "pathfold < list > out   (\$T is $R)"
printf '%s\n' "$input" | "$BIN/pathfold" > "$T/out"
echo "status: $?"
echo "each line of the list, and the line pathfold wrote for it:"
printf '%s\n' "$input" | paste -d'|' - "$T/out" | sed "s|$R|\$T|g" |
  awk -F'|' '{ printf "    %-32s ->  %s\n", $1, $2 }'

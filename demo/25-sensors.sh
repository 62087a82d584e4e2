#!/bin/bash
# lumo-sensors over the real libsensors, reading a hardware-monitor tree of
# our own: inside a private mount namespace a tmpfs over /sys/class holds the
# tree, and an overlay over /etc (its changes kept in that tmpfs) holds
# /etc/sensors.conf when one is wanted. Nothing on the real system changes.
section "lumo-sensors: hardware sensor readings through libsensors"
unshare -m --propagation private bash -s <<'PART'
set -u
mount -t tmpfs tmpfs /sys/class || exit 1
mkdir -p /sys/class/hwmon/hwmon0 /sys/class/etc-layer/upper /sys/class/etc-layer/work
cd /sys/class/hwmon/hwmon0
echo testchip >name
echo 45500 >temp1_input; echo Core >temp1_label
echo 44500 >temp2_input
echo 3310 >in0_input; echo Vcore >in0_label
echo 1200 >fan1_input
cd /
echo "test tree /sys/class/hwmon/hwmon0:"
for f in /sys/class/hwmon/hwmon0/*; do printf '  %-12s %s\n' "${f##*/}" "$(cat "$f")"; done
probe() {
  echo
  echo "\$ lumo-sensors $*"
  "$BIN/lumo-sensors" "$@" 2>&1
  echo "(exit status $?)"
}
echo
if command -v sensors >/dev/null; then
  echo "\$ sensors -c /dev/null    # lm-sensors' own view of the same tree"
  sensors -c /dev/null
fi
probe testchip-virtual-0 Core
probe testchip-virtual-0 temp2
probe -m 10 'testchip-*' Vcore 'testchip-*' fan1
probe dummy anything
probe dummy anything 'testchip-*' Core
probe 'testchip-*' core
probe nosuch-virtual-0 Core
probe foo-bar-baz Core
probe 'testchip-*' Core dummy
mount -t overlay overlay -o lowerdir=/etc,upperdir=/sys/class/etc-layer/upper,workdir=/sys/class/etc-layer/work /etc || exit 1
printf 'chip "testchip-*"\n  label temp2 "Board"\n  compute temp2 @*2, @/2\n' >/etc/sensors.conf
echo
echo "with /etc/sensors.conf:"
sed 's/^/  /' /etc/sensors.conf
probe 'testchip-*' Board 'testchip-*' Core
mount -t tmpfs tmpfs /sys
echo
echo "with no sysfs under /sys:"
echo "\$ lumo-sensors dummy anything"
"$BIN/lumo-sensors" dummy anything 2>&1
echo "<- no newline after this text (exit status $?)"
PART

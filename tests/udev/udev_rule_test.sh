#!/bin/sh
# The udev rule against the token as sysfs shows it (a umockdev description of
# its USB, SCSI and SCSI generic devices), with the host's own udev rules:
# `udevadm test` runs in a private mount namespace with its own /run, /dev and
# /etc/udev/rules.d, so nothing of the host's udev state or device nodes is
# touched. Needs root (for the namespace); skipped otherwise.
#
# usage: udev_rule_test.sh RULE_FILE DESCRIPTION
set -eu
rule=$1
description=$2
skip=77

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a private mount namespace"; exit $skip; }
command -v udevadm >/dev/null || { echo "SKIP: udevadm is missing"; exit $skip; }
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace here"; exit $skip; }
seat_rules=$(ls /usr/lib/udev/rules.d/73-seat-late.rules /lib/udev/rules.d/73-seat-late.rules 2>/dev/null | head -n 1)
[ -n "$seat_rules" ] || { echo "FAIL: 73-seat-late.rules is not installed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sg_node=/sys/class/scsi_generic/sg1
scsi_device=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/host6/target6:0:0/6:0:0:0

# udev_test RULE_NAME DESCRIPTION SYSPATH: the rule installed under RULE_NAME,
# `udevadm test` of the add event of SYSPATH; its output on standard output.
udev_test() {
  unshare -m sh -c '
    set -e
    mount --make-rprivate /
    mount -t tmpfs tmpfs /run
    mkdir /run/udev
    mount -t tmpfs tmpfs /etc/udev/rules.d
    cp "$1" "/etc/udev/rules.d/$2"
    # umockdev makes each device node as a pseudo-terminal.
    mount -t tmpfs tmpfs /dev
    mknod -m 666 /dev/null c 1 3
    mkdir /dev/pts
    mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
    ln -s pts/ptmx /dev/ptmx
    umockdev-run -d "$3" -- udevadm test --action=add "$4"
  ' udev_test "$rule" "$1" "$2" "$3" 2>&1
}

failures=0
# check CASE OUTPUT PATTERN present|absent
check() {
  if grep -q -- "$3" "$2"; then found=present; else found=absent; fi
  if [ "$found" = "$4" ]; then
    echo "ok:   $1: \"$3\" $4"
  else
    echo "FAIL: $1: \"$3\" should be $4"
    failures=$((failures + 1))
  fi
}

sed 's/^A: model=KestrixHsmStick /A: model=Ultra Flash     /' "$description" >"$work/other-disk.umockdev"

udev_test 70-kestrix-token.rules "$description" "$sg_node" >"$work/token"
udev_test 80-kestrix-token.rules "$description" "$sg_node" >"$work/after-seat"
udev_test 70-kestrix-token.rules "$work/other-disk.umockdev" "$sg_node" >"$work/other-disk"
udev_test 70-kestrix-token.rules "$description" "$scsi_device" >"$work/scsi-device"

# case          output            what udevadm reports                              expected
check "token"      "$work/token"      "^TAGS=.*:uaccess:"                                present
check "token"      "$work/token"      "^TAGS=.*:seat:"                                   present
check "token"      "$work/token"      "73-seat-late.rules:[0-9]* RUN 'uaccess'"          present
check "token"      "$work/token"      "^run: 'uaccess'"                                  present
check "after-seat" "$work/after-seat" "^TAGS=.*:uaccess:"                                present
check "after-seat" "$work/after-seat" "^run: 'uaccess'"                                  absent
check "other-disk" "$work/other-disk" "^TAGS=.*:uaccess:"                                absent
check "other-disk" "$work/other-disk" "^run: 'uaccess'"                                  absent
check "sg-driver"  "$work/scsi-device" "70-kestrix-token.rules:[0-9]* RUN 'kmod load sg'" present

if [ "$failures" -ne 0 ]; then
  echo "--- udevadm test of the token's node:"
  cat "$work/token"
  exit 1
fi

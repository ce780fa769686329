#!/bin/sh
# Makes the Debian packages from the build in BUILD_DIR and checks what each
# one holds and needs.
#
# usage: package_contents_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}

failures=0
# check PACKAGE WHAT PATTERN present|absent: PATTERN in the package's file
# list (WHAT=files) or its control fields (WHAT=control).
check() {
  deb=$(ls "$work"/"$1"_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    echo "FAIL: no package $1"
    failures=$((failures + 1))
    return
  fi
  case $2 in
    files) dpkg-deb -c "$deb" >"$work/listing" ;;
    control) dpkg-deb -f "$deb" >"$work/listing" ;;
  esac
  if grep -q -- "$3" "$work/listing"; then found=present; else found=absent; fi
  if [ "$found" = "$4" ]; then
    echo "ok:   $1 $2: \"$3\" $4"
  else
    echo "FAIL: $1 $2: \"$3\" should be $4"
    cat "$work/listing"
    failures=$((failures + 1))
  fi
}

# package              what     pattern                                                 expected
check kestrix-tools        files   "^-rwxr-xr-x .* \./usr/bin/kestrix-pack$"                present
check kestrix-tools        files   "^-rwxr-xr-x .* \./usr/bin/kestrix-tokensim$"            present
check kestrix-tools        files   " \./usr/share/man/man1/kestrix-pack\.1$"                present
check kestrix-tools        files   " \./usr/share/man/man1/kestrix-tokensim\.1$"            present
check kestrix-tools        files   "kestrix-update"                                         absent
check kestrix-tools        control "^Depends:.*libc6"                                       present
check kestrix-tools        control "^Depends:.*libumockdev"                                 present
check kestrix-token-access files   "^-rw-r--r-- .* \./usr/lib/udev/rules\.d/70-kestrix-token\.rules$" present
check kestrix-token-access files   " \./usr/share/man/man1/kestrix-update\.1$"              present
check kestrix-token-access files   "/usr/bin/"                                              absent
check kestrix-token-access control "^Architecture: all$"                                    present
check kestrix-token-access control "^Depends: udev$"                                        present

for deb in "$work"/*.deb; do
  echo "--- $(basename "$deb")"
  dpkg-deb -c "$deb" | awk '{ print $1, $6 }'
done
[ "$failures" -eq 0 ]

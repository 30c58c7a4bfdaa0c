#!/bin/sh
# The desktop entry and the AppStream metainfo as the desktop's own validators see them, and
# the names that tie them to the program: the entry is tarnelio.desktop (the program sets its
# desktop file name from its own name), the metainfo launches it, and the screenshot it shows
# is the committed one.
# Usage: validate_test.sh DESKTOP_DIR. Exits 77 (skipped) when neither validator is there.
set -u
dir=$1
entry=$dir/tarnelio.desktop
metainfo=$dir/io.github.tarnelio.Tarnelio.metainfo.xml
status=0
ran=0

fail() {
  echo "FAIL: $*"
  status=1
}

if command -v desktop-file-validate >/dev/null; then
  ran=1
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
else
  echo "SKIP: desktop-file-validate is not installed (Debian: desktop-file-utils)"
fi
if command -v appstreamcli >/dev/null; then
  ran=1
  # --no-net: the screenshot's web address is not fetched.
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
else
  echo "SKIP: appstreamcli is not installed (Debian: appstream)"
fi

grep -qx 'MimeType=audio/midi;audio/x-midi;' "$entry" || fail "the entry opens no MIDI files"
grep -qx 'Exec=tarnelio-launch %F' "$entry" || fail "the entry does not start the launcher with the files"
grep -q '<launchable type="desktop-id">tarnelio.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not launch tarnelio.desktop"
shot=$(sed -n 's|.*<image>https://[^<]*/desktop/\([^<]*\)</image>.*|\1|p' "$metainfo")
[ -n "$shot" ] && [ -s "$dir/$shot" ] || fail "the metainfo's screenshot is not desktop/$shot"

[ $status -ne 0 ] && exit $status
[ $ran -eq 0 ] && exit 77
exit 0

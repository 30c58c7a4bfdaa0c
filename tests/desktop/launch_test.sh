#!/bin/sh
# The desktop's launcher: it hands the program every file (they make a play list), keeps "--"
# before a file, and gives the program a settings file in the user's
# configuration folder unless TARNELIO_INI names one. A stand-in program beside a copy of the
# launcher prints what it was given.
# Usage: launch_test.sh LAUNCHER
set -u
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$1" "$scratch/tarnelio-launch"
cat > "$scratch/tarnelio" <<'STUB'
#!/bin/sh
printf '%s|' "$TARNELIO_INI" "$@"
STUB
chmod +x "$scratch/tarnelio" "$scratch/tarnelio-launch"
status=0

check() {  # name expected args...
  name=$1 expected=$2
  shift 2
  got=$(env -u TARNELIO_INI XDG_CONFIG_HOME="$scratch/config" "$scratch/tarnelio-launch" "$@")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $name: got '$got', expected '$expected'"
    status=1
  fi
}

ini="$scratch/config/tarnelio/tarnelio.ini"
check "no file" "$ini|"
check "one file" "$ini|/music/a b.mid|" "/music/a b.mid"
check "several files" "$ini|/music/a.mid|/music/b c.mid|/music/d.mid|" "/music/a.mid" "/music/b c.mid" "/music/d.mid"
check "files after --" "$ini|--|-odd.mid|/music/b.mid|" "--" "-odd.mid" "/music/b.mid"
[ -d "$scratch/config/tarnelio" ] || { echo "FAIL: the configuration folder was not made"; status=1; }
got=$(TARNELIO_INI=/elsewhere.ini "$scratch/tarnelio-launch" /music/a.mid)
[ "$got" = "/elsewhere.ini|/music/a.mid|" ] || { echo "FAIL: TARNELIO_INI set: got '$got'"; status=1; }
exit $status

#!/bin/sh
# The packaged launcher's choice between the package's program and the user's update, on fake
# programs that say who they are: a table of application folders as the updater leaves them (and
# as a crash, a downgrade or another account could leave them), and what each must start.
#
#   sh native/tests/package/launcher_test.sh native/packaging/morvid-launcher.in
set -u
template="${1:?usage: launcher_test.sh <morvid-launcher.in>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A program that prints its name and its arguments, each in brackets.
fake_program() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\nprintf "%%s" "%s"; printf "[%%s]" "$@"; echo\n' "$2" >"$1"
  chmod 755 "$1"
}

fake_program "$work/usr/lib/morvid/morvid" packaged
sed -e "s|@PROGRAM@|$work/usr/lib/morvid/morvid|" -e 's|@VERSION@|0.3.31|' -e 's|@PROGRAM_NAME@|morvid|' \
  "$template" >"$work/launcher"
chmod 755 "$work/launcher"
if grep -q '@[A-Z_]*@' "$work/launcher"; then
  echo "launcher: FAIL: a placeholder is left: $(grep -o '@[A-Z_]*@' "$work/launcher" | head -n1)"
  exit 1
fi

home="$work/home"
app="$home/.local/share/com.morvid.clinic/app"

# fresh: an empty home; update VERSION: a complete update as the updater installs it.
fresh() { rm -rf "$home" "$work/xdg"; mkdir -p "$home"; }
update() {
  fake_program "$app/versions/$1/morvid" "update $1"
  ln -sfn "versions/$1" "$app/current"
}

# check NAME EXPECTED [VAR=VALUE...]: runs the launcher with two arguments (one with a blank) in
# the prepared home and compares what started.
check() {
  name="$1" expected="$2"
  shift 2
  got="$(env -i PATH=/usr/bin:/bin HOME="$home" "$@" sh "$work/launcher" "a b" c 2>&1)"
  if [ "$got" != "$expected[a b][c]" ]; then
    echo "launcher: FAIL: $name: started \"$got\", expected \"$expected[a b][c]\""
    failures=$((failures + 1))
  fi
}

fresh
check "no application folder" packaged

fresh; update 0.3.32
check "a newer update" "update 0.3.32"
fresh; update 0.10.0
check "versions compare by number, not by text" "update 0.10.0"
fresh; update 1.0.0
check "a newer major version" "update 1.0.0"
fresh; update 0.3.31
check "an update of the package's own version" packaged
fresh; update 0.3.30
check "the package was upgraded past the update" packaged
fresh; update 0.2.99
check "an older minor version" packaged
fresh; update 000.003.032
check "leading zeros" "update 000.003.032"

fresh; update 0.3.32; rm "$app/versions/0.3.32/morvid"
check "the update's program is missing" packaged
fresh; update 0.3.32; chmod 644 "$app/versions/0.3.32/morvid"
check "the update's program is not executable" packaged
fresh; update 0.3.32; chmod 775 "$app/versions/0.3.32/morvid"
check "the update's program is writable by the group" packaged
fresh; update 0.3.32; chmod 757 "$app/versions/0.3.32/morvid"
check "the update's program is writable by others" packaged
fresh; update 0.3.32; chmod 777 "$app/versions/0.3.32"
check "the version folder is writable by others" packaged
fresh; update 0.3.32; chmod 775 "$app/versions/0.3.32"
check "a version folder writable by the user's group (umask 002)" "update 0.3.32"
fresh; update 0.3.32; mv "$app/versions/0.3.32/morvid" "$work/elsewhere"
ln -s "$work/elsewhere" "$app/versions/0.3.32/morvid"
check "the update's program is a link" packaged
rm -f "$work/elsewhere"
fresh; update 0.3.32; rm "$app/versions/0.3.32/morvid"; mkdir "$app/versions/0.3.32/morvid"
check "the update's program is a folder" packaged
if [ "$(id -u)" = 0 ]; then
  fresh; update 0.3.32; chown 65534 "$app/versions/0.3.32/morvid"
  check "the update's program belongs to another account" packaged
fi

fresh; update 0.3.32; ln -sfn "$app/versions/0.3.32" "$app/current"
check "current names an absolute path" packaged
fresh; update 0.3.32; rm "$app/current"; mkdir "$app/current"
check "current is a folder, not a link" packaged
fresh; update 0.3.32; ln -sfn "versions/0.3.33" "$app/current"
check "current names a version that is not there" packaged
for target in versions/0.3.32.abc.partial versions/0.3 versions/v0.4.0 versions/0.4.0-beta versions/../0.4.0 \
    versions/0.4.0/ versions/1.2.3.4 versions/ versions/1..3 versions/12345678901.0.0 other/0.4.0 0.4.0; do
  fresh
  mkdir -p "$app/versions"
  fake_program "$app/$target/morvid" "update $target"
  ln -sfn "$target" "$app/current"
  check "current names \"$target\"" packaged
done

fresh; mkdir -p "$work/xdg"
app="$work/xdg/com.morvid.clinic/app"; update 0.4.0
check "an absolute XDG_DATA_HOME is the data folder" "update 0.4.0" XDG_DATA_HOME="$work/xdg"
check "a relative XDG_DATA_HOME is not" packaged XDG_DATA_HOME="xdg"
app="$home/.local/share/com.morvid.clinic/app"
fresh; update 0.4.0
check "a relative XDG_DATA_HOME falls back to the home folder" "update 0.4.0" XDG_DATA_HOME="xdg"
check "no home folder" packaged HOME=
check "a relative home folder" packaged HOME=home

if [ "$failures" -gt 0 ]; then
  echo "launcher: $failures case(s) failed"
  exit 1
fi
echo "launcher: ok"

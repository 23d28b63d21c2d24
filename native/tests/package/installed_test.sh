#!/usr/bin/env bash
# The Debian package as a clinic installs it, in a throw-away root: a copy-on-write view of this
# machine (an overlay over /, in a mount namespace and a network namespace of their own), so the
# package's Depends are met by the same Debian 12 packages and nothing of the test reaches the
# machine. In order:
#   1. apt resolves the package's Depends from the archive as if nothing were installed
#      (a simulated "apt install ./morvid_<version>_amd64.deb" against an empty package list);
#   2. a user "clinic" has a data folder from before;
#   3. "apt-get install ./<package>" in the root; its files are where the menu entry points;
#   4. as that user, under Xvfb with a session bus: the program started as the applications menu
#      starts it (gio launch of the entry) answers a command from its page and quits through its
#      tray; an update newer than the package in the user's folder is what the launcher starts,
#      and launch at login switched on from its page starts the launcher;
#      the program wrote nothing outside the user's folders and the package's files are unchanged;
#   5. removing the package, and purging it after installing it again, leaves the data folder
#      exactly as it was.
# Needs root (CI runs as root).
#
#   native/tests/package/installed_test.sh <morvid_<version>_amd64.deb>
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
user=clinic
uid=59123

fail() {
  echo "package test: FAIL: $*"
  exit 1
}

if [ "${1:-}" != "--inside" ]; then
  deb="$(realpath "${1:?usage: installed_test.sh <package.deb>}")"
  [ "$(id -u)" = 0 ] || fail "needs root (a mount and a network namespace)"
  [ -f "$deb" ] || fail "no package at $deb"

  # Against the archive's package lists as if nothing were installed; a machine whose lists were
  # never fetched can only show that the installed packages meet the Depends.
  empty="$(mktemp)"
  status=(-o Dir::State::status="$empty")
  if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
    echo "package test: no apt package lists here (apt-get update was not run): Depends checked against the installed packages"
    status=()
  else
    echo "package test: apt resolves the Depends with nothing installed"
  fi
  if ! apt-get install -s -q "${status[@]}" "$deb" >"$empty.out" 2>&1; then
    cat "$empty.out"
    rm -f "$empty" "$empty.out"
    fail "apt cannot resolve the package's Depends"
  fi
  echo "package test: $(grep -c '^Inst ' "$empty.out") packages would be installed"
  rm -f "$empty" "$empty.out"

  work="$(mktemp -d /tmp/morvid-package.XXXXXX)"
  "$here/../netns-run" unshare --mount --propagation private -- "$0" --inside "$deb" "$work"
  rc=$?
  rmdir "$work" 2>/dev/null || rm -rf "$work"
  exit $rc
fi

# ---- inside the namespaces, as root ----
deb="$2"
work="$3"
# Whatever still runs in the throw-away root when this ends (after a failure) is ended, by pid.
end_root_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$work/root" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  return 0
}
trap end_root_processes EXIT
mount -t tmpfs -o mode=0700 tmpfs "$work" || fail "cannot mount a tmpfs"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" ||
  fail "cannot mount an overlay over / (the throw-away root)"
r="$work/root"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs tmpfs "$r/dev/shm"
mount --rbind /sys "$r/sys"
for d in tmp run; do mount -t tmpfs tmpfs "$r/$d"; done
chmod 1777 "$r/tmp"
mkdir -p "$r/tmp/.X11-unix" "$r/run/user/$uid" "$r/tmp/morvid-test"
chmod 1777 "$r/tmp/.X11-unix"
chmod 0700 "$r/run/user/$uid"
cp "$deb" "$r/tmp/morvid-test/"
cp "$here/session.sh" "$here/login_entry.mjs" "$here/../desktop_tray/tray_dbus.sh" "$here/../desktop/desktop_run.sh" \
  "$here/../../../web/e2e/desktop/webdriver.mjs" "$r/tmp/morvid-test/"
chmod -R a+rX "$r/tmp/morvid-test"
package="/tmp/morvid-test/$(basename "$deb")"
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }
as_user() {
  chroot --userspec="$uid:$uid" "$r" env -i HOME="/home/$user" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid" "$@"
}
data="/home/$user/.local/share/com.morvid.clinic"

# 2. The clinic's user and a data folder from before.
in_root useradd --create-home --uid "$uid" --user-group --shell /bin/bash "$user" || fail "cannot add the user"
chown "$uid:$uid" "$r/run/user/$uid"
as_user sh -c "mkdir -p '$data/migration-backups' && echo 'made before the package' >'$data/clinic-data-from-before' &&
  head -c 4096 /dev/urandom >'$data/migration-backups/before.morvid'" || fail "cannot make the data folder"

# 3. Installed as a clinic installs it. The manual-page index is not rebuilt in the throw-away root.
rm -f "$r/var/lib/man-db/auto-update"
echo "package test: apt-get install ./$(basename "$deb")"
if ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$package" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "the package does not install"
fi
grep -q '^Setting up morvid ' "$work/install.log" || { cat "$work/install.log"; fail "apt did not set up morvid"; }

entry="$r/usr/share/applications/com.morvid.clinic.desktop"
[ -f "$entry" ] || fail "no menu entry at /usr/share/applications/com.morvid.clinic.desktop"
key() { sed -n "s/^$1=//p" "$entry" | head -n1; }
exec_program="$(key Exec | cut -d' ' -f1)"
launcher="$(as_user sh -c "command -v '$exec_program'")" || fail "the entry's Exec ($exec_program) is not on the user's PATH"
[ "$launcher" = /usr/bin/morvid ] || fail "the entry starts $launcher, not the launcher /usr/bin/morvid"
[ "$(key TryExec)" = "$exec_program" ] || fail "TryExec is $(key TryExec)"
[ -x "$r$launcher" ] || fail "the launcher is not executable"
program="$(sed -n "s/^packaged='\(.*\)'$/\1/p" "$r$launcher")"
[ "$program" = /usr/lib/morvid/morvid ] || fail "the launcher starts \"$program\""
[ -f "$r$program" ] && [ -x "$r$program" ] || fail "no program at $program"
missing_libs="$(in_root ldd "$program" | grep 'not found')"
[ -z "$missing_libs" ] || fail "the program's libraries are not all installed: $missing_libs"
grep -aq "$launcher" "$r$program" || fail "the program does not know its launcher $launcher (login entry)"
icon="$(key Icon)"
for size in 16 22 24 32 48 64 128 256 512; do
  f="$r/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [ -f "$f" ] || fail "no ${size}x${size} icon $icon"
  [ "$(file -b "$f" | grep -o "$size x $size")" = "$size x $size" ] || fail "the ${size}x${size} icon is $(file -b "$f")"
done
metainfo="$r/usr/share/metainfo/com.morvid.clinic.metainfo.xml"
grep -q '<launchable type="desktop-id">com.morvid.clinic.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not name the menu entry"
for f in /usr/share/man/man1/morvid.1.gz /usr/share/doc/morvid/copyright /usr/share/doc/morvid/changelog.gz; do
  [ -f "$r$f" ] || fail "no $f"
done
in_root dpkg -L morvid | sort >"$work/files"

# 4. The program as the user runs it. What the root holds beyond the install afterwards must all
# lie in the user's folders (/tmp and /run are not part of the root's copy).
(cd "$work/upper" && find . -mindepth 1 | sort) >"$work/upper.before"
echo "package test: the installed program under Xvfb, as user $user"
as_user timeout 240 xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- \
  bash /tmp/morvid-test/session.sh "$program" "$launcher" || fail "the installed program's session failed (above)"
(cd "$work/upper" && find . -mindepth 1 | sort) >"$work/upper.after"
outside="$(comm -13 "$work/upper.before" "$work/upper.after" | grep -v "^\./home/$user\(/\|$\)" | grep -v '^\./home$')"
[ -z "$outside" ] || fail "the program wrote outside the user's folders: $(echo "$outside" | head -n 5 | tr '\n' ' ')"
changed="$(in_root dpkg --verify morvid)"
[ -z "$changed" ] || fail "the package's files changed while the program ran: $changed"

# 5. Removal leaves the clinic's data as it was.
snapshot() {
  (cd "$r$data" && find . -printf '%p %y %m %s %U\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
snapshot >"$work/data.before"
grep -q 'clinic-data-from-before' "$work/data.before" || fail "the data folder from before is gone already"
grep -q 'logs/Morvid.log' "$work/data.before" || fail "the program kept no log in the data folder"
# Removed, then installed again over the same data and purged.
for step in remove install purge; do
  echo "package test: apt-get $step"
  target=morvid
  [ "$step" = install ] && target="$package"
  if ! in_root env DEBIAN_FRONTEND=noninteractive apt-get "$step" -y -q "$target" >"$work/$step.log" 2>&1; then
    cat "$work/$step.log"
    fail "apt-get $step failed"
  fi
  [ "$step" = install ] && continue
  while read -r f; do
    if [ -f "$r$f" ] || [ -L "$r$f" ]; then fail "$f is still there after $step"; fi
  done <"$work/files"
  snapshot >"$work/data.after"
  if ! cmp -s "$work/data.before" "$work/data.after"; then
    diff "$work/data.before" "$work/data.after" | head -n 20
    fail "the data folder changed with apt-get $step"
  fi
done
in_root dpkg-query -W morvid >/dev/null 2>&1 && fail "dpkg still knows the package after purge"
echo "package test: ok (installed, started from the menu entry, answered, quit through the tray; update chosen; removed and purged with the data folder kept)"

#!/usr/bin/env bash
# Tries the README's two commands on a fresh Debian 12: builds a minimal root file system with
# debootstrap, clones the current commit of this checkout into it, and runs ./test.sh and then
# ./run.sh --version inside it (a chroot without /etc/machine-id), three ways:
#   deb822   as root, apt sources in sources.list.d/debian.sources
#   oneline  as root, apt sources in a classic one-line sources.list
#   sudo     as a user with password-less sudo (one-line sources); ./run.sh --version runs after
#            the sudo rule is removed again, so it proves that nothing asks for privilege once
#            everything is installed
# Each variant starts from a copy of the same debootstrap result. Prints the time of each phase
# and the disk space used; everything it mounts is unmounted on exit, also on failure. Ends with
# status 1 when ./test.sh or ./run.sh --version failed in any variant, 0 when all passed.
# Run by hand, as root (not part of CI); each variant takes 10-30 minutes.
#
# usage: scripts/fresh-check.sh [--dir DIR] [--only VARIANT]... [--keep] [--reuse]
#   --dir DIR     work folder (default /var/tmp/velmoranyorn-fresh); logs in DIR/logs
#   --only V      run only variant V (deb822, oneline or sudo); may be given more than once
#   --keep        keep each variant's root file system (DIR/<variant>) after its run
#   --reuse       reuse DIR/base from an earlier run instead of running debootstrap again
#   --test-args A arguments for ./test.sh, split at spaces (e.g. "-R Snippets"; the default is none)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/debian-mirror.sh"

usage() { sed -n '/^# usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

dir=/var/tmp/velmoranyorn-fresh
variants=()
keep=0
reuse=0
test_args=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) [ $# -ge 2 ] || usage; dir="$2"; shift 2 ;;
    --only) [ $# -ge 2 ] || usage
            case "$2" in deb822|oneline|sudo) variants+=("$2") ;; *) usage ;; esac; shift 2 ;;
    --keep) keep=1; shift ;;
    --reuse) reuse=1; shift ;;
    --test-args) [ $# -ge 2 ] || usage; test_args="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[ "${#variants[@]}" -gt 0 ] || variants=(deb822 oneline sudo)

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi

SUITE=bookworm
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
USER_NAME=builder
CHROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

mirror=$(require_debian_mirror) || exit 1
# A network that inspects TLS has its own certificate authorities in the host's
# /usr/local/share/ca-certificates. The chroot gets them too, so that https works inside as it
# does outside: ca-certificates adds them to the system store when set-up installs it, and npm
# (whose Node.js keeps its own list) gets them through NODE_EXTRA_CA_CERTS.
site_cas=(/usr/local/share/ca-certificates/*.crt)
[ -e "${site_cas[0]}" ] || site_cas=()
SITE_CA_PEM=/usr/local/share/ca-certificates/site-cas.pem
security=$(debian_mirror /etc/apt "$SUITE-security")
commit=$(git -C "$here" rev-parse HEAD)
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check: note: uncommitted changes in $here are not part of the check (it clones $commit)" >&2
fi

mkdir -p "$dir/logs"
dir="$(cd "$dir" && pwd -P)"  # as /proc/mounts and /proc/PID/root spell it
summary="$dir/logs/summary-$(date -u +%Y%m%dT%H%M%SZ).txt"

say() { printf '%s\n' "$*" | tee -a "$summary"; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }
fmt() { local s="${1%.*}"; printf '%dm%02ds' $((s / 60)) $((s % 60)); }
size() { du -sxh "$1" 2>/dev/null | cut -f1; }

# Mounts are recorded as they are made and undone in reverse order; processes still running
# inside a root file system (a test's X server, say) are stopped first so nothing stays busy.
mounts=()
mnt() {  # mnt TARGET MOUNT-ARGS...
  local target="$1"; shift
  mount "$@" "$target"
  mounts+=("$target")
}
stop_chroot_processes() {  # stop_chroot_processes ROOT
  local p pids=()
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && pids+=("${p#/proc/}")
  done
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  sleep 2
  kill -KILL "${pids[@]}" 2>/dev/null || true
}
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || echo "fresh-check: could not unmount ${mounts[i]}" >&2
  done
  mounts=()
}
# A run that was killed (the machine's session ended) could not undo its mounts: they are undone
# before a root is removed, and rm never crosses into another file system (a /proc or /sys left
# mounted in the root would otherwise be walked).
unmount_under() {  # unmount_under ROOT
  local m
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" || echo "fresh-check: could not unmount $m" >&2
  done
}
remove_root() {  # remove_root ROOT
  stop_chroot_processes "$1"
  unmount_under "$1"
  rm -rf --one-file-system "$1"
}
current_root=""
cleanup() {
  [ -z "$current_root" ] || stop_chroot_processes "$current_root"
  unmount_all
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private /dev (tmpfs with the host's basic device nodes bound in, its own pts instance and
# shm), /proc and /sys. The host's /dev itself is never bound: a mount under it would show up
# on the host.
mount_chroot() {  # mount_chroot ROOT
  local r="$1" d
  mnt "$r/proc" -t proc proc
  mnt "$r/sys" -t sysfs sysfs 2>/dev/null || mnt "$r/sys" --bind /sys
  mnt "$r/dev" -t tmpfs -o mode=755,nosuid tmpfs
  for d in null zero full random urandom tty; do
    touch "$r/dev/$d"
    mnt "$r/dev/$d" --bind "/dev/$d"
  done
  mkdir -p "$r/dev/pts" "$r/dev/shm"
  mnt "$r/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts
  ln -s pts/ptmx "$r/dev/ptmx"
  mnt "$r/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  ln -s /proc/self/fd "$r/dev/fd"
  ln -s /proc/self/fd/0 "$r/dev/stdin"
  ln -s /proc/self/fd/1 "$r/dev/stdout"
  ln -s /proc/self/fd/2 "$r/dev/stderr"
}

# Runs a command inside ROOT with a clean environment, as root or as the test user.
in_chroot() {  # in_chroot ROOT root|user COMMAND...
  local r="$1" who="$2" extra=(); shift 2
  [ "${#site_cas[@]}" -eq 0 ] || extra=(NODE_EXTRA_CA_CERTS="$SITE_CA_PEM")
  if [ "$who" = root ]; then
    chroot "$r" /usr/bin/env -i HOME=/root USER=root LOGNAME=root PATH="$CHROOT_PATH" \
      LANG=C.UTF-8 TERM=dumb "${extra[@]}" "$@"
  else
    chroot "$r" /usr/sbin/runuser -u "$USER_NAME" -- /usr/bin/env -i HOME="/home/$USER_NAME" \
      USER="$USER_NAME" LOGNAME="$USER_NAME" PATH="$CHROOT_PATH" LANG=C.UTF-8 TERM=dumb "${extra[@]}" "$@"
  fi
}

# Prefixes each line with the time it was read, so phases can be told apart afterwards.
stamp() { local l; while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }

# --- the base root file system, shared by all variants -----------------------------------
command -v debootstrap >/dev/null 2>&1 || {
  echo "fresh-check: installing debootstrap" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >&2 ||
    { apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >&2; }
}
base="$dir/base"
say "fresh-check: commit $commit, mirror $mirror, security ${security:-none}, $(date -u '+%F %T') UTC"
[ "${#site_cas[@]}" -eq 0 ] || say "note: the host's local certificate authorities are copied in: ${site_cas[*]}"
if [ "$reuse" -eq 1 ] && [ -e "$base/.fresh-check-complete" ]; then
  say "debootstrap: reused $base ($(size "$base"))"
else
  [ ! -e "$base" ] || remove_root "$base"
  t0=$(now)
  debootstrap --variant=minbase "$SUITE" "$base" "$mirror" >"$dir/logs/debootstrap.log" 2>&1 || {
    echo "fresh-check: debootstrap failed, see $dir/logs/debootstrap.log" >&2; tail -n 20 "$dir/logs/debootstrap.log" >&2; exit 1; }
  rm -f "$base/etc/machine-id" "$base/var/lib/dbus/machine-id"
  rm -rf "$base/var/cache/apt/archives/"*.deb
  touch "$base/.fresh-check-complete"
  say "debootstrap: $(fmt "$(secs "$t0" "$(now)")"), $(size "$base")"
fi

write_sources() {  # write_sources ROOT deb822|oneline
  local r="$1"
  rm -f "$r/etc/apt/sources.list" "$r/etc/apt/sources.list.d/"*.sources "$r/etc/apt/sources.list.d/"*.list
  if [ "$2" = deb822 ]; then
    {
      printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n' \
        "$mirror" "$SUITE" "$SUITE" "$KEYRING"
      [ -z "$security" ] ||
        printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: %s\n' \
          "$security" "$SUITE" "$KEYRING"
    } >"$r/etc/apt/sources.list.d/debian.sources"
  else
    {
      printf 'deb [signed-by=%s] %s %s main\n' "$KEYRING" "$mirror" "$SUITE"
      printf 'deb %s %s-updates main\n' "$mirror" "$SUITE"
      [ -z "$security" ] || printf 'deb %s %s-security main\n' "$security" "$SUITE"
    } >"$r/etc/apt/sources.list"
  fi
}

# Phase times from the trace of test.sh (when setup.sh, build.sh and ctest started) and the
# stamped output (when setup.sh started fetching with npm and apt's private state).
phase_times() {  # phase_times TRACE LOG END
  local t_setup t_build t_tests t_fetch
  t_setup=$(awk '/scripts\/setup\.sh$/ { print $2; exit }' "$1")
  t_build=$(awk '/scripts\/build\.sh$/ { print $2; exit }' "$1")
  t_tests=$(awk '$3 == "ctest" { print $2; exit }' "$1")
  t_fetch=$(awk '$2 == "setup:" && $3 == "fetching" { print $1; exit }' "$2")
  [ -n "$t_setup" ] || { echo "phases: not found in the trace"; return; }
  [ -n "$t_fetch" ] || t_fetch=${t_build:-$3}
  printf 'apt %s, runtime, headers and font %s, build %s, tests %s' \
    "$(fmt "$(secs "$t_setup" "$t_fetch")")" "$(fmt "$(secs "$t_fetch" "${t_build:-$3}")")" \
    "$(fmt "$(secs "${t_build:-$3}" "${t_tests:-$3}")")" "$(fmt "$(secs "${t_tests:-$3}" "$3")")"
}

run_variant() {  # run_variant deb822|oneline|sudo
  local v="$1" r="$dir/$1" who=root home=/root t0 t1 rc log="$dir/logs/$1"
  local sources=oneline
  [ "$v" = deb822 ] && sources=deb822
  [ "$v" = sudo ] && { who=user; home="/home/$USER_NAME"; }
  say ""
  say "== $v: $([ "$who" = root ] && echo root || echo "$USER_NAME with sudo"), $sources sources =="

  if [ -e "$r" ]; then remove_root "$r"; fi
  t0=$(now)
  cp -a "$base" "$r"
  rm -f "$r/.fresh-check-complete"
  write_sources "$r" "$sources"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf"
  printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(hostname)" >"$r/etc/hosts"
  if [ "${#site_cas[@]}" -gt 0 ]; then
    mkdir -p "$r/usr/local/share/ca-certificates"
    cp "${site_cas[@]}" "$r/usr/local/share/ca-certificates/"
    cat "${site_cas[@]}" >"$r$SITE_CA_PEM"
  fi
  # Daemons that packages would start are not started inside the chroot.
  printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"; chmod 755 "$r/usr/sbin/policy-rc.d"
  current_root="$r"
  mount_chroot "$r"

  if [ "$v" = sudo ]; then
    in_chroot "$r" root sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q sudo" \
      >"$log-sudo.log" 2>&1 || { say "$v: installing sudo failed, see $log-sudo.log"; exit 1; }
    in_chroot "$r" root useradd -m -s /bin/bash "$USER_NAME"
    printf '%s ALL=(ALL) NOPASSWD: ALL\n' "$USER_NAME" >"$r/etc/sudoers.d/$USER_NAME"
    chmod 440 "$r/etc/sudoers.d/$USER_NAME"
  fi
  git clone -q --no-hardlinks "$here" "$r$home/velmoranyorn"
  git -C "$r$home/velmoranyorn" checkout -q --detach "$commit"
  [ "$who" = root ] || in_chroot "$r" root chown -R "$USER_NAME:$USER_NAME" "$home/velmoranyorn"
  ls -A "$r/tmp" | sort >"$log-tmp-before.txt"
  say "prepare: $(fmt "$(secs "$t0" "$(now)")") (copy of the base, sources, mounts, clone$([ "$who" = root ] || echo ", sudo and user"))"
  [ -e "$r/etc/machine-id" ] && say "warning: $r/etc/machine-id exists"

  # ./test.sh runs sourced from a traced shell (same $0, same options) so that the start of
  # set-up, build and ctest is known to the microsecond; the scripts it calls are not traced.
  t0=$(now)
  set +e
  in_chroot "$r" "$who" bash -c "cd ~/velmoranyorn && exec 9>~/fresh-check.trace && BASH_XTRACEFD=9 &&
      PS4='+ \$EPOCHREALTIME ' && set -x && . ./test.sh \"\$@\"" ./test.sh $test_args 2>&1 | stamp >"$log-test.log"
  rc=${PIPESTATUS[0]}
  set -e
  [ "$rc" -eq 0 ] || failures+=("$v: ./test.sh exit $rc")
  t1=$(now)
  cp "$r$home/fresh-check.trace" "$log-test.trace" 2>/dev/null || : >"$log-test.trace"
  rm -f "$r$home/fresh-check.trace"
  say "./test.sh: exit $rc, $(fmt "$(secs "$t0" "$t1")") in all"
  say "  $(phase_times "$log-test.trace" "$log-test.log" "$t1")"
  say "  $(grep -E 'tests passed, [0-9]+ tests failed out of' "$log-test.log" | cut -d' ' -f2- || echo 'no ctest summary (see log)')"
  if grep -q 'The following tests FAILED:' "$log-test.log"; then
    sed -n '/The following tests FAILED:/,$p' "$log-test.log" | cut -d' ' -f2- | grep -E '^\s+[0-9]+ - ' |
      while IFS= read -r l; do say "  failed: ${l#"${l%%[![:space:]]*}"}"; done
  fi
  grep -E '^[0-9.]+ (setup|W|E): ' "$log-test.log" | cut -d' ' -f2- | sed 's/^/  set-up said: /' | tee -a "$summary" || true

  if [ "$v" = sudo ]; then rm -f "$r/etc/sudoers.d/$USER_NAME"; fi
  t0=$(now)
  set +e
  in_chroot "$r" "$who" bash -c 'cd ~/velmoranyorn && ./run.sh --version' >"$log-version.out" 2>"$log-version.err" </dev/null
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || failures+=("$v: ./run.sh --version exit $rc")
  say "./run.sh --version$([ "$who" = root ] || echo " (sudo rule removed)"): exit $rc, $(fmt "$(secs "$t0" "$(now)")"), standard output: $(wc -l <"$log-version.out") line(s) \"$(head -c 200 "$log-version.out" | tr '\n' '|')\", standard error: $(wc -l <"$log-version.err") line(s)"
  [ ! -s "$log-version.err" ] || sed 's/^/  stderr: /' "$log-version.err" | head -n 10 | tee -a "$summary"

  ls -A "$r/tmp" | sort >"$log-tmp-after.txt"
  say "left in /tmp: $(comm -13 "$log-tmp-before.txt" "$log-tmp-after.txt" | wc -l) new entries $(comm -13 "$log-tmp-before.txt" "$log-tmp-after.txt" | head -n 5 | tr '\n' ' ')"
  say "disk: root file system $(size "$r") (base $(size "$base")); /opt/velmoranyorn-deps $(size "$r/opt/velmoranyorn-deps"), repository with build $(size "$r$home/velmoranyorn"), build $(size "$r$home/velmoranyorn/build"), apt cache $(size "$r/var/cache/apt"), apt lists $(size "$r/var/lib/apt/lists")"

  stop_chroot_processes "$r"
  unmount_all
  current_root=""
  if [ "$keep" -eq 0 ]; then remove_root "$r"; else say "kept: $r"; fi
}

failures=()
for v in "${variants[@]}"; do
  run_variant "$v"
done
say ""
say "logs: $dir/logs (summary: $summary)"
if [ "${#failures[@]}" -gt 0 ]; then
  say "fresh-check: FAILED: ${failures[*]}"
  exit 1
fi
say "fresh-check: every variant passed"

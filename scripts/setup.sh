#!/usr/bin/env bash
# Installs everything VelmoranYorn needs to build, run and test, once per machine.
# Idempotent: a second run only checks what is there and finishes in seconds.
set -euo pipefail

DEPS_ROOT="${VELMORANYORN_DEPS:-/opt/velmoranyorn-deps}"
ORT_VERSION=1.21.0          # runtime from the npm package onnxruntime-node (no telemetry client)
ORT_HEADERS_VERSION=1.21    # C API headers from Debian 13's libonnxruntime-dev
FONT_PKG_VERSION=0.4.1      # @expo-google-fonts/space-grotesk
# GLFW, the newest 3.5.x of Debian 14 ("forky", or unstable while forky lacks it): Debian 12's 3.3
# and 13's 3.4 abort the program at its first window under a window manager whose check window
# does not name itself (lwm), or that ended and left its root property behind.
GLFW_SERIES=3.5

# Root is needed only for what is missing: a run on a machine that has everything asks for
# no privilege at all.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: '$*' needs root, and sudo is not installed: run ./run.sh or ./test.sh once as root (or install sudo)" >&2
    exit 1
  fi
}

# debian_mirror, require_debian_mirror: the mirror address from the system's apt sources.
. "$(dirname "$0")/debian-mirror.sh"

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev python3-pytest
  nlohmann-json3-dev libasound2-dev libx11-dev libxext-dev libxfixes-dev libxres-dev
  libgl-dev libgl1-mesa-dri libfreetype-dev libstb-dev
  libx11-xcb1 libxcursor1 libxi6 libxinerama1 libxrandr2 libxrender1 libxxf86vm1
  curl xdotool xclip ffmpeg x11-utils libnotify-bin webp espeak-ng espeak-ng-espeak
  xvfb openbox alsa-utils sox python3-onnx python3-numpy python3-pil
  imagemagick x11-apps xcompmgr strace ca-certificates
  fluxbox i3-wm xfwm4 dbus-bin dbus-daemon twm lwm xfonts-base
  afl++ ccache
)
# npm fetches the runtime and the font; a machine with its own Node.js keeps its npm.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  as_root apt-get update -q >&2
  # Through env: sudo drops the caller's environment, and no package may stop to ask a question.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
fi

# The system's font cache. A package install can leave a font folder newer than its cache;
# root rewrites such a cache at its first use, but a plain user cannot, so every program that
# loads fonts (the window manager of each test desktop, say) scans the folder again at each
# start. fc-cache -s fails where it could not write a cache it found stale: only then is root
# asked, once.
if command -v fc-cache >/dev/null 2>&1 && ! fc-cache -s >/dev/null 2>&1; then
  echo "setup: refreshing the system font cache" >&2
  (as_root fc-cache -s) >&2 || echo "setup: warning: the system font cache could not be refreshed" >&2
fi

# Copies a fetched file into the shared folder, with root only when that folder is not ours.
install_dep() {  # install_dep SRC DEST_DIR
  if mkdir -p "$2" 2>/dev/null && [ -w "$2" ]; then
    cp -r "$1" "$2/"
  else
    as_root mkdir -p "$2"
    as_root cp -r "$1" "$2/"
  fi
}

# Fetches an npm package's tarball into DIR. Only npm's errors are shown, and a failure says
# what could not be fetched.
npm_fetch() {  # npm_fetch PACKAGE@VERSION DIR
  if ! (cd "$2" && npm pack --loglevel=error "$1" >/dev/null); then
    echo "setup: could not fetch $1 from the npm registry ($(npm config get registry 2>/dev/null || echo 'npm config get registry failed')); see npm's error above" >&2
    exit 1
  fi
}

# Debian packages of a later release are fetched through a private apt state (its own lists,
# cache and sources file in DIR), so the system's own sources stay untouched. Fills aptopts, the
# options that point apt-get and apt-cache at it, and reads the suites' package lists.
private_apt() {  # private_apt DIR "SUITE..."
  local mirror suite
  mirror=$(require_debian_mirror) || exit 1
  chmod 755 "$1"
  mkdir -p "$1/state/lists/partial" "$1/cache/archives/partial" "$1/etc/preferences.d"
  : > "$1/etc/sources.list"
  for suite in $2; do
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >> "$1/etc/sources.list"
  done
  # As root apt downloads as the _apt user; give it the folders so the download stays sandboxed.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown -R _apt:root "$1"; fi
  # The lists of testing and unstable say they expire within a week, and a mirror frozen at a
  # date (a snapshot) serves them past that: their signature is still checked, not their age.
  aptopts=(-o "Dir::State=$1/state" -o "Dir::Cache=$1/cache" -o "Dir::Etc::SourceList=$1/etc/sources.list"
           -o "Dir::Etc::SourceParts=-" -o "Dir::Etc::Preferences=$1/etc/preferences" -o "Dir::Etc::PreferencesParts=$1/etc/preferences.d"
           -o "Dir::State::status=/dev/null" -o "APT::Architecture=amd64" -o "Acquire::Check-Valid-Until=false")
  apt-get "${aptopts[@]}" update -q >&2
}

# ONNX Runtime C API headers, from Debian 13.
ORT_INC="$DEPS_ROOT/onnxruntime-headers-$ORT_HEADERS_VERSION"
if [ ! -f "$ORT_INC/include/onnxruntime_c_api.h" ]; then
  echo "setup: fetching ONNX Runtime headers" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  private_apt "$work" trixie
  (cd "$work" && apt-get "${aptopts[@]}" download libonnxruntime-dev >&2)
  deb=$(ls "$work"/libonnxruntime-dev_*.deb | head -n1)
  dpkg-deb -x "$deb" "$work/x"
  hdr=$(dirname "$(find "$work/x" -name onnxruntime_c_api.h | head -n1)")
  mv "$hdr" "$work/include"
  install_dep "$work/include" "$ORT_INC"
  rm -rf "$work"; trap - EXIT
fi

# GLFW: the library (it loads Xlib and its extensions itself), its headers and its licence.
GLFW_DIR="$DEPS_ROOT/glfw-$GLFW_SERIES"
if [ ! -f "$GLFW_DIR/debian-version" ] || [ ! -f "$GLFW_DIR/lib/libglfw.so.3" ] || [ ! -f "$GLFW_DIR/include/GLFW/glfw3.h" ]; then
  echo "setup: fetching GLFW $GLFW_SERIES" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # One suite's package lists at a time: each is over 20 MB.
  version=""
  for suite in forky sid; do
    rm -rf "${work:?}"/*
    private_apt "$work" "$suite"
    version=$(apt-cache "${aptopts[@]}" madison libglfw3 |
              awk -F'|' -v series="$GLFW_SERIES." '{ gsub(/ /, "", $2); if (index($2, series) == 1) print $2 }' |
              sort -V | tail -n1)
    [ -z "$version" ] || break
  done
  if [ -z "$version" ]; then
    echo "setup: Debian's forky and sid offer no GLFW $GLFW_SERIES.x (libglfw3) at $(debian_mirror)" >&2
    exit 1
  fi
  (cd "$work" && apt-get "${aptopts[@]}" download "libglfw3=$version" "libglfw3-dev=$version" >&2)
  for deb in "$work"/libglfw3*.deb; do dpkg-deb -x "$deb" "$work/x"; done
  mkdir -p "$work/glfw/lib"
  cp "$(readlink -f "$(find "$work/x" -name libglfw.so.3 | head -n1)")" "$work/glfw/lib/libglfw.so.3"
  # A build for a newer C library than this system's would fail only at the program's start.
  if ! /usr/bin/python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1])' "$work/glfw/lib/libglfw.so.3" >&2; then
    echo "setup: GLFW $version from Debian does not load on this system (see above)" >&2
    exit 1
  fi
  mv "$work/x/usr/include" "$work/glfw/include"
  cp "$work/x/usr/share/doc/libglfw3/copyright" "$work/glfw/copyright"
  echo "$version" > "$work/glfw/debian-version"
  install_dep "$work/glfw/lib" "$GLFW_DIR"
  install_dep "$work/glfw/include" "$GLFW_DIR"
  install_dep "$work/glfw/copyright" "$GLFW_DIR"
  # Last: it marks a whole copy, so a set-up stopped midway fetches again.
  install_dep "$work/glfw/debian-version" "$GLFW_DIR"
  rm -rf "$work"; trap - EXIT
fi

# ONNX Runtime shared library, from the npm package.
ORT_LIB="$DEPS_ROOT/onnxruntime-$ORT_VERSION"
if [ ! -e "$ORT_LIB/lib/libonnxruntime.so.1" ]; then
  echo "setup: fetching ONNX Runtime $ORT_VERSION" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  npm_fetch "onnxruntime-node@$ORT_VERSION" "$work"
  tar -xzf "$work"/onnxruntime-node-*.tgz -C "$work"
  src="$work/package/bin/napi-v3/linux/x64"
  mkdir -p "$work/lib"
  so=$(ls "$src"/libonnxruntime.so.1* | head -n1)
  cp "$so" "$work/lib/libonnxruntime.so.1"
  install_dep "$work/lib" "$ORT_LIB"
  rm -rf "$work"; trap - EXIT
fi

# Space Grotesk (OFL), embedded into the executable at build time.
FONT_DIR="$DEPS_ROOT/space-grotesk-$FONT_PKG_VERSION"
if [ ! -f "$FONT_DIR/SpaceGrotesk_400Regular.ttf" ]; then
  echo "setup: fetching the Space Grotesk font" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  npm_fetch "@expo-google-fonts/space-grotesk@$FONT_PKG_VERSION" "$work"
  tar -xzf "$work"/*.tgz -C "$work"
  install_dep "$work/package/400Regular/SpaceGrotesk_400Regular.ttf" "$FONT_DIR"
  if [ -f "$work/package/LICENSE" ]; then install_dep "$work/package/LICENSE" "$FONT_DIR"; fi
  rm -rf "$work"; trap - EXIT
fi

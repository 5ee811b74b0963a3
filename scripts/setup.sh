#!/usr/bin/env bash
# Installs everything VelmoranYorn needs to build, run and test, once per machine.
# Idempotent: a second run only checks what is there and finishes in seconds.
set -euo pipefail

DEPS_ROOT="${VELMORANYORN_DEPS:-/opt/velmoranyorn-deps}"
ORT_VERSION=1.21.0          # runtime from the npm package onnxruntime-node (no telemetry client)
ORT_HEADERS_VERSION=1.21    # C API headers from Debian 13's libonnxruntime-dev
FONT_PKG_VERSION=0.4.1      # @expo-google-fonts/space-grotesk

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
  nlohmann-json3-dev libasound2-dev libx11-dev libxext-dev libxfixes-dev
  libglfw3-dev libgl-dev libgl1-mesa-dri libfreetype-dev libstb-dev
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

# ONNX Runtime C API headers, from Debian 13, fetched through a private apt state so the
# system's own sources stay untouched.
ORT_INC="$DEPS_ROOT/onnxruntime-headers-$ORT_HEADERS_VERSION"
if [ ! -f "$ORT_INC/include/onnxruntime_c_api.h" ]; then
  echo "setup: fetching ONNX Runtime headers" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mirror=$(require_debian_mirror) || exit 1
  chmod 755 "$work"
  mkdir -p "$work/state/lists/partial" "$work/cache/archives/partial" "$work/etc/preferences.d" "$work/etc/trusted.gpg.d"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/etc/sources.list"
  # As root apt downloads as the _apt user; give it the folders so the download stays sandboxed.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown -R _apt:root "$work"; fi
  aptopts=(-o "Dir::State=$work/state" -o "Dir::Cache=$work/cache" -o "Dir::Etc::SourceList=$work/etc/sources.list"
           -o "Dir::Etc::SourceParts=-" -o "Dir::Etc::Preferences=$work/etc/preferences" -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d"
           -o "Dir::State::status=/dev/null" -o "APT::Architecture=amd64")
  apt-get "${aptopts[@]}" update -q >&2
  (cd "$work" && apt-get "${aptopts[@]}" download libonnxruntime-dev >&2)
  deb=$(ls "$work"/libonnxruntime-dev_*.deb | head -n1)
  dpkg-deb -x "$deb" "$work/x"
  hdr=$(dirname "$(find "$work/x" -name onnxruntime_c_api.h | head -n1)")
  mv "$hdr" "$work/include"
  install_dep "$work/include" "$ORT_INC"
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

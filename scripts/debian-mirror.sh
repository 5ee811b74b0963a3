# Finds the system's Debian mirror in apt's sources, so that set-up steps can fetch from Debian
# without writing a host name into the repository. Sourced by setup.sh and fresh-check.sh.
#
# Both forms are read: deb822 stanzas (sources.list.d/*.sources: "URIs:", "Suites:",
# "Enabled: no") and one-line entries (sources.list, sources.list.d/*.list:
# "deb [options] URI SUITE COMPONENTS..."). Only http, https and file addresses count.

# debian_mirror [APT_ETC [SUITES]]
# Prints the address of the first entry that carries one of SUITES (space-separated; by default
# the main archive of any release, never "-security" or "-updates"), or nothing. An entry that
# looks like Debian's own archive (signed by debian-archive-keyring, or an address ending in
# "/debian") is preferred over a third-party one that happens to use the same suite name.
debian_mirror() {
  local etc="${1:-/etc/apt}"
  local suites="${2:-bookworm trixie forky sid stable testing unstable}"
  local f
  {
    for f in "$etc"/sources.list.d/*.sources; do
      [ -r "$f" ] || continue
      awk -v want="$suites" '
        BEGIN { RS = ""; FS = "\n"; n = split(want, w, " "); for (k = 1; k <= n; k++) ok[w[k]] = 1 }
        {
          uri = ""; hit = 0; off = 0; debian = 0
          for (i = 1; i <= NF; i++) {
            line = $i
            if (line ~ /^#/ || line !~ /^[A-Za-z-]+:/) continue
            name = tolower(substr(line, 1, index(line, ":") - 1))
            value = substr(line, index(line, ":") + 1)
            sub(/^[ \t]+/, "", value); sub(/[ \t\r]+$/, "", value)
            if (name == "uris") { split(value, u, /[ \t]+/); uri = u[1] }
            else if (name == "suites") { m = split(value, s, /[ \t]+/); for (k = 1; k <= m; k++) if (s[k] in ok) hit = 1 }
            else if (name == "enabled") { if (tolower(value) == "no") off = 1 }
            else if (name == "signed-by") { if (value ~ /debian-archive-keyring/) debian = 1 }
          }
          if (uri ~ /\/debian\/?$/) debian = 1
          if (hit && !off && uri ~ /^(https?|file):\/\//) print (debian ? 0 : 1) "\t" uri
        }' "$f"
    done
    for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
      [ -r "$f" ] || continue
      awk -v want="$suites" '
        BEGIN { n = split(want, w, " "); for (k = 1; k <= n; k++) ok[w[k]] = 1 }
        $1 == "deb" || $1 == "deb-src" {
          i = 2; debian = 0
          if ($i ~ /^\[/) {
            while (i <= NF) { if ($i ~ /debian-archive-keyring/) debian = 1; if ($i ~ /\]$/) break; i++ }
            i++
          }
          uri = $i; suite = $(i + 1)
          if (uri ~ /\/debian\/?$/) debian = 1
          if ((suite in ok) && uri ~ /^(https?|file):\/\//) print (debian ? 0 : 1) "\t" uri
        }' "$f"
    done
  } | sort -s -n -k1,1 | awk -F '\t' 'NR == 1 { print $2 }'
}

# require_debian_mirror [APT_ETC [SUITES]]: as debian_mirror, but a missing mirror is an error
# that says what to add.
require_debian_mirror() {
  local etc="${1:-/etc/apt}" mirror me="${0##*/}"
  mirror=$(debian_mirror "$@")
  if [ -z "$mirror" ]; then
    echo "${me%.sh}: no Debian mirror found in $etc/sources.list or $etc/sources.list.d/ (*.list or *.sources); add a line such as 'deb http://deb.debian.org/debian bookworm main' to $etc/sources.list, or a deb822 stanza with 'URIs:' and 'Suites: bookworm' to $etc/sources.list.d/debian.sources, and run again" >&2
    return 1
  fi
  printf '%s\n' "$mirror"
}

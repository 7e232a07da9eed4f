#!/usr/bin/env bash
# Installs everything the project needs to build, run and test on Debian 12.
# Idempotent: packages already present are left alone, apt is only refreshed when
# something is missing.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
# shellcheck source=scripts/progress.sh
source "$(dirname "${BASH_SOURCE[0]}")/progress.sh"
PROGRESS_TAG=install-deps

DEBIAN12_PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config ccache git
  # Qt 6.4 from Debian 12
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-serialport-dev qt6-serialbus-dev
  qt6-tools-dev qt6-l10n-tools qt6-svg-dev
  libqt6sql6-psql libqt6sql6-mysql libqt6sql6-odbc libqt6sql6-sqlite
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs qml6-module-qtquick-window qml6-module-qttest
  # imported in turn by the Qt Quick Dialogs implementation (the file dialog's folder list)
  # and by the Qt Quick Controls' Basic style, which the Fusion style builds on
  qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-shapes
  # libraries
  libmosquitto-dev
  # image tooling for the icons rendered at build time
  librsvg2-bin
  # test peers
  mosquitto mosquitto-clients socat xvfb python3 openssl iproute2 mariadb-server postgresql
  python3-pymodbus python3-serial python3-serial-asyncio mbpoll
  # a window manager for running the window under Xvfb as a desktop would; xvfb-run (used by
  # scripts/ui-screenshots.sh) needs xauth
  openbox xauth
  # report scripts (isolation forest) and the SMTP test server
  python3-sklearn python3-joblib python3-numpy python3-aiosmtpd
)
# node and npm run the independent OPC UA client and server; many machines already carry them.
if ! command -v npm >/dev/null 2>&1; then DEBIAN12_PACKAGES+=(nodejs npm); fi

# open62541 1.4 only exists from Debian 13 on; exactly these come from there.
DEBIAN13_PACKAGES=(
  libopen62541-1.4 libopen62541-1.4-dev libmbedcrypto16 libmbedx509-7 libmbedtls21 libmbedtls-dev
)

# Prints the archive address of every Debian 12 source the machine's apt sources name, in
# either format (deb822 ".sources" or one-line ".list"); security archives are left out.
debian12_archive_uri() {
  local etc=${APT_ETC:-/etc/apt} f
  for f in "$etc"/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk '/^$/ { u="" }
         /^URIs:/ { u=$2 }
         /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm" && u != "") print u }' "$f"
  done
  for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '$1 == "deb" {
           uri = ""; suite = ""
           for (i = 2; i <= NF; i++) {
             if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; continue }
             if (uri == "") uri = $i; else if (suite == "") suite = $i
           }
           if (suite == "bookworm") print uri
         }' "$f"
  done
}

# Reads an `apt-get install -s` plan and prints each package that would come from Debian 13
# without being one of the packages allowed from there: a package is installed from Debian 13
# when no Debian 12 release carries the chosen version. apt names every release holding it:
#   Inst pkg [old] (1.0-1 Debian:12.15/oldstable, Debian:13.8/stable [all])
# One awk over the whole plan: a shell loop over hundreds of lines, a subshell each, takes
# minutes on a loaded machine.
debian13_refusals() {
  awk -v allowed="${DEBIAN13_PACKAGES[*]}" '
    BEGIN { n = split(allowed, names, " "); for (i = 1; i <= n; i++) ok[names[i]] = 1 }
    /^Inst / && /\(.*\)/ {
      releases = $0
      sub(/^[^(]*\(/, "", releases) # inside the first parentheses,
      sub(/\).*$/, "", releases)
      sub(/^[^ ]* /, "", releases)   # after the version
      from12 = 0; from13 = 0
      n = split(releases, list, ",")
      for (i = 1; i <= n; i++) {
        release = list[i]
        sub(/^ /, "", release)
        sub(/ .*$/, "", release)
        if (release ~ /:12([.\/]|$)/ || release ~ /bookworm/) from12 = 1
        if (release ~ /:13([.\/]|$)/ || release ~ /trixie/) from13 = 1
      }
      if (from13 && !from12 && !($2 in ok)) print $2
    }'
}

# Sourced by the tests for the functions above; run, it installs.
if [[ ${BASH_SOURCE[0]} != "$0" ]]; then return 0; fi

SUDO=
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: run this as root, or install sudo first" >&2
    exit 1
  fi
  SUDO=sudo
fi

# The package managers' own output goes to this file, one part per step; a step that fails
# prints its part. On a machine that has everything, nothing runs and nothing is printed.
INSTALL_LOG=${QF_INSTALL_LOG:-${TMPDIR:-/tmp}/quenderfall-install-deps.log}
STEP_LOG=$INSTALL_LOG

# One query for all of them: one each takes seconds on a loaded machine before anything is said.
declare -A installed=()
while IFS=$'\t' read -r p status; do
  if [[ $status == 'install ok installed' ]]; then installed[$p]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${DEBIAN12_PACKAGES[@]}" "${DEBIAN13_PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${DEBIAN12_PACKAGES[@]}" "${DEBIAN13_PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

# The Debian 13 source uses the same archive the machine already uses for Debian 12.
add_debian13_source() {
  local list=/etc/apt/sources.list.d/quenderfall-debian13.sources
  local prefs=/etc/apt/preferences.d/quenderfall-debian13
  local uri
  uri=$(debian12_archive_uri)
  uri=${uri%%$'\n'*}
  if [[ -z "$uri" ]]; then
    echo "install-deps: no Debian 12 archive found in the apt sources" >&2
    exit 1
  fi
  local want
  want=$(printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$uri")
  if [[ ! -f $list ]] || [[ "$(cat "$list")" != "$want" ]]; then
    printf '%s\n' "$want" | $SUDO tee "$list" >/dev/null
  fi
  $SUDO tee "$prefs" >/dev/null <<PREFS
Package: *
Pin: release n=trixie
Pin-Priority: -1

Package: ${DEBIAN13_PACKAGES[*]}
Pin: release n=trixie
Pin-Priority: 990
PREFS
}

if ((${#missing[@]})); then
  : >"$INSTALL_LOG"
  add_debian13_source
  run_step --apt 'refreshing the package lists' \
    "refreshing the package lists (${#missing[@]} of the project's packages are missing)" \
    $SUDO apt-get update || exit 1
  # Guard: nothing besides the six open62541 packages may come from Debian 13; it is what
  # keeps Qt at Debian 12's 6.4.
  from=$(wc -l <"$INSTALL_LOG")
  run_step "working out what the ${#missing[@]} missing packages need and where each comes from" \
    $SUDO apt-get install -s --no-install-recommends "${missing[@]}" || exit 1
  plan=$(tail -n +"$((from + 1))" "$INSTALL_LOG")
  refused=$(debian13_refusals <<<"$plan")
  if [[ -n $refused ]]; then
    for p in $refused; do echo "install-deps: refusing, $p would come from Debian 13" >&2; done
    exit 1
  fi
  count=$(grep -c '^Inst ' <<<"$plan" || true)
  run_step --apt downloading "installing $count Debian packages: the ${#missing[@]} missing and what they need" \
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}" || exit 1
fi

# open62541's CMake package insists on its tooling folders, which Debian ships in no
# package; empty folders satisfy the check (we use neither the tools nor the schemas).
if [[ ! -d /usr/share/open62541/schema ]]; then
  $SUDO mkdir -p /usr/share/open62541/schema
fi

# Independent OPC UA client and server used by the interoperability tests, each pinned by
# its package-lock.json to a release whose packages all declare that they run on Debian 12's
# node 18 as on node 20 (package.json holds @peculiar/x509 at 1.14.0: its later releases ask
# for node 20 or 22). They are installed again whenever the lock file changes.
OPCUA_TESTS="$(cd "$(dirname "$0")/.." && pwd)/tests/opcua"
npm_ci_in() { (cd "$1" && npm ci --no-audit --no-fund --no-progress); }
for NODE_DIR in "$OPCUA_TESTS/node_client" "$OPCUA_TESTS/node_server"; do
  [[ -f "$NODE_DIR/package-lock.json" ]] || continue
  stamp="$NODE_DIR/node_modules/.installed-lock.sha256"
  want=$(sha256sum "$NODE_DIR/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
    count=$(grep -c '^    "node_modules/' "$NODE_DIR/package-lock.json" || true)
    [[ -f $INSTALL_LOG ]] || : >"$INSTALL_LOG"
    if run_step "installing $count node packages for the OPC UA tests (tests/opcua/${NODE_DIR##*/})" \
      npm_ci_in "$NODE_DIR"; then
      printf '%s\n' "$want" >"$stamp"
    else
      echo "install-deps: the node packages in ${NODE_DIR#"$OPCUA_TESTS/"} could not be installed" >&2
    fi
  fi
done
exit 0

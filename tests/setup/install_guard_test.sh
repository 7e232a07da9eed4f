#!/usr/bin/env bash
# Table test of the package-origin guard in scripts/install-deps.sh, fed with lines as
# `apt-get install -s` prints them.
set -u
source "$1/scripts/install-deps.sh"

failures=0
check() { # name, expected refusals, plan lines...
  local name=$1 want=$2
  shift 2
  local got
  got=$(printf '%s\n' "$@" | debian13_refusals | tr '\n' ' ' | sed 's/ $//')
  if [[ $got != "$want" ]]; then
    echo "FAIL $name: refused '$got', expected '$want'"
    failures=$((failures + 1))
  else
    echo "PASS $name"
  fi
}

check "Debian 12 only" "" \
  "Inst libsigsegv2 (2.14-1 Debian:12.15/oldstable [amd64])"
check "Debian 12 and 13 at the same version" "" \
  "Inst python3-serial-asyncio (0.6-4 Debian:12.15/oldstable, Debian:13.8/stable [all])"
check "allowed package only in Debian 13" "" \
  "Inst libopen62541-1.4 (1.4.11.1-1 Debian:13.8/stable [amd64])"
check "other package only in Debian 13" "qt6-base-dev" \
  "Inst qt6-base-dev [6.4.2+dfsg-10] (6.8.2+dfsg-9 Debian:13.8/stable [amd64])"
check "security archive with an installed older version" "" \
  "Inst perl-base [5.36.0-7+deb12u2] (5.36.0-7+deb12u4 Debian-Security:12/oldstable-security [amd64]) []"
check "security archive and point release" "" \
  "Inst libconfig-inifiles-perl (3.000003-2+deb12u1 Debian:12.15/oldstable, Debian-Security:12/oldstable-security [all])"
check "suites named by code name" "libfoo1" \
  "Inst libbar1 (1.0 Debian:/bookworm [amd64])" "Inst libfoo1 (2.0 Debian:/trixie [amd64])"
check "configure and remark lines are not installs" "" \
  "Conf qt6-base-dev (6.8.2+dfsg-9 Debian:13.8/stable [amd64])" "NOTE: This is only a simulation!"
check "a mixed plan names only the foreign package" "libqt6core6" \
  "Inst libmbedtls21 (3.6.6-0.1~deb13u1 Debian:13.8/stable [amd64])" \
  "Inst libqt6core6 (6.8.2+dfsg-9 Debian:13.8/stable [amd64])" \
  "Inst fonts-font-awesome (5.0.10+really4.7.0~dfsg-4.1 Debian:12.15/oldstable, Debian:13.8/stable [all])"
check "a package from another archive is not ours to judge" "" \
  "Inst nodejs (20.20.2-1nodesource1 . nodistro:nodistro [amd64])"

# The Debian 12 archive is read from the machine's own apt sources, in either format.
check_uri() { # name, expected first address, then file=content pairs
  local name=$1 want=$2
  shift 2
  local etc
  etc=$(mktemp -d)
  mkdir -p "$etc/sources.list.d"
  local pair
  for pair in "$@"; do printf '%b\n' "${pair#*=}" >"$etc/${pair%%=*}"; done
  local got
  got=$(APT_ETC=$etc debian12_archive_uri)
  got=${got%%$'\n'*}
  rm -rf "$etc"
  if [[ $got != "$want" ]]; then
    echo "FAIL $name: '$got', expected '$want'"
    failures=$((failures + 1))
  else
    echo "PASS $name"
  fi
}

check_uri "one-line list as a minimal install writes it" "http://archive.test/debian" \
  "sources.list=deb http://archive.test/debian bookworm main"
check_uri "one-line list with options, security first" "http://archive.test/debian" \
  "sources.list=deb [signed-by=/k.gpg arch=amd64] http://security.test/debian-security bookworm-security main\ndeb [arch=amd64] http://archive.test/debian bookworm main"
check_uri "deb822 stanzas" "http://archive.test/debian" \
  "sources.list.d/debian.sources=Types: deb\nURIs: http://security.test/debian-security\nSuites: bookworm-security\n\nTypes: deb\nURIs: http://archive.test/debian\nSuites: bookworm bookworm-updates\nComponents: main"
check_uri "only the Debian 13 source of our own" "" \
  "sources.list.d/quenderfall-debian13.sources=Types: deb\nURIs: http://archive.test/debian\nSuites: trixie"

((failures == 0))

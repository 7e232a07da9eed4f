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

# The install's progress, from apt's status lines: a line per stage and per tenth passed,
# the package managers' other lines only in the log.
check_progress() { # name, expected terminal lines (joined by |), expected log lines, input lines...
  local name=$1 want=$2 want_log=$3
  shift 3
  local log got got_log
  log=$(mktemp)
  got=$(printf '%s\n' "$@" | QF_PROGRESS_SECONDS=3600 apt_progress "$log" | sed 's/^install-deps: //' | paste -sd'|')
  got_log=$(paste -sd'|' "$log")
  rm -f "$log"
  if [[ $got != "$want" || $got_log != "$want_log" ]]; then
    echo "FAIL $name: printed '$got', logged '$got_log'; expected '$want', '$want_log'"
    failures=$((failures + 1))
  else
    echo "PASS $name"
  fi
}

check_progress "a line per tenth, not per package" \
  "installing, 0% (Running dpkg)|installing, 10% (Unpacking b (amd64))|installing, 35% (Configuring d)|installing, 100% (Installed d)" "" \
  "pmstatus:dpkg-exec:0.0000:Running dpkg" "pmstatus:a:9.9900:Unpacking a (amd64)" \
  "pmstatus:b:10.0000:Unpacking b (amd64)" "pmstatus:c:19.5000:Preparing c" \
  "pmstatus:d:35.1000:Configuring d" "pmstatus:d:100.0000:Installed d"
check_progress "the download, then the install, each from its start" \
  "downloading, 0% (Retrieving file 1 of 3)|downloading, 100% (Retrieving file 3 of 3)|installing, 0% (Running dpkg)" "" \
  "dlstatus:1:0.0000:Retrieving file 1 of 3" "dlstatus:3:100.0000:Retrieving file 3 of 3" \
  "pmstatus:dpkg-exec:0.0000:Running dpkg"
check_progress "a text holding colons is kept whole" \
  "installing, 50% (Configuring a: 1:2.3)" "" "pmstatus:a:50.0:Configuring a: 1:2.3"
check_progress "the package managers' own lines go to the log" \
  "installing, 20% (Unpacking a)" "Reading package lists...|Setting up a (1.0) ...|pmstatus:bad" \
  "Reading package lists..." "pmstatus:a:20.0:Unpacking a" "Setting up a (1.0) ..." "pmstatus:bad"

# A stage slower than the interval still says where it is, once per interval.
check_silence() {
  local dir out i
  dir=$(mktemp -d)
  mkfifo "$dir/go"
  out=$dir/out
  {
    echo "pmstatus:a:42.0:Configuring a"
    read -r _ <"$dir/go" # held until the line for the silence was seen
    echo "pmstatus:b:45.0:Configuring b"
  } | QF_PROGRESS_SECONDS=1 apt_progress "$dir/log" >"$out" &
  for ((i = 0; i < 600; i++)); do
    grep -q 'still' "$out" && break
    sleep 0.1
  done
  echo go >"$dir/go"
  wait
  local got
  got=$(sed -n 1,2p "$out" | paste -sd'|')
  rm -rf "$dir"
  if [[ $got != "install-deps: installing, 42% (Configuring a)|install-deps: still installing, 42% (Configuring a)" ]]; then
    echo "FAIL a silent stage: '$got'"
    failures=$((failures + 1))
  else
    echo "PASS a silent stage"
  fi
}
check_silence

# The install step reports the package manager's failure, and its progress as it went.
check_step_failure() {
  local dir rc=0 printed
  dir=$(mktemp -d)
  INSTALL_LOG=$dir/log
  : >"$INSTALL_LOG"
  fake_apt() { printf 'pmstatus:a:10.0:Unpacking a\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n'; return 100; }
  printed=$(run_step --apt-progress "installing 1 Debian package" fake_apt 2>&1) || rc=$?
  if ((rc == 0)) || [[ $printed != *"installing, 10% (Unpacking a)"* || $printed != *"failed: installing 1 Debian package"* \
    || $printed != *"E: Sub-process"* ]]; then
    echo "FAIL a failed install: status $rc, printed '$printed'"
    failures=$((failures + 1))
  else
    echo "PASS a failed install"
  fi
  rm -rf "$dir"
}
check_step_failure

((failures == 0))

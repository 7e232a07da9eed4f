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

# The install's progress, from apt's status lines: a line per stage and per tenth passed, the
# package managers' other lines only in the log (or, with the log "-", printed as they come);
# a step that ends well ends at 100 %.
check_progress() { # name, name of the download stage, expected lines (joined by |), expected log lines or -, input lines...
  local name=$1 download=$2 want=$3 want_log=$4
  shift 4
  local log=- got got_log=-
  [[ $want_log == - ]] || log=$(mktemp)
  got=$(printf '%s\n' "$@" | QF_PROGRESS_SECONDS=3600 step_progress "$log" "" "$download" |
    sed 's/^install-deps: //' | paste -sd'|') || : # a failed step's status: not what is checked here
  [[ $log == - ]] || { got_log=$(paste -sd'|' "$log"); rm -f "$log"; }
  if [[ $got != "$want" || $got_log != "$want_log" ]]; then
    echo "FAIL $name: printed '$got', logged '$got_log'; expected '$want', '$want_log'"
    failures=$((failures + 1))
  else
    echo "PASS $name"
  fi
}

done_ok=${STEP_STATUS_MARK}0
check_progress "a line per tenth, not per package" "" \
  "installing, 0% (Running dpkg)|installing, 10% (Unpacking b (amd64))|installing, 35% (Configuring d)|installing, 100% (Installed d)" "" \
  "pmstatus:dpkg-exec:0.0000:Running dpkg" "pmstatus:a:9.9900:Unpacking a (amd64)" \
  "pmstatus:b:10.0000:Unpacking b (amd64)" "pmstatus:c:19.5000:Preparing c" \
  "pmstatus:d:35.1000:Configuring d" "pmstatus:d:100.0000:Installed d" "$done_ok"
check_progress "the download, then the install, each from its start" "" \
  "downloading, 0% (Retrieving file 1 of 3)|downloading, 100% (Retrieving file 3 of 3)|installing, 0% (Running dpkg)" "" \
  "dlstatus:1:0.0000:Retrieving file 1 of 3" "dlstatus:3:100.0000:Retrieving file 3 of 3" \
  "pmstatus:dpkg-exec:0.0000:Running dpkg"
check_progress "an install that ends well ends at 100 %, once" "" \
  "installing, 0% (Running dpkg)|installing, 91% (Running dpkg)|installing, 100% (done)" "" \
  "pmstatus:dpkg-exec:0.0000:Running dpkg" "pmstatus:dpkg-exec:91.6667:Running dpkg" "$done_ok"
check_progress "a failed one stops where it was" "" \
  "installing, 91% (Running dpkg)" "" "pmstatus:dpkg-exec:91.6667:Running dpkg" "${STEP_STATUS_MARK}100"
check_progress "the package lists' refresh is named as such" "refreshing the package lists" \
  "refreshing the package lists, 0% (Retrieving file 1 of 4)|refreshing the package lists, 58% (Retrieving file 12 of 12)|refreshing the package lists, 100% (done)" \
  "Get:1 http://archive.test/debian bookworm InRelease [151 kB]" \
  "dlstatus:1:0.0000:Retrieving file 1 of 4" "Get:1 http://archive.test/debian bookworm InRelease [151 kB]" \
  "dlstatus:12:58.1079:Retrieving file 12 of 12" "$done_ok"
check_progress "a text holding colons is kept whole" "" \
  "installing, 50% (Configuring a: 1:2.3)" "" "pmstatus:a:50.0:Configuring a: 1:2.3"
check_progress "the package managers' own lines go to the log" "" \
  "installing, 20% (Unpacking a)" "Reading package lists...|Setting up a (1.0) ...|pmstatus:bad" \
  "Reading package lists..." "pmstatus:a:20.0:Unpacking a" "Setting up a (1.0) ..." "pmstatus:bad"
check_progress "a build's lines are printed as they come" "" \
  "[1/2] Building CXX object a.o|[2/2] Linking CXX executable a" - \
  "[1/2] Building CXX object a.o" "[2/2] Linking CXX executable a" "$done_ok"

# A step quiet for longer than the interval says, once per interval, that it is still at
# work and where, whether or not it reports progress of its own.
held() { # prints its arguments as lines, the last one once the gate opens
  while (($# > 1)); do
    printf '%s\n' "$1"
    shift
  done
  read -r _ <"$GATE"
  printf '%s\n' "$1"
}
slow_apt_stage() {
  held "pmstatus:a:42.0:Configuring a" "pmstatus:b:45.0:Configuring b" | step_progress "$STEP_LOG" "" ""
}
slow_node_packages() { run_step "installing 3 node packages" held "added 3 packages"; }
check_silence() { # name, expected first two lines (a pattern, joined by |), command
  local name=$1 want=$2 dir i got
  dir=$(mktemp -d)
  GATE=$dir/go
  mkfifo "$GATE"
  STEP_LOG=$dir/log
  : >"$STEP_LOG"
  QF_PROGRESS_SECONDS=1 "$3" >"$dir/out" 2>&1 &
  for ((i = 0; i < 600; i++)); do
    grep -q 'still' "$dir/out" && break
    sleep 0.1
  done
  echo go >"$GATE"
  wait
  got=$(sed -n 1,2p "$dir/out" | paste -sd'|')
  rm -rf "$dir"
  # shellcheck disable=SC2053 # the expectation is a pattern
  if [[ $got != $want ]]; then
    echo "FAIL $name: '$got'"
    failures=$((failures + 1))
  else
    echo "PASS $name"
  fi
}
check_silence "a slow apt stage" \
  "install-deps: installing, 42% (Configuring a)|install-deps: still installing, 42% (Configuring a)" slow_apt_stage
check_silence "a step without progress of its own" \
  "install-deps: installing 3 node packages|install-deps: still installing 3 node packages, [0-9]* s so far" \
  slow_node_packages

# The install step reports the package manager's failure, and its progress as it went.
check_step_failure() {
  local dir rc=0 printed
  dir=$(mktemp -d)
  STEP_LOG=$dir/log
  : >"$STEP_LOG"
  fake_apt() { printf 'pmstatus:a:10.0:Unpacking a\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n'; return 100; }
  printed=$(run_step --apt downloading "installing 1 Debian package" fake_apt 2>&1) || rc=$?
  if ((rc == 0)) || [[ $printed != *"installing, 10% (Unpacking a)"* || $printed != *"failed: installing 1 Debian package"* \
    || $printed != *"E: Sub-process"* || $printed == *"100%"* ]]; then
    echo "FAIL a failed install: status $rc, printed '$printed'"
    failures=$((failures + 1))
  else
    echo "PASS a failed install"
  fi
  rm -rf "$dir"
}
check_step_failure

((failures == 0))

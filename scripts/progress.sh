# shellcheck shell=bash
# Sourced by the set-up scripts: each long step says what it does before it starts, how far
# it is while it runs, and at least once a minute while nothing else was printed, so that a
# first run on a busy machine never looks like a hang: every 50 seconds (QF_PROGRESS_SECONDS),
# since the shell counts whole seconds and a reader's clock may too.
# Every line printed starts with $PROGRESS_TAG, the script's name.

say() { printf '%s: %s\n' "${PROGRESS_TAG:-setup}" "$*"; }

# The last line of a watched command's output: its exit status (see watched).
STEP_STATUS_MARK='quenderfall-step-status:'

# Reads a step's output and prints its progress. apt-get's status lines (APT::Status-Fd)
# give a line when a stage (downloading, installing) begins and each time it passes another
# tenth; a step that ends well ends its last stage at 100 %. Every other line goes to the
# log file given, or with "-" is printed as it is. After a silence of the interval it prints
# where the stage is, or without a stage that the step is still at work and for how long.
# Returns the exit status the output ends with (see watched), or 0 without one.
step_progress() { # log file or -, what the step does, [name of apt's download stage]
  local log=$1 label=$2 download=${3:-downloading} every=${QF_PROGRESS_SECONDS:-50}
  local stage='' tenth=-1 pct=0 what='' start=$SECONDS last=$SECONDS status=''
  local line kind rest left whole got now_stage
  while :; do
    left=$((last + every - SECONDS))
    if ((left <= 0)); then
      if [[ -n $stage ]]; then
        say "still $stage, $pct% ($what)"
      else
        say "still $label, $((SECONDS - start)) s so far"
      fi
      last=$SECONDS
      continue
    fi
    got=0
    IFS= read -r -t "$left" line || got=$?
    ((got <= 128)) || continue # time is up: said above
    ((got == 0)) || break      # the end of the output
    if [[ $line == "$STEP_STATUS_MARK"* ]]; then
      status=${line#"$STEP_STATUS_MARK"}
      continue
    fi
    kind=${line%%:*}
    case $kind in
      dlstatus | pmstatus) ;;
      *)
        if [[ $log == - ]]; then
          printf '%s\n' "$line"
          last=$SECONDS
        else
          printf '%s\n' "$line" >>"$log"
        fi
        continue
        ;;
    esac
    rest=${line#*:} # item:percent:text
    rest=${rest#*:}
    whole=${rest%%:*}
    whole=${whole%%.*}
    if [[ ! $whole =~ ^[0-9]+$ ]]; then
      [[ $log == - ]] || printf '%s\n' "$line" >>"$log"
      continue
    fi
    what=${rest#*:}
    pct=$whole
    now_stage=$download
    [[ $kind == pmstatus ]] && now_stage=installing
    if [[ $now_stage != "$stage" ]]; then
      stage=$now_stage
      tenth=-1
    fi
    if ((pct / 10 > tenth)); then
      tenth=$((pct / 10))
      say "$stage, $pct% ($what)"
      last=$SECONDS
    fi
  done
  # apt's own figures stop short of 100 % (its last steps are not counted in them)
  if [[ $status == 0 && -n $stage ]] && ((tenth < 10)); then say "$stage, 100% (done)"; fi
  return "${status:-0}"
}

# Runs a command with its output (both streams) read by step_progress; returns the
# command's exit status.
watched() { # log file or -, what the command does, name of apt's download stage or '', command...
  local log=$1 label=$2 download=$3
  shift 3
  { "$@" 2>&1 && echo "${STEP_STATUS_MARK}0" || echo "$STEP_STATUS_MARK$?"; } |
    step_progress "$log" "$label" "$download"
}

# Says what the step does in one line, then runs it with its output in $STEP_LOG. A
# failure prints the step's output (its last 100 lines; the whole is in the log) and
# returns 1. With --apt the command is an apt-get whose progress is printed as it goes,
# its download stage named as given; its status lines come on its standard output, since
# sudo closes every other descriptor.
run_step() { # [--apt download stage] what, command...
  local download='' label
  if [[ $1 == --apt ]]; then
    download=$2
    shift 2
  fi
  local what=$1
  shift
  label=$what
  if [[ -n $download ]]; then
    set -- "$@" -o APT::Status-Fd=1
    label='waiting for the package manager'
  fi
  say "$what"
  printf '==== %s\n' "$what" >>"$STEP_LOG"
  local from
  from=$(wc -l <"$STEP_LOG")
  watched "$STEP_LOG" "$label" "$download" "$@" && return 0
  say "failed: $what. Its output (all of it in $STEP_LOG):" >&2
  tail -n +"$((from + 1))" "$STEP_LOG" | tail -n 100 >&2
  return 1
}

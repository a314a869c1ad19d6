# Sourced by the test scripts (bash) that start servers in the background.
#
# stop_job PID: stops one of this shell's background jobs and waits for it.
# A job that has already ended is only waited for, never signalled: once the
# shell has reaped it, its process id is free, and on a busy machine it may
# by now be another test's process.
stop_job() {
  [ -n "$1" ] || return 0
  if job_running "$1"; then kill "$1" 2>/dev/null || true; fi
  wait "$1" 2>/dev/null || true
  return 0
}

# job_running PID: whether PID is one of this shell's background jobs and
# still running (`kill -0` cannot tell once the process id is reused).
job_running() {
  local running
  running="$(jobs -rp)"
  case $'\n'"$running"$'\n' in
    *$'\n'"$1"$'\n'*) return 0 ;;
  esac
  return 1
}

# stop_jobs: stops every background job of this shell still running, the
# newest first, and waits for each.
stop_jobs() {
  local running i
  # shellcheck disable=SC2207 # process ids: no spaces, no globs
  running=($(jobs -rp))
  for ((i = ${#running[@]} - 1; i >= 0; i--)); do stop_job "${running[i]}"; done
  return 0
}

# Sourced by bash scripts: run_in_session COMMAND [ARG...] runs the command
# in a session (and process group) of its own and returns its status.
#
# A Ctrl-C reaches only the terminal's foreground process group, and a
# SIGTERM only the process it is sent to; HUP, INT or TERM of the calling
# shell is passed on to the whole of the command's process group instead,
# and once the command has ended the shell ends by that same signal, so
# that its caller sees a stopped run (status 129, 130 or 143 in a shell)
# whatever the command's status: `cmake --workflow` exits with 0 after
# SIGINT.
run_in_session() {
  local pid status=0 signal=
  # A background command of a shell without job control leads no group, so
  # setsid starts the session at once, with the pid that $! gives. Such a
  # command would ignore SIGINT and SIGQUIT, and so would all it starts:
  # env gives them back their default actions. Standard input stays the
  # caller's.
  setsid env --default-signal=INT,QUIT "$@" <&0 &
  pid=$!
  trap 'signal=HUP; kill -s HUP -- "-$pid" 2>/dev/null' HUP
  trap 'signal=INT; kill -s INT -- "-$pid" 2>/dev/null' INT
  trap 'signal=TERM; kill -s TERM -- "-$pid" 2>/dev/null' TERM
  # A handled signal ends a wait early, with the command still running.
  wait "$pid" || status=$?
  while kill -0 "$pid" 2>/dev/null; do
    status=0
    wait "$pid" || status=$?
  done
  trap - HUP INT TERM
  if [[ -n $signal ]]; then
    kill -s "$signal" "$$"
    exit $((128 + $(kill -l "$signal")))
  fi
  return "$status"
}

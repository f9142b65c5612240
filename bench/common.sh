# Helpers the bench scripts share (sourced): reading a loadgen line, waiting for a port,
# stopping what a script started.

# The value of key in a loadgen line: field "<line>" <key>.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# Waits up to 10 s for something to answer on 127.0.0.1:<port>.
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): nothing answers on port $1" >&2
  return 1
}

# Stops a process this script started (nothing when the pid is empty) with the signal
# (default TERM) and waits for it to end: stop_started <pid> [signal].
stop_started() {
  [ -n "$1" ] || return 0
  kill "-${2:-TERM}" "$1" 2>/dev/null && { wait "$1" 2>/dev/null || true; }
  return 0
}

# A JACK server of a test's own, sourced by the JACK tests: the dummy backend, its own server name,
# its files in the test's work folder, stopped by its pid. Set work before sourcing.
#   start_server RATE PERIOD   starts it (jackd_pid), or fails the test
#   stop_server                stops it
export JACK_DEFAULT_SERVER="skq-test-$$" JACK_NO_START_SERVER=1
export JACK_PROMISCUOUS_SERVER="" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$work/run" && chmod 700 "$work/run"
jackd_pid=""
# Real-time scheduling for the server's thread and its clients' process callbacks where the host
# allows it, as JACK is run for audio: a busy host then delays the dummy backend's cycles less.
if chrt -f 10 true 2>/dev/null; then
  jack_scheduling=(--realtime -P 20)
else
  jack_scheduling=(--no-realtime)
fi

start_server() {
  jackd "${jack_scheduling[@]}" -n "$JACK_DEFAULT_SERVER" -d dummy -r "$1" -p "$2" >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  for _ in $(seq 100); do
    jack_lsp >/dev/null 2>&1 && return 0
    kill -0 "$jackd_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/jackd.log"
  echo "FAIL: jackd did not start"
  exit 1
}
stop_server() {
  kill "$jackd_pid"
  wait "$jackd_pid" 2>/dev/null
  jackd_pid=""
}

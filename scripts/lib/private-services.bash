# Sourced by scripts/run and scripts/with-test-services (so by scripts/demo too): a private X
# display and a private session bus, and their stop. Each service runs in a session of its
# own, so the terminal's Ctrl+C (SIGINT to its foreground process group) cannot stop it
# under a client that is still ending; whoever started it stops it, by its process id, once
# the client has ended. Defines functions and one setting; sets no shell option of the
# caller.

# Seconds a service (or run's client) has to end after SIGTERM before it is killed.
private_stop_grace_seconds=20

# private_wait_for PID TRIES SECONDS COMMAND...: runs COMMAND until it succeeds, at most
# TRIES times, SECONDS apart; gives up at once when the process PID has exited.
private_wait_for() {
  local pid=$1 tries=$2 pause=$3 _
  shift 3
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep "$pause"
  done
  return 1
}

# private_display_start DIR SCREEN LOG [--auth]: starts Xvfb on a display number it picks
# itself (other displays may be in use on the machine) with a screen of SCREEN (WxHxD), its
# output to LOG, and waits until it accepts clients. Exports DISPLAY and sets
# private_display_pid. With --auth only holders of a fresh cookie (DIR/Xauthority, exported
# as XAUTHORITY) may connect; DIR must be private to the caller. Returns 1 when Xvfb did not
# come up.
private_display_start() {
  local dir=$1 screen=$2 log=$3 auth=()
  if [ "${4:-}" = --auth ]; then
    # One entry for every display (family "wild", no number): the server reads only the
    # cookie, and Xlib and xcb take the entry for whichever display number Xvfb picks.
    (umask 077 && { printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020' &&
                    head -c 16 /dev/urandom; } >"$dir/Xauthority") || return 1
    auth=(-auth "$dir/Xauthority")
    export XAUTHORITY=$dir/Xauthority
  fi
  setsid Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset "${auth[@]}" \
    3>"$dir/display" >"$log" 2>&1 &
  private_display_pid=$!
  # The display number is written once the server accepts clients.
  private_wait_for "$private_display_pid" 200 0.05 test -s "$dir/display" || return 1
  export DISPLAY=":$(head -n1 "$dir/display")"
}

# private_bus_start DIR LOG: starts a session bus listening on DIR/bus, its output to LOG,
# and waits until it accepts clients. Exports DBUS_SESSION_BUS_ADDRESS and sets
# private_bus_pid. Returns 1 when the bus did not come up.
private_bus_start() {
  local dir=$1 log=$2
  setsid dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile \
    --print-address=3 3>"$dir/bus-address" >"$log" 2>&1 &
  private_bus_pid=$!
  # The address is printed once the bus listens.
  private_wait_for "$private_bus_pid" 200 0.05 test -s "$dir/bus-address" || return 1
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
}

# private_stop NAME PID: ends the process PID (a child of this shell) with SIGTERM and
# waits for it. When it is still there private_stop_grace_seconds later, or once
# private_stop_now is set (by a second Ctrl+C, say), it is killed, and standard error says
# so, naming it NAME. Returns the process's exit status.
private_stop() {
  local name=$1 pid=$2 tenths=0 status=0
  if kill -TERM "$pid" 2>/dev/null; then
    while kill -0 "$pid" 2>/dev/null; do
      if [ -n "${private_stop_now:-}" ]; then
        echo "$name: asked again to stop: killing it (SIGKILL)" >&2
      elif [ "$tenths" -ge $((private_stop_grace_seconds * 10)) ]; then
        echo "$name did not end within $private_stop_grace_seconds s of SIGTERM: killing it (SIGKILL)" >&2
      else
        sleep 0.1
        tenths=$((tenths + 1))
        continue
      fi
      kill -KILL "$pid" 2>/dev/null || true
      break
    done
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

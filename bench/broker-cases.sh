# The call and walk cases of bench/run once more on dbus-broker (sourced by
# bench/run, which provides $service, $work, the commands of the cases and
# the helpers check, wait_for_line, time_case, median_ms and ratio).  The
# broker runs as the test suite runs it (tests/support/test-broker.cpp): in
# a private mount namespace, by socket activation, which needs root.  Each
# command runs through env, which sets the bus address, on dbus-daemon and
# on dbus-broker in the same rounds, so that the two buses alternate.
#
# broker_measure starts the broker and a second benchmark service on it,
# times the cases and stops both; broker_table writes the table.

broker_program=$build/programs/busquill-test-broker
broker_pid=
broker_service_pid=
broker_missing=

broker_stop () {
  if [ -n "$broker_service_pid" ]; then
    kill "$broker_service_pid" 2>/dev/null || true
    wait "$broker_service_pid" 2>/dev/null || true
  fi
  # The stand-in ends the launcher and the broker and collects them.
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  broker_service_pid=
  broker_pid=
}

broker_measure () {
  if [ "$(id -u)" != 0 ]; then
    broker_missing="bench/run did not run as root, which the broker's private mount namespace needs"
    return
  fi
  local program
  for program in unshare systemd-socket-activate dbus-broker-launch; do
    command -v "$program" >/dev/null || { broker_missing="$program is missing (run scripts/setup-debian)"; return; }
  done

  say "starting dbus-broker and a benchmark service on it"
  sed "s|@LISTEN_DIR@|$work|" "$bench/bench-bus.conf.in" >"$work/broker.conf"
  unshare --mount --propagation private "$broker_program" "$work/broker-socket" "$work/broker.conf" \
    "$work/broker.log" >"$work/broker.out" &
  broker_pid=$!
  wait_for_line "$work/broker.out" '^LAUNCHER' ||
    { echo "bench/run: dbus-broker did not start:" >&2; cat "$work/broker.log" >&2; exit 1; }
  broker_address=unix:path=$work/broker-socket
  "$service" --bus "$broker_address" --names 200 >"$work/broker-service.out" &
  broker_service_pid=$!
  wait_for_line "$work/broker-service.out" '^READY' ||
    { echo "bench/run: the benchmark service did not start on dbus-broker" >&2; exit 1; }
  broker_load=$(cut -d' ' -f1 /proc/loadavg)
  broker_version=$(dbus-broker --version | head -n 1)

  local d="env DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" b="env DBUS_SESSION_BUS_ADDRESS=$broker_address"
  check "busquill call on dbus-broker" "('hello frobbed 42 times',)" "$b $q_call"
  check "busctl call on dbus-broker" 's "hello frobbed 42 times"' "$b $c_call"
  [ "$(eval "$b $w_introspect" | grep -c '^ *interface ')" = 1000 ] ||
    { echo "bench/run: the outline from / on dbus-broker lacks objects" >&2; exit 1; }
  check "busquill complete (paths) on dbus-broker" "^/org/busquill/Bench/g8/o109 \$" "$b $q_paths"

  time_case broker-call "busquill on dbus-daemon" "$d $q_call" "busquill on dbus-broker" "$b $q_call" \
    "reference on dbus-daemon" "$d $r_call" "reference on dbus-broker" "$b $r_call" \
    "dbus-send on dbus-daemon" "$d $s_call" "dbus-send on dbus-broker" "$b $s_call" \
    "busctl on dbus-daemon" "$d $c_call" "busctl on dbus-broker" "$b $c_call"
  time_case broker-walk-introspect "busquill on dbus-daemon" "$d $w_introspect" "busquill on dbus-broker" "$b $w_introspect" \
    "sequential reference on dbus-daemon" "$d $w_introspect_ref" "sequential reference on dbus-broker" "$b $w_introspect_ref" \
    "busctl tree on dbus-daemon" "$d $w_tree" "busctl tree on dbus-broker" "$b $w_tree"
  time_case broker-walk-paths "busquill on dbus-daemon" "$d $w_paths" "busquill on dbus-broker" "$b $w_paths" \
    "sequential reference on dbus-daemon" "$d $w_paths_ref" "sequential reference on dbus-broker" "$b $w_paths_ref" \
    "busctl tree on dbus-daemon" "$d $w_tree" "busctl tree on dbus-broker" "$b $w_tree"
  broker_stop
}

broker_table () {
  echo "## call and the walks on dbus-broker"
  echo
  if [ -n "$broker_missing" ]; then
    echo "Not measured in this run: $broker_missing."
    echo
    return
  fi
  echo "Measured on $(date -u '+%Y-%m-%d %H:%M UTC') (load average $broker_load at the start): the call"
  echo "case and the two walk cases above, on $broker_version beside dbus-daemon, each with a benchmark"
  echo "service of its own. The broker runs as the test suite runs it, by socket activation in a private"
  echo "mount namespace (tests/support/test-broker.cpp). Every command runs through \`env\`, which sets the"
  echo "bus address, so the times here include one more program start than above; the two buses"
  echo "alternate in the same rounds. A figure, not a target."
  echo
  echo "| case | command | dbus-daemon (ms) | dbus-broker (ms) | broker ÷ daemon |"
  echo "|---|---|---:|---:|---:|"
  local name title command daemon broker
  for name in call walk-introspect walk-paths; do
    case $name in
      call) title="call" ;;
      walk-introspect) title="introspect --recurse from /" ;;
      walk-paths) title="complete: object paths from /" ;;
    esac
    for command in busquill reference "sequential reference" dbus-send busctl "busctl tree"; do
      grep -q "^$command on dbus-daemon	" "$work/broker-$name.times" || continue
      daemon=$(median_ms "broker-$name" "$command on dbus-daemon")
      broker=$(median_ms "broker-$name" "$command on dbus-broker")
      echo "| $title | $command | $daemon | $broker | $(ratio "$broker" "$daemon") |"
    done
  done
  echo
}

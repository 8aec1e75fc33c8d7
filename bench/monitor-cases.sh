# The monitor cases of bench/run (sourced by it; it provides $busquill,
# $monitor_driver, $build, $work, $DBUS_SESSION_BUS_ADDRESS and the helpers
# say, field, median_of, max_of, mib, ratio and verdict).
#
# Every program reads one private bus while bench/bench-monitor.cpp floods
# it, and prints to a file; the driver counts the lines (or capture
# records) that show a message of the flood.  Two floods: signals, and
# method calls with their replies (at most 128 waiting).  Each both live
# (the flood while the program reads: the bus is the limit) and drained
# (the flood queued at the bus while the program is stopped, then read:
# the reader is the limit).  The programs of a case run in turn, round
# after round, every other round in the reverse order, so that a change of
# load on the shared machine touches them alike; medians of the rounds.
#
# monitor_measure runs the cases; monitor_table writes the section of
# RESULTS.md; monitor_write_section (bench/run --only monitor) puts it in
# place of the one there.

monitor_begin_marker="<!-- The monitor cases: bench/run --only monitor writes from here ... -->"
monitor_end_marker="<!-- ... to here (monitor). -->"
monitor_signals=100000
monitor_calls=50000
monitor_rounds=${monitor_rounds:-7}
burst_dest=org.busquill.Bench.Burst
drain=$build/programs/bench-drain

# monitor_run FILE KIND MODE -- DRIVER-ARGS... -- COMMAND...: one flood,
# its line of figures appended to $work/monitor/FILE.
monitor_run () {
  local file=$1 kind=$2 mode=$3 count=$monitor_signals args=()
  shift 4
  [ "$kind" = calls ] && { count=$monitor_calls; args+=(--calls); }
  [ "$mode" = drained ] && args+=(--drained)
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  "$monitor_driver" --count $count "${args[@]}" --output "$work/monitor-out" -- "$@" >>"$work/monitor/$file"
}

# The programs of each flood, in the order of the odd rounds; the even
# rounds run them the other way round, so that no program always follows
# the same one.  Labels are file names too.
monitor_programs () { # KIND
  if [ "$1" = calls ]; then
    echo all stats dbus-monitor busctl drain
  else
    echo all dest pcap dm-pcap dbus-monitor busctl drain
  fi
}

# monitor_program KIND MODE LABEL: one flood read by one program: how the
# driver counts its lines, then the command.
monitor_program () {
  local kind=$1 mode=$2 label=$3 tick=(--marker ".Tick (") probe=(--probe ".Probe (")
  local dm=(--marker "member=Tick") bc=(--marker "Member=Tick") file=$1.$2.$3
  if [ "$kind" = calls ]; then
    tick=(--marker ".Frob (" --marker " return ")
    dm=(--marker "member=Frob" --marker "method return")
    bc=(--marker "Member=Frob" --marker "Type=method_return")
  fi
  case $label in
    all) monitor_run "$file" "$kind" "$mode" -- "${tick[@]}" "${probe[@]}" -- "$busquill" monitor --session --all ;;
    stats) monitor_run "$file" "$kind" "$mode" -- "${tick[@]}" "${probe[@]}" -- "$busquill" monitor --session --all --stats ;;
    dest) monitor_run "$file" "$kind" "$mode" -- "${tick[@]}" "${probe[@]}" -- "$busquill" monitor --session --dest $burst_dest ;;
    pcap) monitor_run "$file" "$kind" "$mode" -- --pcap --marker Tick --probe Probe -- "$busquill" monitor --session --all --pcap - ;;
    dm-pcap) monitor_run "$file" "$kind" "$mode" -- --pcap --marker Tick --probe Probe -- dbus-monitor --session --pcap ;;
    dbus-monitor) monitor_run "$file" "$kind" "$mode" -- "${dm[@]}" --probe "member=Probe" -- dbus-monitor --session ;;
    busctl) monitor_run "$file" "$kind" "$mode" -- "${bc[@]}" --probe "Member=Probe" -- busctl --user monitor ;;
    drain) monitor_run "$file" "$kind" "$mode" -- --counter framed= --probe ready -- "$drain" ;;
  esac
}

monitor_round () { # KIND MODE ROUND
  local labels label
  read -r -a labels <<<"$(monitor_programs "$1")"
  if [ $(($3 % 2)) = 0 ]; then
    read -r -a labels <<<"$(printf '%s\n' "${labels[@]}" | tac | tr '\n' ' ')"
  fi
  for label in "${labels[@]}"; do
    monitor_program "$1" "$2" "$label"
  done
}

monitor_measure () {
  monitor_measured_at=$(date -u '+%Y-%m-%d %H:%M UTC')
  monitor_load=$(cut -d ' ' -f 1 /proc/loadavg)
  rm -rf "$work/monitor"
  mkdir -p "$work/monitor"
  local round kind mode
  for round in $(seq "$monitor_rounds"); do
    for kind in signals calls; do
      for mode in live drained; do
        say "timing: monitor, $kind $mode, round $round of $monitor_rounds"
        monitor_round $kind $mode "$round"
      done
    done
  done
  rm -f "$work/monitor-out"
  . "$bench/monitor-stall.sh"
  monitor_stall_measure
}

# monitor_rate KIND MODE LABEL: the median rate of a program's floods.
monitor_rate () { field "$work/monitor/$1.$2.$3" rate | median_of; }
# monitor_ratios KIND MODE A B: A's rate over B's in each round, one a
# line: how much one round's ratio can vary on this machine.
monitor_ratios () {
  paste -d ' ' <(field "$work/monitor/$1.$2.$3" rate) <(field "$work/monitor/$1.$2.$4" rate) |
    awk '{ printf "%.2f\n", ($2 > 0 ? $1 / $2 : 0) }'
}
# monitor_ratio KIND MODE A B: A's median rate over B's, as a number.  The
# order of the programs alternates from round to round, so a change of
# load touches both medians alike.
monitor_ratio () { awk -v a="$(monitor_rate "$1" "$2" "$3")" -v b="$(monitor_rate "$1" "$2" "$4")" 'BEGIN { printf "%.2f", a / b }'; }
# monitor_spread KIND MODE A B: the least and the greatest of them.
monitor_spread () { monitor_ratios "$@" | sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%s–%s", low, high }'; }
# monitor_at_least VALUE FLOOR: met when VALUE ≥ FLOOR.
monitor_at_least () { if awk -v v="$1" -v floor="$2" 'BEGIN { exit !(v >= floor) }'; then echo met; else echo "**missed**"; fi; }
monitor_target () { # TEXT KIND MODE A B FLOOR
  local r
  r=$(monitor_ratio "$2" "$3" "$4" "$5")
  echo "- $1: ${r}× (one round: $(monitor_spread "$2" "$3" "$4" "$5")×), $(monitor_at_least "$r" "$6")"
}

monitor_flood_table () { # KIND TITLE LABELS...
  local kind=$1 title=$2 label mode f
  shift 2
  echo
  echo "## monitor: $title"
  echo
  echo "| program | live: messages/s | ÷ dbus-monitor | drained: messages/s | ÷ dbus-monitor | ÷ bench-drain | lost (worst) | CPU µs/message (drained) | peak RSS (MiB) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for label in "$@"; do
    local name=$label lost
    case $label in
      all) name="busquill monitor --all" ;;
      stats) name="busquill monitor --all --stats" ;;
      dest) name="busquill monitor --dest (signals of one name)" ;;
      pcap) name="busquill monitor --all --pcap -" ;;
      dm-pcap) name="dbus-monitor --pcap" ;;
      busctl) name="busctl monitor" ;;
      drain) name="bench-drain (reads and discards)" ;;
    esac
    lost=$( (field "$work/monitor/$kind.live.$label" lost; field "$work/monitor/$kind.drained.$label" lost) | max_of)
    echo "| $name | $(monitor_rate "$kind" live "$label") | $(monitor_ratio "$kind" live "$label" dbus-monitor)× |" \
      "$(monitor_rate "$kind" drained "$label") | $(monitor_ratio "$kind" drained "$label" dbus-monitor)× |" \
      "$(monitor_ratio "$kind" drained "$label" drain)× | $lost |" \
      "$(field "$work/monitor/$kind.drained.$label" cpu_us_per_message | median_of) |" \
      "$(mib "$(field "$work/monitor/$kind.live.$label" rss_kib | median_of)") |"
  done
}

monitor_lost () { # KIND LABEL: the worst loss of a program in both modes
  (field "$work/monitor/$1.live.$2" lost; field "$work/monitor/$1.drained.$2" lost) | max_of
}

monitor_table () {
  echo
  echo "$monitor_begin_marker"
  monitor_section
  echo "$monitor_end_marker"
}

monitor_section () {
  echo "## monitor: the floods"
  echo
  echo "Monitor cases measured on $monitor_measured_at (load average $monitor_load at the start), $monitor_rounds rounds."
  echo "Every program monitors one private dbus-daemon and prints to a file; bench/bench-monitor.cpp floods the bus"
  echo "with $monitor_signals signals, or $monitor_calls method calls between two connections of its own with their replies"
  echo "(at most 128 waiting; $((2 * monitor_calls)) messages), serialised beforehand and written in large writes. Live: the"
  echo "flood while the program reads, from its first byte to the last line seen. Drained: the program is stopped"
  echo "(SIGSTOP) while the whole flood queues at the bus, then continued; from then to the last line. The programs"
  echo "of a case run in turn, round after round, every other round in the reverse order; medians of the rounds"
  echo "(the targets also give the least and the greatest ratio within one round), lost is the worst flood. CPU"
  echo "is the program's user and system time over the drained flood per message. bench-drain"
  echo "(bench/bench-drain.cpp) becomes a monitor and only frames what it reads: the bus's own write-out, the"
  echo "physical limit."
  monitor_flood_table signals "a flood of $monitor_signals signals" all dest pcap dbus-monitor dm-pcap busctl drain
  monitor_flood_table calls "a flood of $monitor_calls method calls and their replies" all stats dbus-monitor busctl drain
  local lost_all lost_dest lost_stats
  lost_all=$( (monitor_lost signals all; monitor_lost calls all) | max_of)
  lost_dest=$(monitor_lost signals dest)
  lost_stats=$(monitor_lost calls stats)
  echo
  echo "Targets:"
  echo "- nothing lost: \`--all\` $lost_all, \`--dest\` $lost_dest, \`--stats\` $lost_stats: $(verdict "$((lost_all + lost_dest + lost_stats))" 0)"
  local kind
  for kind in signals calls; do
    monitor_target "$kind, live, \`--all\` ≥ 0.95× dbus-monitor" $kind live all dbus-monitor 0.95
    monitor_target "$kind, live, \`--all\` ≥ 0.95× busctl monitor" $kind live all busctl 0.95
    monitor_target "$kind, drained, \`--all\` ≥ 2.0× dbus-monitor" $kind drained all dbus-monitor 2.0
    monitor_target "$kind, drained, \`--all\` ≥ 0.9× bench-drain" $kind drained all drain 0.9
  done
  monitor_target "signals, live, \`--dest\` ≥ 0.95× dbus-monitor" signals live dest dbus-monitor 0.95
  monitor_target "signals, live, \`--dest\` ≥ 0.95× busctl monitor" signals live dest busctl 0.95
  monitor_target "signals, drained, \`--dest\` ≥ 2.0× dbus-monitor" signals drained dest dbus-monitor 2.0
  monitor_target "signals, drained, \`--dest\` ≥ 0.9× bench-drain" signals drained dest drain 0.9
  monitor_target "signals, live, \`--pcap\` ≥ 1.0× \`dbus-monitor --pcap\`" signals live pcap dm-pcap 1.0
  local s
  for s in live drained; do
    local slower
    slower=$(monitor_ratio calls $s all stats)
    echo "- calls, $s, \`--stats\` within 1.1× of \`--all\`: ${slower}× slower (one round: $(monitor_spread calls $s all stats)×), $(verdict "$slower" 1.1)"
  done
  echo
  monitor_stall_table
  if [ -f "$bench/monitor-notes.md" ]; then
    cat "$bench/monitor-notes.md"
    echo
  fi
}

# With bench/run --only monitor: the monitor section of RESULTS.md written
# again (replace_section of walk-cases.sh).
monitor_write_section () {
  monitor_section >"$work/monitor-section.md"
  replace_section "$monitor_begin_marker" "$monitor_end_marker" "$work/monitor-section.md" monitor_table
  say "wrote the monitor section of $bench/RESULTS.md"
  cat "$work/monitor-section.md"
}

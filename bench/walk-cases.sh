# The walk cases of bench/run (sourced by it): introspect --recurse of the
# whole 1,000-object tree from "/", and completion of an object path (the
# Introspect walk from "/"), against the sequential reference (the same
# calls one at a time, in the order of a depth-first walk, with the least
# GIO code: bench-reference introspect and paths) and busctl tree (the
# Introspect walk from "/", without properties).
#
# Then the peers of bench-peer that the tree of bench-service cannot be
# (see walk_measure_peers below): slow ones, one that never ends and a
# root of a million children.
#
# walk_commands sets the commands of the cases; walk_measure times the
# cases and measures their peak memory; walk_table writes their tables into
# RESULTS.md.

walk_begin_marker="<!-- The walk cases: bench/run --only walk writes from here ... -->"
walk_end_marker="<!-- ... to here. -->"

walk_commands () {
  w_introspect="$busquill introspect --session --dest $dest --object-path / --recurse"
  w_introspect_json="$w_introspect --json"
  w_introspect_ref="$reference introspect $dest /"
  w_paths="$q_paths"
  w_paths_ref="$r_paths"
  w_tree="busctl --user tree $dest"
}

walk_measure () {
  walk_measured_at=$(date -u '+%Y-%m-%d %H:%M UTC')
  walk_load=$(cut -d ' ' -f 1 /proc/loadavg)
  walk_commands
  check "busquill introspect from /" "readonly b Enabled = true;" "$w_introspect"
  check "busquill introspect --json from /" '"name":"Enabled","type":"b","access":"read","value":{"type":"b","data":true}' "$w_introspect_json"
  check "reference introspect from /" "interface $item" "$w_introspect_ref"
  check "busctl tree" "o109" "$w_tree"
  [ "$(eval "$w_introspect" | grep -c '^ *interface ')" = 1000 ] ||
    { echo "bench/run: the outline from / lacks objects" >&2; exit 1; }
  [ "$(eval "$w_introspect_json" | grep -c '"interfaces":\[{')" = 1000 ] ||
    { echo "bench/run: the JSON lines from / lack objects" >&2; exit 1; }
  [ "$(eval "$w_introspect_ref" | grep -c '^interface ')" = 1000 ] ||
    { echo "bench/run: the reference's walk from / lacks objects" >&2; exit 1; }

  time_case walk-introspect busquill "$w_introspect" "busquill --json" "$w_introspect_json" "sequential reference" "$w_introspect_ref" "busctl tree" "$w_tree"
  time_case walk-paths busquill "$w_paths" "sequential reference" "$w_paths_ref" "busctl tree" "$w_tree"

  say "measuring peak memory: walks"
  rss[walk-introspect.busquill]=$(peak_kib "$w_introspect")
  rss[walk-introspect.busquill --json]=$(peak_kib "$w_introspect_json")
  rss[walk-introspect.sequential reference]=$(peak_kib "$w_introspect_ref")
  rss[walk-introspect.busctl tree]=$(peak_kib "$w_tree")
  rss[walk-paths.busquill]=$(peak_kib "$w_paths")
  rss[walk-paths.sequential reference]=$(peak_kib "$w_paths_ref")
  rss[walk-paths.busctl tree]=$(peak_kib "$w_tree")

  walk_measure_peers
}

# walk_target NAME LIMIT-REFERENCE LIMIT-BUSCTL: the two ratio targets of a
# case and its memory target.
walk_target () {
  local name=$1 limit_ref=$2 limit_busctl=$3 q r c d
  q=$(median_ms "$name" busquill)
  r=$(median_ms "$name" "sequential reference")
  c=$(median_ms "$name" "busctl tree")
  d=$(( ${rss[$name.busquill]} - ${rss[$name.sequential reference]} ))
  echo
  echo "Targets: busquill ≤ ${limit_ref}× the sequential reference: $(ratio "$q" "$r"), $(verdict "$(awk -v a="$q" -v b="$r" 'BEGIN{print a/b}')" "$limit_ref");"
  echo "busquill ≤ ${limit_busctl}× busctl tree: $(ratio "$q" "$c"), $(verdict "$(awk -v a="$q" -v b="$c" 'BEGIN{print a/b}')" "$limit_busctl");"
  echo "peak memory ≤ the sequential reference's + 2 MiB: $(mib "$d") MiB more, $(verdict "$d" 2048)."
}

walk_table () {
  echo
  echo "$walk_begin_marker"
  walk_section
  echo "$walk_end_marker"
}

# What stands between the markers.
walk_section () {
  echo "Walk cases measured on $walk_measured_at (load average $walk_load at the start)."
  table walk-introspect "introspect --recurse of the 1,000-object tree from /" "sequential reference" "busctl tree" -- busquill "busquill --json" "sequential reference" "busctl tree"
  walk_target walk-introspect 0.25 1.0
  local json_ratio
  json_ratio=$(awk -v a="$(median_ms walk-introspect "busquill --json")" -v b="$(median_ms walk-introspect busquill)" 'BEGIN { print a / b }')
  echo "\`--json\` (one JSON line per object) ≤ 1.05× the outline: $(ratio "$(median_ms walk-introspect "busquill --json")" "$(median_ms walk-introspect busquill)"), $(verdict "$json_ratio" 1.05)."
  echo "busquill makes 1,003 Introspect and 1,000 GetAll calls, up to 16 in flight, and prints the outline; the"
  echo "sequential reference makes the same calls one at a time; \`busctl tree\` makes only the Introspect walk."

  table walk-paths "complete: object paths of the tree, from /" "sequential reference" "busctl tree" -- busquill "sequential reference" "busctl tree"
  walk_target walk-paths 0.30 0.8
  echo "busquill and the sequential reference make the 1,003 Introspect calls of the walk from /, busquill up to 16"
  echo "at a time; \`busctl tree\` makes the same walk."
  walk_peers_table
  if [ -f "$bench/walk-notes.md" ]; then
    echo
    cat "$bench/walk-notes.md"
  fi
  echo
}

# replace_section BEGIN END FILE TABLE: what stands between the markers BEGIN
# and END in RESULTS.md replaced by FILE, the rest of it left as it is; when
# the markers are not there, the whole table (the function TABLE writes it)
# is added at the end.
replace_section () {
  local begin=$1 end=$2 section=$3 table_function=$4 results=$bench/RESULTS.md
  if [ -f "$results" ] && grep -qxF "$begin" "$results" && grep -qxF "$end" "$results"; then
    awk -v begin="$begin" -v end="$end" -v section="$section" '
      $0 == begin { print; while ((getline line < section) > 0) print line; skipping = 1; next }
      $0 == end { skipping = 0 }
      !skipping' "$results" >"$work/results.md"
  else
    { [ -f "$results" ] && cat "$results"; "$table_function"; } >"$work/results.md"
  fi
  mv "$work/results.md" "$results"
}

# With bench/run --only walk: the walk section of RESULTS.md written again.
walk_write_section () {
  walk_section >"$work/walk-section.md"
  replace_section "$walk_begin_marker" "$walk_end_marker" "$work/walk-section.md" walk_table
  say "wrote the walk section of $bench/RESULTS.md"
  cat "$work/walk-section.md"
}

# ---- The walk against peers of bench-peer ----
#
# slow: "/" and 16 children, each object with one property, every call
# taking 0.2 s; served by a serial peer (one call at a time, in the order
# of arrival: a service that handles its calls in turn on one thread) and
# by a parallel one (every call answered 0.2 s after it came).  The tree is
# larger than the 8 children of the report behind these cases so that the
# walk's 16 calls in flight make a serial peer's queue longer than a call's
# 3000 ms at 0.2 s a call.  Each of busquill's walks (introspect --recurse,
# path completion) is timed against the same walk one call at a time
# (bench-reference), and its output compared with its output for the same
# tree from a peer that answers at once.
#
# endless: every object lists 8,000 new children, without end.  Peak
# memory over 30 s of introspect --recurse (stopped then), and of path
# completion, whose run ends by its own time budget.
#
# root: "/" lists 1,000,000 leaf children.  Peak memory of introspect of
# it, with and without --recurse.
#
# dicts, tiny: "/" lists 100 children, the first of which never answers,
# so that the walk fetches ahead up to its bound in bytes while the output
# waits: each other child answers GetAll with 20,000 values (dicts), or
# lists 20,000 <node/> elements (tiny).  Peak memory of introspect
# --recurse, which must stay within what its estimate lets it hold.
#
# Every run goes through bench-cap: killed past walk_cap_mib of resident
# memory, so that a walk that grows without bound cannot take the shared
# machine with it, and stopped after its time.  Peak memory is what
# /usr/bin/time -v reports.

peer_program=$build/programs/bench-peer
cap_program=$build/programs/bench-cap
walk_cap_mib=4096
walk_mark_mib=256
walk_rounds=3
walk_slow_children=16
walk_slow_delay_ms=200
walk_endless_seconds=30
walk_peer_pids=()

# walk_peer NAME TREE PACE: starts bench-peer owning org.busquill.Bench.NAME.
walk_peer () {
  local out=$work/peer-$1.out
  "$peer_program" --bus "$DBUS_SESSION_BUS_ADDRESS" --name "org.busquill.Bench.$1" --tree "$2" --pace "$3" \
    --delay-ms $walk_slow_delay_ms $([ "$2" = small ] && echo --children $walk_slow_children) >"$out" &
  walk_peer_pids+=($!)
  wait_for_line "$out" '^READY' || { echo "bench/run: bench-peer $1 did not start" >&2; exit 1; }
}

walk_stop_peers () {
  local pid
  for pid in "${walk_peer_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  walk_peer_pids=()
}

# The serial peer may still be working through calls that an earlier
# client gave up on; its reply to Drain comes after all of them.
walk_drain () {
  dbus-send --session --print-reply --reply-timeout=60000 --dest="org.busquill.Bench.$1" / \
    org.busquill.Bench.Peer.Drain >/dev/null
}

# walk_run KEY SECONDS COMMAND [EXPECTED]: one run of COMMAND (a shell
# line) under bench-cap and /usr/bin/time -v; appends a record to
# $work/walk.KEY: bench-cap's report, then peak (KiB, from time), errors
# (lines of standard error that begin with "Error"), same (1 when standard
# output equals the file EXPECTED, or when none is given) and note (1 when
# a budget's note is on standard error).  Without EXPECTED, standard
# output goes to /dev/null (the unbounded trees print a lot); standard
# error is kept in $work/walk-run.err until the next run.
walk_run () {
  local key=$1 seconds=$2 command=$3 expected=${4:-} f=$work/walk-run
  local peak errors same=1 note=0 out=/dev/null
  [ -z "$expected" ] || out=$f.out
  eval "/usr/bin/time -v -o '$f.time' '$cap_program' --seconds $seconds --rss-limit-mib $walk_cap_mib \
    --mark-mib $walk_mark_mib --report '$f.cap' -- $command" >"$out" 2>"$f.err" ||
    { echo "bench/run: bench-cap could not run $command" >&2; exit 1; }
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$f.time")
  errors=$(grep -c '^Error' "$f.err" || true)
  if [ -n "$expected" ] && ! cmp -s "$f.out" "$expected"; then same=0; fi
  if grep -q -e '^Warning: stopped fetching objects after' -e '^Warning: not fetching more than' "$f.err"; then
    note=1
  fi
  echo "$(cat "$f.cap") peak=$peak errors=$errors same=$same note=$note" >>"$work/walk.$key"
}

# walk_stat KEY FIELD median|max|min|first: over the runs of KEY; first
# is the least value that is not negative (-1 when there is none).
walk_stat () {
  field "$work/walk.$1" "$2" | sort -g |
    awk -v how="$3" 'how != "first" || $1 >= 0 { v[++n] = $1 }
      END { if (how == "first") print (n ? v[1] : -1); else if (how == "max") print v[n];
            else if (how == "min") print v[1]; else print (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2) }'
}

# walk_stopped KEY: how the runs of KEY ended, once each ("exit", "time",
# "memory").
walk_stopped () {
  grep -o 'stopped=[a-z]*' "$work/walk.$1" | cut -d= -f2 | sort -u | paste -sd/ -
}

# The command lines of busquill's walks from "/" of org.busquill.Bench.NAME.
w_peer_introspect () {
  echo "$busquill introspect --session --dest org.busquill.Bench.$1 --object-path / --recurse"
}
w_peer_paths () {
  local line="busquill call --session --dest org.busquill.Bench.$1 --object-path "
  echo "$busquill complete '$line' ${#line}"
}

walk_measure_peers () {
  say "starting the walk's peers (bench-peer)"
  walk_peer Quick small immediate
  walk_peer Serial small serial
  walk_peer Parallel small parallel
  walk_peer Endless endless immediate
  walk_peer Root root immediate
  walk_peer Dicts dicts immediate
  walk_peer Tiny tiny immediate

  local pace peer introspect paths round
  # What the walks print for the slow tree from a peer that answers at once.
  eval "$(w_peer_introspect Quick)" >"$work/slow-introspect.expected"
  eval "$(w_peer_paths Quick)" >"$work/slow-paths.expected"
  eval "$reference introspect org.busquill.Bench.Quick /" >"$work/slow-introspect-ref.expected"
  eval "$reference paths org.busquill.Bench.Quick" >"$work/slow-paths-ref.expected"
  [ "$(grep -c '^ *interface ' "$work/slow-introspect.expected")" = $((walk_slow_children + 1)) ] ||
    { echo "bench/run: the outline of the slow tree lacks objects" >&2; exit 1; }
  [ "$(wc -l <"$work/slow-paths.expected")" = $((walk_slow_children + 1)) ] ||
    { echo "bench/run: the paths of the slow tree are not all listed" >&2; exit 1; }

  for pace in serial parallel; do
    peer=Serial
    [ $pace = parallel ] && peer=Parallel
    say "timing: walks against the $pace peer ($walk_rounds rounds, $walk_slow_delay_ms ms a call)"
    introspect=$(w_peer_introspect $peer)
    paths=$(w_peer_paths $peer)
    for round in $(seq $walk_rounds); do
      walk_drain $peer; walk_run $pace.introspect 60 "$introspect" "$work/slow-introspect.expected"
      walk_drain $peer; walk_run $pace.introspect-ref 60 "$reference introspect org.busquill.Bench.$peer /" \
        "$work/slow-introspect-ref.expected"
      walk_drain $peer; walk_run $pace.paths 60 "$paths" "$work/slow-paths.expected"
      walk_drain $peer; walk_run $pace.paths-ref 60 "$reference paths org.busquill.Bench.$peer" \
        "$work/slow-paths-ref.expected"
    done
  done

  say "measuring: the endless tree (introspect --recurse for ${walk_endless_seconds} s, path completion $walk_rounds times)"
  walk_run endless.introspect $walk_endless_seconds "$(w_peer_introspect Endless)"
  paths=$(w_peer_paths Endless)
  for round in $(seq $walk_rounds); do
    walk_run endless.paths $walk_endless_seconds "$paths"
  done

  say "measuring: the root of a million children ($walk_rounds runs with and without --recurse)"
  for round in $(seq $walk_rounds); do
    walk_run root.plain 300 "$busquill introspect --session --dest org.busquill.Bench.Root --object-path /"
    walk_run root.recurse 300 "$busquill introspect --session --dest org.busquill.Bench.Root --object-path / --recurse"
  done

  say "measuring: held data by estimate (introspect --recurse of the dicts and tiny trees, once each)"
  walk_run held.dicts 300 "$(w_peer_introspect Dicts)"
  walk_run held.tiny 300 "$(w_peer_introspect Tiny)"
  walk_stop_peers
}

# walk_peers_table: the tables of the cases above.
walk_peers_table () {
  local pace key label seconds runs
  echo
  echo "## The walks against slow peers: \"/\" and $walk_slow_children children, $walk_slow_delay_ms ms a call"
  echo
  echo "Peers of bench/bench-peer.cpp: every object has one interface with one property. The serial peer"
  echo "handles one call at a time, in the order of arrival, each taking $walk_slow_delay_ms ms; the parallel peer"
  echo "answers every call $walk_slow_delay_ms ms after it came. \"One call at a time\" is bench-reference making"
  echo "the same walk (Introspect, then GetAll for each object). Medians of $walk_rounds alternated runs; errors are"
  echo "the lines of standard error beginning with \"Error\" (worst run); \"same output\" compares standard"
  echo "output with what the same command prints for the same tree from a peer that answers at once."
  echo
  echo "| peer | command | median (s) | ÷ one call at a time | errors | same output | peak RSS (MiB) |"
  echo "|---|---|---:|---:|---:|---|---:|"
  for pace in serial parallel; do
    for key in introspect introspect-ref paths paths-ref; do
      case $key in
        introspect) label="busquill introspect --recurse" ;;
        introspect-ref) label="one call at a time: introspect" ;;
        paths) label="busquill complete (object paths)" ;;
        paths-ref) label="one call at a time: paths" ;;
      esac
      local base=${key%-ref}
      local m r
      m=$(walk_stat $pace.$key seconds median)
      r=$(walk_stat $pace.$base-ref seconds median)
      local same=all
      [ "$(walk_stat $pace.$key same min)" = 1 ] || same="**no**"
      echo "| $pace | $label | $(printf '%.2f' "$m") | $(ratio "$m" "$r") | $(walk_stat $pace.$key errors max) | $same | $(mib "$(walk_stat $pace.$key peak median)") |"
    done
  done
  echo
  local q r e s
  for key in introspect paths; do
    q=$(walk_stat serial.$key seconds median); r=$(walk_stat serial.$key-ref seconds median)
    e=$(walk_stat serial.$key errors max); s=$(walk_stat serial.$key same min)
    label="introspect --recurse"; [ $key = paths ] && label="path completion"
    echo "Serial peer, $label: ≤ 1.25× one call at a time: $(ratio "$q" "$r"), $(verdict "$(awk -v a="$q" -v b="$r" 'BEGIN{print a/b}')" 1.25);"
    echo "no error: $e in the worst run, $(verdict "$e" 0); the same output in every run: $(verdict $((1 - s)) 0)."
  done
  for key in introspect paths; do
    q=$(walk_stat parallel.$key seconds median); r=$(walk_stat parallel.$key-ref seconds median)
    label="introspect --recurse"; [ $key = paths ] && label="path completion"
    echo "Parallel peer, $label: ≤ 0.25× one call at a time: $(ratio "$q" "$r"), $(verdict "$(awk -v a="$q" -v b="$r" 'BEGIN{print a/b}')" 0.25)."
  done

  local limit_kib=$((walk_mark_mib * 1024 - 1))
  echo
  echo "## The walks against a tree without end: every object lists 8,000 new children"
  echo
  echo "bench-peer answers every Introspect at once with the same 8,000 children (about 180 KB of XML)."
  echo "introspect --recurse is stopped after $walk_endless_seconds s (SIGTERM); path completion ends by its own"
  echo "time budget of 10 s. Every run is killed past $walk_cap_mib MiB of resident memory (bench/bench-cap.cpp),"
  echo "so that a walk that grows without bound cannot take the shared machine with it; its peak then reads"
  echo "as the cap. Passed $walk_mark_mib MiB: when the run was first seen above the target."
  echo
  echo "| command | runs | run length (s) | ended by | peak RSS (MiB) | passed $walk_mark_mib MiB after (s) | a budget's note |"
  echo "|---|---:|---:|---|---:|---:|---|"
  for key in introspect paths; do
    case $key in
      introspect) label="busquill introspect --recurse" ;;
      paths) label="busquill complete (object paths)" ;;
    esac
    runs=$(wc -l <"$work/walk.endless.$key")
    local mark note=yes
    mark=$(walk_stat endless.$key over_mark_at first)
    if awk -v v="$mark" 'BEGIN { exit !(v < 0) }'; then mark="never"; else mark=$(printf '%.2f' "$mark"); fi
    [ "$(walk_stat endless.$key note min)" = 1 ] || note=no
    echo "| $label | $runs | $(printf '%.2f' "$(walk_stat endless.$key seconds max)") | $(walk_stopped endless.$key) | $(mib "$(walk_stat endless.$key peak max)") | $mark | $note |"
  done
  echo
  echo "Run length and peak are the worst of the runs; \"ended by\": exit (by itself), time (stopped"
  echo "after $walk_endless_seconds s), memory (killed at the cap)."
  echo
  q=$(walk_stat endless.introspect peak max); r=$(walk_stat endless.paths peak max)
  seconds=$(walk_stat endless.paths seconds max)
  echo "Targets: introspect --recurse under $walk_mark_mib MiB: $(mib "$q") MiB, $(verdict "$q" $limit_kib);"
  echo "path completion under $walk_mark_mib MiB: $(mib "$r") MiB, $(verdict "$r" $limit_kib);"
  echo "path completion ends within 0.5 s of its 10 s budget, with its note: $(printf '%.2f' "$seconds") s,"
  if [ "$(walk_stat endless.paths note min)" = 1 ]; then
    echo "$(verdict "$seconds" 10.5)."
  else
    echo "without the note in every run, **missed**."
  fi

  echo
  echo "## introspect of a root with 1,000,000 leaf children"
  echo
  echo "bench-peer's \"/\" lists 1,000,000 children (25 MB of XML), each an object without interfaces"
  echo "or children. Medians of $walk_rounds alternated runs."
  echo
  echo "| command | run length (s) | peak RSS (MiB) | ÷ without --recurse | a budget's note |"
  echo "|---|---:|---:|---:|---|"
  local plain
  plain=$(walk_stat root.plain peak median)
  for key in plain recurse; do
    label="busquill introspect"; [ $key = recurse ] && label="busquill introspect --recurse"
    local note=no p
    [ "$(walk_stat root.$key note min)" = 1 ] && note=yes
    p=$(walk_stat root.$key peak median)
    echo "| $label | $(printf '%.2f' "$(walk_stat root.$key seconds median)") | $(mib "$p") | $(ratio "$p" "$plain") | $note |"
  done
  q=$(walk_stat root.recurse peak median)
  echo
  echo "Target: with --recurse ≤ 1.25× without: $(ratio "$q" "$plain"), $(verdict "$(awk -v a="$q" -v b="$plain" 'BEGIN{print a/b}')" 1.25)."

  echo
  echo "## introspect --recurse of data that parses large: what is held by estimate"
  echo
  echo "bench-peer's \"/\" lists 100 children; the first never answers, so the output waits 3 s there while"
  echo "the walk fetches ahead up to its bound of 32 MiB by estimate. dicts: every other child answers"
  echo "GetAll with 20,000 values (about 480 KB, about 200 bytes each once held); tiny: every other child"
  echo "lists 20,000 <node/> elements (140 KB of XML, about 160 bytes each once parsed). One run each."
  echo
  echo "| tree | run length (s) | peak RSS (MiB) | target |"
  echo "|---|---:|---:|---|"
  for key in dicts tiny; do
    p=$(walk_stat held.$key peak max)
    echo "| $key | $(printf '%.2f' "$(walk_stat held.$key seconds max)") | $(mib "$p") | ≤ 96 MiB: $(verdict "$p" $((96 * 1024))) |"
  done
}

# The stalled-reader case of the monitor benchmark, sourced by
# bench/monitor-cases.sh (bench/run provides $monitor_driver, $busquill,
# $reference, $work and the helpers field, mib and verdict; the cases
# $burst_dest).
#
# The monitor's standard output is a pipe whose reader stalls: it reads the
# probe line, then nothing until 20 s after the burst of 300,000 signals
# began, then everything.  Peak memory must stay bounded (the monitor stops
# taking messages off the connection and the bus daemon holds the queue),
# and every signal must still be printed, in order.

stall_burst=300000
stall_seconds=20
stall_limit_kib=$((64 * 1024))

monitor_stall_measure () {
  say "timing: monitor with a stalled reader ($stall_burst signals, the reader waits ${stall_seconds} s)"
  "$monitor_driver" --count $stall_burst --stall $stall_seconds --check-order --marker ".Tick (" \
    --probe ".Probe (" -- "$busquill" monitor --session --dest "$burst_dest" >"$work/stall.busquill"
  "$monitor_driver" --count $stall_burst --stall $stall_seconds --check-order --marker ".Tick (" \
    --probe ".Probe (" -- "$busquill" monitor --session --all >"$work/stall.busquill-all"
  "$monitor_driver" --count $stall_burst --stall $stall_seconds --check-order --marker ".Tick (" \
    --probe ".Probe (" -- "$reference" monitor "$burst_dest" >"$work/stall.reference"
}

monitor_stall_table () {
  echo "## monitor: a burst of $stall_burst signals for a stalled reader"
  echo
  echo "As above, but standard output is a pipe whose reader takes the probe line, then nothing until"
  echo "$stall_seconds s after the burst began, then everything; one run of each program. Disordered counts"
  echo "the burst lines that do not carry the next number of the burst. The reference keeps every"
  echo "message it has read until the reader takes the line: what busquill did before it pushed back."
  echo
  echo "| program | printed | lost | disordered | peak RSS (MiB) |"
  echo "|---|---:|---:|---:|---:|"
  local p f
  for p in busquill busquill-all reference; do
    f=$work/stall.$p
    local name=$p
    [ $p = busquill ] && name="busquill monitor --dest"
    [ $p = busquill-all ] && name="busquill monitor --all"
    echo "| $name | $(field "$f" printed) | $(field "$f" lost) | $(field "$f" disordered) | $(mib "$(field "$f" rss_kib)") |"
  done
  local rss lost disordered p
  for p in busquill busquill-all; do
    rss=$(field "$work/stall.$p" rss_kib)
    lost=$(field "$work/stall.$p" lost)
    disordered=$(field "$work/stall.$p" disordered)
    echo
    echo "Targets, $( [ $p = busquill ] && echo "\`--dest\`" || echo "\`--all\`"): peak ≤ 64 MiB: $(mib "$rss") MiB, $(verdict "$rss" $stall_limit_kib);"
    echo "nothing lost and in order: $lost lost, $disordered disordered, $(verdict "$((lost + disordered))" 0)."
  done
  echo
}

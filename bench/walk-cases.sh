# The walk cases of bench/run (sourced by it): introspect --recurse of the
# whole 1,000-object tree from "/", and completion of an object path (the
# Introspect walk from "/"), against the sequential reference (the same
# calls one at a time, in the order of a depth-first walk, with the least
# GIO code: bench-reference introspect and paths) and busctl tree (the
# Introspect walk from "/", without properties).
#
# walk_commands sets the commands of the cases; walk_measure times the
# cases and measures their peak memory; walk_table writes their tables into
# RESULTS.md.

walk_commands () {
  w_introspect="$busquill introspect --session --dest $dest --object-path / --recurse"
  w_introspect_ref="$reference introspect $dest /"
  w_paths="$q_paths"
  w_paths_ref="$r_paths"
  w_tree="busctl --user tree $dest"
}

walk_measure () {
  walk_commands
  check "busquill introspect from /" "readonly b Enabled = true;" "$w_introspect"
  check "reference introspect from /" "interface $item" "$w_introspect_ref"
  check "busctl tree" "o109" "$w_tree"
  [ "$(eval "$w_introspect" | grep -c '^ *interface ')" = 1000 ] ||
    { echo "bench/run: the outline from / lacks objects" >&2; exit 1; }
  [ "$(eval "$w_introspect_ref" | grep -c '^interface ')" = 1000 ] ||
    { echo "bench/run: the reference's walk from / lacks objects" >&2; exit 1; }

  time_case walk-introspect busquill "$w_introspect" "sequential reference" "$w_introspect_ref" "busctl tree" "$w_tree"
  time_case walk-paths busquill "$w_paths" "sequential reference" "$w_paths_ref" "busctl tree" "$w_tree"

  say "measuring peak memory: walks"
  rss[walk-introspect.busquill]=$(peak_kib "$w_introspect")
  rss[walk-introspect.sequential reference]=$(peak_kib "$w_introspect_ref")
  rss[walk-introspect.busctl tree]=$(peak_kib "$w_tree")
  rss[walk-paths.busquill]=$(peak_kib "$w_paths")
  rss[walk-paths.sequential reference]=$(peak_kib "$w_paths_ref")
  rss[walk-paths.busctl tree]=$(peak_kib "$w_tree")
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
  table walk-introspect "introspect --recurse of the 1,000-object tree from /" "sequential reference" "busctl tree" -- busquill "sequential reference" "busctl tree"
  walk_target walk-introspect 0.25 1.0
  echo "busquill makes 1,003 Introspect and 1,000 GetAll calls, up to 16 in flight, and prints the outline; the"
  echo "sequential reference makes the same calls one at a time; \`busctl tree\` makes only the Introspect walk."

  table walk-paths "complete: object paths of the tree, from /" "sequential reference" "busctl tree" -- busquill "sequential reference" "busctl tree"
  walk_target walk-paths 0.30 0.8
  echo "busquill and the sequential reference make the 1,003 Introspect calls of the walk from /, busquill up to 16"
  echo "at a time; \`busctl tree\` makes the same walk."
  if [ -f "$bench/walk-notes.md" ]; then
    echo
    cat "$bench/walk-notes.md"
  fi
  echo
}

# The tree case of bench/run (sourced by it, after walk-cases.sh): busquill
# tree of the whole 1,000-object tree from "/", written to a pipe, beside
# the completion's path walk (the same Introspect calls in the same order),
# the sequential reference of that walk (bench-reference paths: the calls
# one at a time) and busctl tree (the same walk).
#
# tree_measure times the case and measures its peak memory; tree_table
# writes its table into RESULTS.md; tree_write_section (bench/run --only
# tree) replaces that table alone.

tree_begin_marker="<!-- The tree case: bench/run --only tree writes from here ... -->"
tree_end_marker="<!-- ... to here (the tree case). -->"

tree_measure () {
  tree_measured_at=$(date -u '+%Y-%m-%d %H:%M UTC')
  tree_load=$(cut -d ' ' -f 1 /proc/loadavg)
  walk_commands
  t_tree="$busquill tree --session --dest $dest"
  check "busquill tree" "^/org/busquill/Bench/g8/o109\$" "$t_tree"
  # The objects with interfaces, which the path walk lists, are lines of
  # the tree in the same order; the tree also has the nodes above them.
  eval "$w_paths" | sed 's/ $//' >"$work/tree-listed"
  eval "$t_tree" | grep -xF -f "$work/tree-listed" | cmp -s - "$work/tree-listed" ||
    { echo "bench/run: the tree lacks objects of the path walk" >&2; exit 1; }

  time_case tree "busquill tree" "$t_tree" "path walk" "$w_paths" "sequential reference" "$w_paths_ref" "busctl tree" "$w_tree"

  say "measuring peak memory: tree"
  rss[tree.busquill tree]=$(peak_kib "$t_tree")
  rss[tree.path walk]=$(peak_kib "$w_paths")
  rss[tree.sequential reference]=$(peak_kib "$w_paths_ref")
  rss[tree.busctl tree]=$(peak_kib "$w_tree")
}

tree_table () {
  echo
  echo "$tree_begin_marker"
  tree_section
  echo "$tree_end_marker"
}

tree_section () {
  local q p c d
  echo "Tree case measured on $tree_measured_at (load average $tree_load at the start)."
  table tree "tree: the 1,000-object tree from /, to a pipe" "path walk" "busctl tree" -- "busquill tree" "path walk" "sequential reference" "busctl tree"
  q=$(median_ms tree "busquill tree")
  p=$(median_ms tree "path walk")
  c=$(median_ms tree "busctl tree")
  d=$(( ${rss[tree.busquill tree]} - ${rss[tree.sequential reference]} ))
  echo
  echo "Targets: busquill tree ≤ 1.1× the path walk of completion: $(ratio "$q" "$p"), $(verdict "$(awk -v a="$q" -v b="$p" 'BEGIN{print a/b}')" 1.1);"
  echo "≤ 0.4× busctl tree: $(ratio "$q" "$c"), $(verdict "$(awk -v a="$q" -v b="$c" 'BEGIN{print a/b}')" 0.4);"
  echo "peak memory ≤ the sequential reference's + 1 MiB: $(mib "$d") MiB more, $(verdict "$d" 1024)."
  echo "All four make the 1,003 Introspect calls of the walk from /, busquill up to 16 at a time, the"
  echo "reference one at a time; the tree prints every node it reaches, the path walk those with interfaces."
  echo
}

# With bench/run --only tree: the tree section of RESULTS.md written again.
tree_write_section () {
  tree_section >"$work/tree-section.md"
  replace_section "$tree_begin_marker" "$tree_end_marker" "$work/tree-section.md" tree_table
  say "wrote the tree section of $bench/RESULTS.md"
  cat "$work/tree-section.md"
}

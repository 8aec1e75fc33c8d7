# The cases of list, get and set in bench/run (sourced by it), each against
# busctl's command that does the same and the reference client, which makes
# the same calls one after the other with the least GIO code:
#
#   list: busquill list against busctl list (two calls per name, one after
#         the other) and bench-reference list;
#   get:  busquill get of one property against busctl get-property;
#   set:  busquill set against busctl set-property (which is given the
#         type; busquill learns it from the introspection data first).
#
# glance_measure times the cases and measures their peak memory;
# glance_table writes their section into RESULTS.md, between markers, so
# that bench/run --only glance can replace it alone.

glance_begin_marker="<!-- The list, get and set cases: bench/run --only glance writes from here ... -->"
glance_end_marker="<!-- ... to here. -->"

glance_commands () {
  g_list="$busquill list --session"
  g_list_busctl="busctl --user list"
  g_list_ref="$reference list"
  g_get="$busquill get --session --dest $dest --object-path $call_path --property $item.Level"
  g_get_busctl="busctl --user get-property $dest $call_path $item Level"
  g_get_ref="$reference get $dest $call_path $item Level"
  g_set="$busquill set --session --dest $dest --object-path $call_path --property $item.Level 7"
  g_set_busctl="busctl --user set-property $dest $call_path $item Level u 7"
  g_set_ref="$reference set $dest $call_path $item Level 7"
}

glance_measure () {
  glance_measured_at=$(date -u '+%Y-%m-%d %H:%M UTC')
  glance_load=$(cut -d ' ' -f 1 /proc/loadavg)
  glance_commands
  check "busquill list" "^$dest.Name199 " "$g_list"
  check "busctl list" "^$dest.Name199 " "$g_list_busctl"
  check "reference list" "^$dest.Name199 " "$g_list_ref"
  [ "$(eval "$g_list" | wc -l)" -ge 200 ] || { echo "bench/run: busquill list lacks names" >&2; exit 1; }
  check "busquill get" "^uint32 " "$g_get"
  check "busctl get-property" "^u " "$g_get_busctl"
  check "reference get" "^uint32 " "$g_get_ref"
  check "busquill set" "" "$g_set"
  check "busctl set-property" "" "$g_set_busctl"
  check "reference set" "" "$g_set_ref"

  time_case glance-list busquill "$g_list" busctl "$g_list_busctl" reference "$g_list_ref"
  time_case glance-get busquill "$g_get" busctl "$g_get_busctl" reference "$g_get_ref"
  time_case glance-set busquill "$g_set" busctl "$g_set_busctl" reference "$g_set_ref"

  say "measuring peak memory: list, get, set"
  local c
  for c in list get set; do
    local q="g_$c" b="g_${c}_busctl" r="g_${c}_ref"
    rss[glance-$c.busquill]=$(peak_kib "${!q}")
    rss[glance-$c.busctl]=$(peak_kib "${!b}")
    rss[glance-$c.reference]=$(peak_kib "${!r}")
  done
}

# glance_target NAME LIMIT: the time target against busctl and the memory
# target against the reference.
glance_target () {
  local name=$1 limit=$2 q c d
  q=$(median_ms "$name" busquill)
  c=$(median_ms "$name" busctl)
  d=$(( ${rss[$name.busquill]} - ${rss[$name.reference]} ))
  echo
  echo "Targets: busquill ≤ ${limit}× busctl: $(ratio "$q" "$c"), $(verdict "$(awk -v a="$q" -v b="$c" 'BEGIN{print a/b}')" "$limit");"
  echo "peak memory ≤ the reference's + 1 MiB: $(mib "$d") MiB more, $(verdict "$d" 1024)."
}

glance_section () {
  echo
  echo "Measured on $glance_measured_at (load average $glance_load when it began)."
  table glance-list "list: the 200-odd names of the bus, with owners and credentials" busctl reference -- busquill busctl reference
  glance_target glance-list 0.25
  echo "busctl list asks two things of each name, one after the other; busquill asks all the names at"
  echo "once (GetNameOwner, GetConnectionCredentials), each round of calls in one write on its own"
  echo "reader of the socket. The reference makes the same calls as busquill one at a time. The floor"
  echo "under any list is one run that makes a single call: busquill get takes $(ratio "$(median_ms glance-get busquill)" "$(median_ms glance-list busctl)") of busctl list's time."
  table glance-get "get: one property" busctl reference -- busquill busctl reference
  glance_target glance-get 1.0
  table glance-set "set: one property, its type from the introspection data" busctl reference -- busquill busctl reference
  glance_target glance-set 1.0
  echo "busctl set-property is given the type on its command line; busquill and the reference"
  echo "introspect the object first to learn it."
}

glance_table () {
  echo
  echo "$glance_begin_marker"
  glance_section
  echo "$glance_end_marker"
}

glance_write_section () {
  local results=$bench/RESULTS.md
  glance_section >"$work/glance-section.md"
  if [ -f "$results" ] && grep -qxF "$glance_begin_marker" "$results" && grep -qxF "$glance_end_marker" "$results"; then
    awk -v begin="$glance_begin_marker" -v end="$glance_end_marker" -v section="$work/glance-section.md" '
      $0 == begin { print; while ((getline line < section) > 0) print line; skipping = 1; next }
      $0 == end { skipping = 0 }
      !skipping' "$results" >"$work/results.md"
  else
    # Before "## Peak memory", where a whole run writes it.
    glance_table >"$work/glance-table.md"
    awk -v section="$work/glance-table.md" '
      /^## Peak memory$/ && !done { while ((getline line < section) > 0) print line; print ""; done = 1 }
      { print }
      END { if (!done) while ((getline line < section) > 0) print line }' "$results" >"$work/results.md"
  fi
  mv "$work/results.md" "$results"
  say "wrote the list, get and set section of $results"
  cat "$work/glance-section.md"
}

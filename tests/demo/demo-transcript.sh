#!/bin/sh
# Runs scripts/demo with the programs of this build and checks its
# transcript: none of the bus's own messages in it, and every command line
# in it reads back in a shell as the words that were run.
#   demo-transcript.sh SOURCE-DIR BUILD-DIR
set -eu
source_dir=$1
build_dir=$2

# A descriptor limit the bus may not raise makes it say so on start-up
# ("Failed to set fd limit"), as it does on many machines.
ulimit -n 1024 2>/dev/null || true
transcript=$(BUSQUILL_DEMO_BUILT="$build_dir" "$source_dir/scripts/demo" 2>&1)

fail() {
  echo "FAIL: $*"
  echo "--- transcript:"
  printf '%s\n' "$transcript"
  exit 1
}

case $transcript in
  *dbus-daemon* | *"fd limit"*) fail "the bus's own messages are in the transcript" ;;
esac

# Each "$ " line is a command as a user would paste it: the shell reads it
# without complaint, and the completion request reads back as the shell
# line and the cursor at its end.
busquill() {
  if [ "$1" = complete ]; then
    [ "$#" -eq 3 ] || fail "the completion request reads back as $# words"
    [ "$3" = "${#2}" ] || fail "the cursor $3 is not at the end of the line of ${#2} bytes"
    case $2 in
      "busquill call "*" --method ") completions=$((completions + 1)) ;;
      *) fail "the completion line reads back as: $2" ;;
    esac
  fi
}
completions=0
commands=0
lines=$(printf '%s\n' "$transcript" | sed -n 's/^\$ //p')
while IFS= read -r command; do
  commands=$((commands + 1))
  sh -n -c "$command" 2>/dev/null || fail "not a shell command: $command"
  case $command in
    "busquill "*) eval "${command%%&*}" ;;
    *) fail "not a busquill command: $command" ;;
  esac
done <<LINES
$lines
LINES
[ "$commands" -ge 5 ] || fail "only $commands commands in the transcript"
[ "$completions" -eq 1 ] || fail "no completion request in the transcript"
echo "demo transcript: $commands commands, all pasteable"

#!/bin/sh
# A stand-in for mongodump and mongorestore (the MongoDB Database Tools have no
# Debian package). Copy it into a folder as `mongodump` or `mongorestore`; it
# acts by its own name and records what it was given next to itself:
#   args         one argument a line
#   config       the text of the --config file, config_mode its mode (octal)
#   stdin        what it read on standard input
#   pid          its process id; grandchild.pid when it left a child behind
# A `control` file beside it may hold lines `sleep=SECONDS`, `grandchild=1`
# (leaves a child holding standard error), `exit=CODE` and `say=TEXT` (one
# more line of output). Output lines carry a time stamp and a tab, as the
# real tools print them.
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$0")

if [ "$1" = "--version" ]; then
  echo "$name version: 100.9.4"
  echo "git version: 0123456789abcdef"
  exit 0
fi

stamp() { printf '%s\t%s\n' "2024-05-01T10:00:00.000+0000" "$1" >&2; }

echo $$ > "$here/pid"
: > "$here/args"
config=
archive=
for a in "$@"; do
  printf '%s\n' "$a" >> "$here/args"
  case "$a" in
    --config=*) config=${a#--config=} ;;
    --archive=*) archive=${a#--archive=} ;;
  esac
done
if [ -n "$config" ]; then
  cat "$config" > "$here/config"
  stat -c %a "$config" > "$here/config_mode"
fi
cat > "$here/stdin"

sleep_for=0
exit_code=0
grandchild=0
say=
if [ -f "$here/control" ]; then
  while IFS='=' read -r key value; do
    case "$key" in
      sleep) sleep_for=$value ;;
      exit) exit_code=$value ;;
      grandchild) grandchild=$value ;;
      say) say=$value ;;
    esac
  done < "$here/control"
fi

if [ "$grandchild" = 1 ]; then
  sleep 30 &
  echo $! > "$here/grandchild.pid"
fi

if [ "$name" = mongodump ]; then
  stamp "writing zv_test.items to archive '$archive'"
  # The archive's magic number, then a little body.
  [ -n "$archive" ] && printf '\155\342\231\201fake archive body\n' > "$archive"
  [ "$sleep_for" != 0 ] && sleep "$sleep_for"
  stamp "done dumping zv_test.items (3 documents)"
else
  stamp "preparing collections to restore from"
  [ "$sleep_for" != 0 ] && sleep "$sleep_for"
  stamp "finished restoring zv_test.items (3 documents, 0 failures)"
  stamp "3 document(s) restored successfully. 0 document(s) failed to restore."
fi
[ -n "$say" ] && stamp "$say"
exit "$exit_code"

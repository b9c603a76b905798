# Sourced by the Windows test scripts: starts the development server (or its CONNECT
# proxy) on the Linux side. The caller provides $work (a scratch folder), the array
# pids (every process started here is added, for the caller to stop by id) and fail.
#   devserver_start NAME SCRIPT ARGS...  -> the first line NAME printed, in $line
#   devserver_field JSON KEY             -> one member of that line
devserver_start() {
  local name=$1 fd
  shift
  mkfifo "$work/$name.fifo"
  node "$@" >"$work/$name.fifo" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}<"$work/$name.fifo"
  IFS= read -r -t 60 line <&"$fd" || fail "$name did not start: $(cat "$work/$name.err")"
}
devserver_field() { node -e 'const v = JSON.parse(process.argv[1])[process.argv[2]]; console.log(v)' "$1" "$2"; }

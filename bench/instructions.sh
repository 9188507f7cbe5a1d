#!/usr/bin/env bash
# Instructions per GET /health request, counted with callgrind, which other
# load on the machine does not disturb (unlike CPU time).
#
#   bench/instructions.sh [REVISION] [BUILD_DIR]
#
# REVISION: a git revision to count, built in a temporary worktree (default:
# the working tree as it is). BUILD_DIR: where the release build goes
# (default build/instructions for the working tree, build/instructions-REV
# for a revision). Environment:
#   INSTR_CORE    the CPU the server is pinned to (default 1)
#   INSTR_TOP     functions to list per shape, by inclusive count (default 25;
#                 0 lists none)
#   INSTR_OUT     where the callgrind dumps are kept (default BUILD_DIR/callgrind)
#   INSTR_SHAPES  shapes to count (default "pipelined kept-alive")
#   INSTR_LINES   1: build with debug information too (-g, the same code), so
#                 that callgrind_annotate --auto=yes shows the source lines
#                 (the command is printed; a revision's worktree is kept for
#                 it). The per-function table is then left out: callgrind
#                 splits each function's cost by source file.
#
# For each shape a fresh server runs under callgrind in a private network
# namespace (only lo, port 8080 nobody else's), pinned to one core; one
# connection sends "GET /health HTTP/1.1\r\nHost: x\r\n\r\n": 2,000 requests
# of warm-up, then the counters are zeroed, 20,000 requests are sent and the
# counters dumped; the count divided by 20,000 is printed.
#   pipelined:  16 requests per write, the next write once all 16 replies are in
#   kept-alive: one request per write, the next once its reply is in
# The dumps stay in INSTR_OUT for callgrind_annotate.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
revision=${1:-}
core=${INSTR_CORE:-1}
top=${INSTR_TOP:-25}
shapes=${INSTR_SHAPES:-pipelined kept-alive}

if ! command -v valgrind >/dev/null || ! command -v callgrind_control >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "valgrind is missing (run as root to install it)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null; }
fi

# The source: the working tree, or the revision checked out in a temporary
# worktree that is removed at the end.
source_dir=$repo
worktree=
cleanup() {
  # With INSTR_LINES the sources stay, for callgrind_annotate to show.
  if [ -n "$worktree" ] && [ "${INSTR_LINES:-0}" != 1 ]; then
    git -C "$repo" worktree remove --force "$worktree" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
if [ -n "$revision" ]; then
  commit=$(git -C "$repo" rev-parse --short "$revision^{commit}")
  worktree=$(mktemp -d /tmp/vantrel-instructions.XXXXXX)
  git -C "$repo" worktree add --detach "$worktree" "$commit" >/dev/null 2>&1
  source_dir=$worktree
  build_dir=${2:-$repo/build/instructions-$commit}
else
  commit="working tree at $(git -C "$repo" rev-parse --short HEAD)"
  build_dir=${2:-$repo/build/instructions}
fi
out_dir=${INSTR_OUT:-$build_dir/callgrind}
mkdir -p "$build_dir" "$out_dir"
build_dir=$(cd "$build_dir" && pwd)
out_dir=$(cd "$out_dir" && pwd)

echo "building $commit (release preset) in $build_dir"
# A revision's worktree is new each time: a cache made from another source
# directory is started afresh.
if [ -f "$build_dir/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$source_dir" "$build_dir/CMakeCache.txt"; then
  rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
fi
extra_flags=(-DCMAKE_CXX_FLAGS=)
[ "${INSTR_LINES:-0}" = 1 ] && extra_flags=(-DCMAKE_CXX_FLAGS=-g)
(cd "$source_dir" && cmake --preset release -B "$build_dir" "${extra_flags[@]}" >"$build_dir/instructions-build.log" 2>&1 &&
  cmake --build "$build_dir" --target vantrel -j4 >>"$build_dir/instructions-build.log" 2>&1) ||
  { tail -30 "$build_dir/instructions-build.log" >&2; exit 1; }
binary=$build_dir/vantrel

# The client: one connection, replies counted by the blank line that ends
# each (a 200 to GET /health has no body); the first reply's status checked.
client=$out_dir/client.py
cat >"$client" <<'EOF'
import socket, subprocess, sys, time
shape, pid, warm, counted = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
batch = 16 if shape == "pipelined" else 1
deadline = time.monotonic() + 120
while True:
    try:
        conn = socket.create_connection(("127.0.0.1", 8080))
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("the server did not accept within 120 s")
        time.sleep(0.2)
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = b""
def exchange(n):
    global pending
    for _ in range(n // batch):
        conn.sendall(request * batch)
        seen = 0
        while seen < batch:
            data = conn.recv(65536)
            if not data:
                sys.exit("the server closed the connection")
            pending += data
            ends = pending.count(b"\r\n\r\n")
            if ends:
                if not pending.startswith(b"HTTP/1.1 200 "):
                    sys.exit("unexpected reply: %r" % pending[:80])
                seen += ends
                pending = pending[pending.rindex(b"\r\n\r\n") + 4:]
        if seen != batch:
            sys.exit("more replies than requests")
exchange(warm)
subprocess.run(["callgrind_control", "--zero", pid], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
exchange(counted)
subprocess.run(["callgrind_control", "--dump", pid], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
conn.close()
EOF

# One shape: the server under callgrind and the client, in a namespace of
# their own. Prints the dump's file name.
count_shape() {
  local shape=$1 base=$out_dir/callgrind.$2
  rm -f "$base".*
  local netns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || netns=(unshare -rn)
  "${netns[@]}" bash -c '
    set -e
    ip link set lo up
    taskset -c "$1" valgrind --tool=callgrind --callgrind-out-file="$2.%p" "$3" >/dev/null 2>"$2.log" &
    server=$!
    status=0
    python3 "$4" "$5" "$server" 2000 20000 || status=$?
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    exit $status
  ' count "$core" "$base" "$binary" "$client" "$shape" || { tail -20 "$base.log" >&2; exit 1; }
  # callgrind_control --dump writes BASE.PID.1; the dump at exit is BASE.PID.
  local dump
  dump=$(ls "$base".*.1 2>/dev/null | head -1)
  [ -n "$dump" ] || { echo "no callgrind dump for $shape" >&2; exit 1; }
  echo "$dump"
}

# The release build writes source names relative to the tree, and a build
# directory inside the tree ahead of them: this directory leads that path
# back to the tree, for callgrind_annotate --include.
if [ "${INSTR_LINES:-0}" = 1 ]; then
  rm -rf "$out_dir/sources"
  mkdir -p "$out_dir/sources"
  case $build_dir in
    "$source_dir"/*)
      inside=${build_dir#"$source_dir"/}
      mkdir -p "$out_dir/sources/$(dirname "$inside")"
      ln -sfn "$source_dir" "$out_dir/sources/$inside"
      ;;
  esac
  [ -z "$worktree" ] || echo "the sources of $commit stay in $worktree (git worktree remove $worktree)"
fi

declare -A per_request
for shape in $shapes; do
  dump=$(count_shape "$shape" "$shape")
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")
  per_request[$shape]=$((total / 20000))
  echo "$shape: $total instructions over 20,000 requests: ${per_request[$shape]} per request ($dump)"
  # With debug information callgrind splits a function's cost by source file
  # (its inlined parts apart): the table is exact only without it.
  if [ "${INSTR_LINES:-0}" = 1 ]; then
    echo "  lines: (cd $source_dir && callgrind_annotate --auto=yes --threshold=100 --include=$out_dir/sources $dump)"
  elif [ "$top" -gt 0 ]; then python3 - "$dump" "$top" <<'EOF'
import re, subprocess, sys
dump, top = sys.argv[1], int(sys.argv[2])
def costs(inclusive):
    text = subprocess.run(["callgrind_annotate", "--inclusive=" + inclusive, "--threshold=100",
                           "--auto=no", dump], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+[^:]*:(.*?)(?: \[[^]]*\])?$", line)
        if m and "PROGRAM TOTALS" not in line:
            found.setdefault(m.group(2), int(m.group(1).replace(",", "")))
    return found
inclusive, own = costs("yes"), costs("no")
# The frames on the stack when the counters were zeroed (main down to the
# loop's wait) show the whole count, as self cost too: left out.
total = int(re.search(r"([\d,]+) \S+\s+PROGRAM TOTALS", subprocess.run(
    ["callgrind_annotate", "--auto=no", dump], capture_output=True, text=True).stdout).group(1).replace(",", ""))
shown = [item for item in sorted(inclusive.items(), key=lambda item: -item[1]) if item[1] < total]
print("  %9s %9s  per request: inclusive, self, function" % ("", ""))
for name, cost in shown[:top]:
    print("  %9.1f %9.1f  %s" % (cost / 20000, own.get(name, 0) / 20000, name[:160]))
EOF
  fi
done
echo
echo "instructions per request ($commit):"
for shape in $shapes; do printf '  %-11s %d\n' "$shape" "${per_request[$shape]}"; done

#!/usr/bin/env bash
# Builds the container image of the Dockerfile from a static binary with
# podman (no daemon), runs it in a private network namespace and checks it:
# GET /health answers 200, the image's own health check (/vantrel-probe)
# passes and the container reports healthy, the process runs as user 65532,
# and with --init a stop ends it at once. Storage is a scratch folder under
# build/, removed at the end: nothing is left in the host's image store.
#   scripts/check-image.sh [BINARY [ARCH]]
# BINARY defaults to build/static/vantrel, ARCH (amd64, arm64) to the
# host's; the health-check command is the vantrel-probe beside BINARY. An
# image for another architecture is built and inspected only: running it
# would need the kernel to hand foreign executables to qemu (binfmt_misc),
# which this host does not offer.
#
# Here podman runs as root with runc: crun refuses this host's mixed cgroup
# set-up; an unprivileged podman builds the image but cannot switch to user
# 65532 without subordinate id ranges.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
binary=${1:-build/static/vantrel}
host_arch=$(dpkg --print-architecture)
arch=${2:-$host_arch}
probe=$(dirname "$binary")/vantrel-probe
[[ -x $binary ]] || { echo "check-image: no binary at $binary" >&2; exit 1; }
[[ -x $probe ]] || { echo "check-image: no health-check command at $probe" >&2; exit 1; }

mkdir -p build
storage=$(mktemp -d "$root/build/podman.XXXXXX")
runroot=$(mktemp -d /tmp/vantrel-podman.XXXXXX)
podman=(podman --root "$storage" --runroot "$runroot" --storage-driver vfs
        --cgroup-manager cgroupfs --events-backend file --runtime runc)
image=localhost/vantrel:check
name=vantrel-check-$$
cleanup() {
  "${podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  "${podman[@]}" rmi -f "$image" >/dev/null 2>&1 || true
  rm -rf "$runroot" "$storage"
}
trap cleanup EXIT

# The docker format: the OCI one has no field for the HEALTHCHECK.
"${podman[@]}" build --quiet --isolation chroot --format docker --platform "linux/$arch" \
  --build-arg BINARY="$binary" --build-arg PROBE="$probe" -t "$image" . >/dev/null
size=$("${podman[@]}" image inspect "$image" --format '{{.Size}}')
files=$("${podman[@]}" image inspect "$image" --format '{{.Architecture}} {{.Config.User}} {{.Config.ExposedPorts}} {{.Config.Entrypoint}}')
echo "check-image: built $image ($size bytes): architecture, user, ports, entry point: $files"
[[ $files == "$arch 65532:65532 map[8080/tcp:{}] [/vantrel]" ]] || { echo "check-image: unexpected image config" >&2; exit 1; }
health=$("${podman[@]}" image inspect "$image" --format '{{.HealthCheck.Test}} {{.HealthCheck.Interval}} {{.HealthCheck.Timeout}}')
echo "check-image: health check, interval, timeout: $health"
[[ $health == "[CMD /vantrel-probe] 10s 5s" ]] || { echo "check-image: unexpected health check" >&2; exit 1; }
# Nothing but the two binaries: no shell, no libraries, no /etc.
mounted=$("${podman[@]}" image mount "$image")
content=$(cd "$mounted" && find . -mindepth 1 -printf '%p %m\n' | sort | tr '\n' ' ')
"${podman[@]}" image unmount "$image" >/dev/null
[[ $content == "./vantrel 555 ./vantrel-probe 555 " ]] || { echo "check-image: the image holds more than /vantrel and /vantrel-probe: $content" >&2; exit 1; }

if [[ $arch != "$host_arch" ]]; then
  echo "check-image: $arch image not run: this $host_arch host runs no foreign containers"
  exit 0
fi

# The container shares a network namespace made here for it alone: port 8080
# of the host is never touched. The limits are set because the runtime
# cannot raise them above this host's.
unshare --net -- bash -s -- "$name" "$image" "${podman[@]}" <<'INSIDE'
set -euo pipefail
name=$1 image=$2
shift 2
podman=("$@")
ip link set lo up
# podman runs a health check on its interval through a systemd timer; this
# host has no systemd, so the check is run once by hand below (the image's
# interval is checked above), and podman's complaints about the timer it
# cannot make or remove are dropped.
drop_timer_noise() { grep -v 'unable to get systemd connection' >&2 || true; }
run() {
  "${podman[@]}" run -d --name "$name" --network host --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
    "$@" "$image" </dev/null 2>&1 >/dev/null | drop_timer_noise
}
wait_200() {
  for _ in $(seq 100); do
    curl -fsS --max-time 2 -o /dev/null http://127.0.0.1:8080/health 2>/dev/null && return 0
    sleep 0.1
  done
  echo "check-image: no 200 reply to GET /health within 10 s" >&2
  "${podman[@]}" logs "$name" >&2 || true
  return 1
}
run --init
wait_200
# The container's process 1 is the init; the service is its child.
init=$("${podman[@]}" inspect "$name" --format '{{.State.Pid}}')
pid=$(awk '{print $1}' "/proc/$init/task/$init/children")
[[ $(tr '\0' ' ' <"/proc/$pid/cmdline") == "/vantrel " ]] || { echo "check-image: process $pid is not /vantrel" >&2; exit 1; }
uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[[ $uid == 65532 ]] || { echo "check-image: the service runs as uid $uid, not 65532" >&2; exit 1; }
# It runs the check through the runtime, which would read this script.
"${podman[@]}" healthcheck run "$name" </dev/null || { echo "check-image: podman healthcheck run failed" >&2; exit 1; }
health=$("${podman[@]}" inspect "$name" --format '{{.State.Health.Status}}')
[[ $health == healthy ]] || { echo "check-image: the container reports '$health', not healthy" >&2; exit 1; }
started=$(date +%s%N)
"${podman[@]}" stop -t 5 "$name" 2>&1 >/dev/null | drop_timer_noise
took=$(( ($(date +%s%N) - started) / 1000000 ))
status=$("${podman[@]}" inspect "$name" --format '{{.State.ExitCode}}')
logs=$("${podman[@]}" logs "$name" 2>&1)
"${podman[@]}" rm -f "$name" 2>&1 >/dev/null | drop_timer_noise
echo "check-image: GET /health 200 as uid $uid; /vantrel-probe health check passed, $health; stopped with --init in $took ms, exit status $status"
[[ $status == 143 ]] || { echo "check-image: a stop should end it by SIGTERM (143)" >&2; exit 1; }
[[ -z $logs ]] || { echo "check-image: the service logged: $logs" >&2; exit 1; }
INSIDE

#!/bin/sh
# CPU use of the real client on an X server of its own with a system tray (trayer), against a
# stand-in helper that sends one connected status a second: started into the tray, then with
# each tab shown. CPU of all the client's threads, from /proc/PID/task/*/schedstat.
# Usage: sh bench/client_cpu.sh [build dir, default build-release] [seconds per phase, default 30]
# QELMOR_STANDIN_MOVING=1 moves the status's counters every second (traffic, probes, handshake);
# QELMOR_BENCH_SHOTS=DIR saves a screenshot of each tab there.
set -eu
for tool in xvfb-run trayer xdotool python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (sh scripts/deps.sh test)" >&2; exit 1; }
done
build=$(cd "${1:-build-release}" && pwd)
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QELMOR_BENCH_X:-}" ]; then
    # -ac: the client may run as another user than the X server.
    QELMOR_BENCH_X=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -ac" \
        sh "$0" "$build" "$seconds"
fi

work=$(mktemp -d)
mkdir -m 0700 "$work/run"
mkdir -p "$work/home/.config/QELMOR"
# The hub feed would poll 10.0.0.1: a closed port on loopback instead.
cat >"$work/home/.config/QELMOR/qelmor-client.conf" <<CONF
[network]
url=http://127.0.0.1:9/api/client/network
[boards]
url=http://127.0.0.1:9/api/client/boards
CONF
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
export QT_QPA_PLATFORM=xcb QELMOR_CLIENT_HELPER="$here/standin_helper.py"
export QELMOR_CLIENT_HELPER_DIRECT=1
export QELMOR_STANDIN_STATUS="$here/../tests/client/fixtures/status/connected.json"
# Run as root, the client would host the engine itself on this computer's network: run it as an
# ordinary user instead.
as_user=
if [ "$(id -u)" = 0 ]; then
    chown -R nobody "$work"
    as_user="runuser -u nobody --"
fi
start_client() {
    $as_user env HOME="$HOME" sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" \
        "$build/client/qelmor-client" "$@"
}

trayer --edge top --width 10 >/dev/null 2>&1 &
tray=$!
client=
finish() {
    [ -n "$client" ] && kill "$client" 2>/dev/null
    kill "$tray" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
trap "exit 1" INT TERM
sleep 2

# CPU nanoseconds of each thread, one "tid ns" a line.
threads() {
    for f in /proc/"$client"/task/*/schedstat; do
        t=${f%/schedstat}
        printf '%s %s\n' "${t##*/}" "$(cut -d' ' -f1 "$f" 2>/dev/null || echo 0)"
    done
}
measure() {
    sleep 3 # let what the last step started settle
    threads >"$work/start"
    : >"$work/seen"
    t0=$(date +%s%N)
    i=0
    # Sampled each second, so that a thread that ends meanwhile still counts.
    while [ "$i" -lt "$seconds" ]; do
        sleep 1
        threads >>"$work/seen"
        i=$((i + 1))
    done
    t1=$(date +%s%N)
    awk -v w=$((t1 - t0)) -v what="$1" '
        FNR == NR { start[$1] = $2; next }
        { if ($2 > last[$1]) last[$1] = $2 }
        END {
            for (t in last) c += last[t] - start[t]
            printf "%-22s %.3f %% of one core (%.1f ms CPU in %.1f s)\n", what, 100 * c / w, c / 1e6, w / 1e9
        }' "$work/start" "$work/seen"
}

start_client --minimized >"$work/client.log" 2>&1 &
sleep 5
client=$(cat "$work/pid")
if ! [ -e /proc/"$client"/schedstat ]; then
    echo "the client did not start:" >&2
    cat "$work/client.log" >&2
    exit 1
fi
measure "hidden in the tray"
# A second start hands over to the running client, which shows its window.
(start_client >/dev/null 2>&1) || true
window=$(xdotool search --sync --onlyvisible --name "QELMOR Client" | head -n 1)
xdotool windowfocus --sync "$window" 2>/dev/null || true
measure "Connection tab"
# The four tabs share the bar under the 44 px top bar of the 380 px wide window.
x=47
for tab in Network Journal Reserve; do
    x=$((x + 95))
    xdotool mousemove --window "$window" "$x" 63 click 1
    measure "$tab tab"
    [ -z "${QELMOR_BENCH_SHOTS:-}" ] || import -window root "$QELMOR_BENCH_SHOTS/$tab.png"
done

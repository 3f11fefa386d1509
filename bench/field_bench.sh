#!/bin/sh
# Speed of the helper in the field network: runs qelmor-client-helper against the test bench
# (tests/support/fieldnet, a hub and babeld routers in network namespaces) with the routers
# announcing 200 prefixes, lets it bind itself through the stand-in enrollment server, and once
# it is connected reports its CPU time for every minute and its resident memory, at minute 1 and
# at the last minute. Beside it, over the same minutes, babeld listens on the client's radio
# interface to the same mesh (announcing nothing, its routes kept out of the main table), as a
# yardstick of what hearing this mesh costs. Goals while connected and idle: under 0.5 % of one
# core on average, at most 3 times babeld's CPU time, and memory that does not grow.
# --no-babeld leaves the yardstick out (its goal then counts as met).
#
# Run by hand as root (not in CI), from a build that has the tests (for qelmor-test-fieldnet):
#   sh bench/field_bench.sh [--short] [--minutes N] [--build DIR] [--prefixes N]
#                           [--routers 2,3] [--no-babeld] [--keep] HELPER
# --short is 2 minutes instead of 10. Everything runs in a private network namespace
# (tests/support/in-netns.sh); the machine's own network is never touched. Measure a release
# build of the helper: a sanitizer build is far slower and bigger.
# Exit codes: 0 goals met, 1 a goal missed, 2 the bench could not run.
# shellcheck disable=SC2317 # the functions below that look unused run from the traps
set -eu

me=field_bench.sh
repo=$(cd "$(dirname "$0")/.." && pwd)
minutes=10
build=
prefixes=200
routers=2,3
client=200
keep=0
helper=
yardstick=1
ratio_goal=3

usage() {
    sed -n '2,/^# Exit codes/s/^# \{0,1\}//p' "$0"
    exit 0
}
fail() {
    echo "$me: $*" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case $1 in
        --short) minutes=2 ;;
        --minutes) minutes=${2:?}; shift ;;
        --build) build=${2:?}; shift ;;
        --prefixes) prefixes=${2:?}; shift ;;
        --routers) routers=${2:?}; shift ;;
        --keep) keep=1 ;;
        --no-babeld) yardstick=0 ;;
        -h | --help) usage ;;
        -*) fail "unknown option $1" ;;
        *) [ -z "$helper" ] || fail "one helper only"; helper=$1 ;;
    esac
    shift
done

[ -n "$helper" ] || fail "give the path of qelmor-client-helper (see --help)"
[ -f "$helper" ] || fail "no helper program at '$helper' (build qelmor-client-helper first)"
[ -x "$helper" ] || fail "'$helper' is not executable"
case $minutes in '' | *[!0-9]* | 0) fail "--minutes wants a whole number above 0" ;; esac
[ "$(id -u)" = 0 ] || fail "needs root: the bench builds network namespaces"
if [ -z "$build" ]; then
    for d in "$repo/build" "$repo/build-test"; do
        [ -x "$d/tests/qelmor-test-fieldnet" ] && build=$d && break
    done
fi
tool=${build:-$repo/build}/tests/qelmor-test-fieldnet
[ -x "$tool" ] || fail "no $tool: build the tests (or give --build DIR)"

# Once more, inside a private network and mount namespace of our own.
if [ "${QELMOR_FIELD_BENCH_INNER:-}" != 1 ]; then
    helper=$(cd "$(dirname "$helper")" && pwd)/$(basename "$helper")
    set -- --minutes "$minutes" --build "$build" --prefixes "$prefixes" --routers "$routers"
    [ "$keep" = 1 ] && set -- "$@" --keep
    [ "$yardstick" = 0 ] && set -- "$@" --no-babeld
    QELMOR_FIELD_BENCH_INNER=1 exec "$repo/tests/support/in-netns.sh" sh "$0" "$@" "$helper"
fi
grep -q ' /run/netns tmpfs ' /proc/self/mounts || fail "not in the private namespace of in-netns.sh"

work=$(mktemp -d /tmp/qelmor-field-bench.XXXXXX)
events=$work/events.jsonl
tool_pid=
helper_pid=
reader_pid=
babeld_pid=
ok=0

# Whether process $1 runs (an ended child stays a zombie until waited for).
alive() {
    s=$(sed -n 's/.*) \(.\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$s" ] && [ "$s" != Z ]
}
# Waits up to $2 tenths of a second for process $1 to end; true when it did.
ended_within() {
    i=0
    while alive "$1"; do
        [ "$i" -ge "$2" ] && return 1
        i=$((i + 1))
        sleep 0.1
    done
}
# Ends process $1 by its pid: SIGTERM, SIGKILL after $2 tenths of a second.
end_process() {
    [ -n "$1" ] || return 0
    if ! ended_within "$1" 0; then
        kill -TERM "$1" 2>/dev/null || true
        ended_within "$1" "$2" || kill -KILL "$1" 2>/dev/null || true
    fi
    wait "$1" 2>/dev/null || true
}
cleanup() {
    if [ -n "$helper_pid" ] && alive "$helper_pid"; then
        printf '%s\n' '{"cmd":"stop"}' >&3 2>/dev/null || true
        ended_within "$helper_pid" 100 || true
    fi
    exec 3>&-
    end_process "$helper_pid" 30
    end_process "$reader_pid" 30
    end_process "$babeld_pid" 30
    end_process "$tool_pid" 100 # it tears the field network down
    if [ "$keep" = 1 ] || [ "$ok" != 1 ]; then
        echo "logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

last_status() {
    tail -n 50 "$events" | grep '"evt":"status"' | tail -n 1
}
state_of() {
    # Keys come sorted, so the top-level "state" is the one right before "version".
    printf '%s\n' "$1" | sed -n 's/.*"state":"\([a-z]*\)","version".*/\1/p'
}
radio_paths() {
    printf '%s\n' "$1" | grep -o '"path":"radio"' | wc -l
}
cpu_ticks() {
    read -r stat <"/proc/$helper_pid/stat" || return 1
    # shellcheck disable=SC2086
    set -- ${stat##*) }
    echo $((${12} + ${13})) # utime and stime
}
# CPU time of every thread of process $1 in nanoseconds: ticks of 10 ms are too coarse for
# babeld's few milliseconds a minute.
cpu_ns() {
    cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
}
rss_kb() {
    sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$helper_pid/status"
}

# The field network, with the enrollment server armed for our client number.
"$tool" --routers "$routers" --prefixes "$prefixes" --client "$client" \
    --env "$work/fieldnet.env" >"$work/fieldnet.log" 2>&1 &
tool_pid=$!
i=0
until [ -f "$work/fieldnet.env" ]; do
    alive "$tool_pid" || fail "the field network did not come up: $(cat "$work/fieldnet.log")"
    [ "$i" -lt 600 ] || fail "the field network did not come up within 60 s"
    i=$((i + 1))
    sleep 0.1
done
# shellcheck source=/dev/null
. "$work/fieldnet.env"
echo "field network: routers $FIELDNET_ROUTERS announcing $FIELDNET_PREFIXES prefixes," \
    "radio link $FIELDNET_RADIO, uplink $FIELDNET_UPLINK, enrollment $FIELDNET_ENROLL_URL"
if grep -aq AddressSanitizer "$helper"; then
    echo "note: $helper is a sanitizer build; its figures are far above a release build's"
fi

# The helper, started directly as the client does with QELMOR_CLIENT_HELPER_DIRECT. Its output
# goes into a pipe, as into the client's, and a reader of its own copies it to the events file.
mkdir -m 700 "$work/run" "$work/data"
mkfifo "$work/in" "$work/out"
: >"$events"
cat "$work/out" >"$events" &
reader_pid=$!
QELMOR_CLIENT_RUNTIME_DIR=$work/run QELMOR_CLIENT_DATA_DIR=$work/data \
    QELMOR_CLIENT_ALLOW_VIRTUAL_NICS=1 "$helper" <"$work/in" >"$work/out" 2>"$work/helper.err" &
helper_pid=$!
exec 3>"$work/in"
printf '{"cmd":"start","server":"%s","radioMode":"auto","connect":true}\n' \
    "$FIELDNET_ENROLL_URL" >&3
printf '{"cmd":"claim","code":"BENCH%03d","label":"field bench","id":101}\n' "$client" >&3

echo "waiting for the helper to bind itself and connect..."
i=0
while :; do
    alive "$helper_pid" || fail "the helper ended: $(tail -n 5 "$work/helper.err")"
    if grep '"cmd":"claim"' "$events" | grep -q '"ok":false'; then
        fail "the claim was refused: $(grep '"cmd":"claim"' "$events" | tail -n 1)"
    fi
    status=$(last_status)
    [ "$(state_of "$status")" = connected ] && break
    [ "$i" -lt 1200 ] || fail "not connected within 120 s (state: $(state_of "$status"))"
    i=$((i + 1))
    sleep 0.1
done
# The load is the radio side carrying every prefix: without them all the figures say little.
i=0
while [ "$(radio_paths "$(last_status)")" -lt "$FIELDNET_PREFIXES" ]; do
    alive "$helper_pid" || fail "the helper ended: $(tail -n 5 "$work/helper.err")"
    [ "$i" -lt 60 ] || fail "only $(radio_paths "$(last_status)") of $FIELDNET_PREFIXES prefixes" \
        "on the radio path after 60 s"
    i=$((i + 1))
    sleep 1
done
echo "connected; all $FIELDNET_PREFIXES prefixes on the radio path"

if [ "$yardstick" = 1 ]; then
    babeld=$(command -v babeld || true)
    [ -n "$babeld" ] || fail "babeld is not installed (or give --no-babeld)"
    # A listener like the helper: it learns the mesh's routes but announces none and keeps them
    # in a table of its own, so that the helper's routes and checks stay as they are.
    cat >"$work/babeld.conf" <<CONF
interface $FIELDNET_RADIO type wired
redistribute local deny
redistribute deny
export-table 200
skip-kernel-setup true
CONF
    "$babeld" -c "$work/babeld.conf" -I "$work/babeld.pid" -S "$work/babeld.state" \
        >"$work/babeld.log" 2>&1 &
    babeld_pid=$!
    i=0
    while [ "$(ip -4 route show table 200 proto babel 2>/dev/null | wc -l)" -lt "$FIELDNET_PREFIXES" ]; do
        alive "$babeld_pid" || fail "babeld ended: $(tail -n 5 "$work/babeld.log")"
        [ "$i" -lt 60 ] || fail "babeld heard only" \
            "$(ip -4 route show table 200 proto babel | wc -l) of $FIELDNET_PREFIXES prefixes in 60 s"
        i=$((i + 1))
        sleep 1
    done
    echo "babeld on $FIELDNET_RADIO hears all $FIELDNET_PREFIXES prefixes"
    # Past its start-up, in the steady state the helper is measured in too.
    sleep 5
fi

hz=$(getconf CLK_TCK)
start_ticks=$(cpu_ticks)
prev=$start_ticks
helper_ns0=$(cpu_ns "$helper_pid")
helper_ns=$helper_ns0
babeld_ns0=0
[ -z "$babeld_pid" ] || babeld_ns0=$(cpu_ns "$babeld_pid")
babeld_ns=$babeld_ns0
rss_first=
rss_last=
worst=0
echo "minute  cpu s  % core  rss MiB  state       radio  babeld % core  ratio"
m=1
while [ "$m" -le "$minutes" ]; do
    sleep 60
    alive "$helper_pid" || fail "the helper ended at minute $m"
    [ -z "$babeld_pid" ] || alive "$babeld_pid" || fail "babeld ended at minute $m"
    now=$(cpu_ticks)
    h_ns=$(cpu_ns "$helper_pid")
    b_ns=0
    [ -z "$babeld_pid" ] || b_ns=$(cpu_ns "$babeld_pid")
    rss=$(rss_kb)
    [ -n "$rss_first" ] || rss_first=$rss
    rss_last=$rss
    status=$(last_status)
    line=$(awk -v d=$((now - prev)) -v hz="$hz" -v m="$m" -v r="$rss" -v s="$(state_of "$status")" \
        -v p="$(radio_paths "$status")" -v h=$((h_ns - helper_ns)) -v b=$((b_ns - babeld_ns)) \
        -v y="$yardstick" \
        'BEGIN { printf "%6d %6.2f %7.3f %8.1f  %-11s %5d", m, h / 1e9, 100 * h / 6e10, r / 1024, s, p
                 if (y == 1) printf "  %13.3f  %5.1f", 100 * b / 6e10, (b > 0 ? h / b : 0) }')
    echo "$line"
    [ "$(state_of "$status")" = connected ] || worst=1
    [ "$(radio_paths "$status")" -ge "$FIELDNET_PREFIXES" ] || worst=1
    prev=$now
    helper_ns=$h_ns
    babeld_ns=$b_ns
    m=$((m + 1))
done

# Goals: the average over the run, and no growth beyond 1 MiB of allocator noise.
cpu_ok=$(awk -v d=$((helper_ns - helper_ns0)) -v n="$minutes" \
    'BEGIN { a = 100 * d / (6e10 * n); printf "%.3f %s", a, (a < 0.5 ? "met" : "missed") }')
ratio_ok="- met"
if [ "$yardstick" = 1 ]; then
    ratio_ok=$(awk -v h=$((helper_ns - helper_ns0)) -v b=$((babeld_ns - babeld_ns0)) \
        -v g="$ratio_goal" \
        'BEGIN { r = b > 0 ? h / b : 1e9; printf "%.2f %s", r, (r <= g ? "met" : "missed") }')
fi
mem_ok=$(awk -v a="$rss_first" -v b="$rss_last" \
    'BEGIN { printf "%+.1f %s", (b - a) / 1024, (b - a <= 1024 ? "met" : "missed") }')
echo "CPU: ${cpu_ok% *} % of one core on average (goal under 0.5 %): ${cpu_ok#* }"
if [ "$yardstick" = 1 ]; then
    echo "babeld on the same mesh: $(awk -v d=$((babeld_ns - babeld_ns0)) -v n="$minutes" \
        'BEGIN { printf "%.3f", 100 * d / (6e10 * n) }') % of one core;" \
        "helper/babeld ${ratio_ok% *} (goal at most ${ratio_goal}): ${ratio_ok#* }"
fi
echo "memory: $(awk -v a="$rss_first" 'BEGIN { printf "%.1f", a / 1024 }') MiB at minute 1," \
    "$(awk -v b="$rss_last" 'BEGIN { printf "%.1f", b / 1024 }') MiB at minute $minutes" \
    "(${mem_ok% *} MiB; goal: no growth): ${mem_ok#* }"
[ "$worst" = 0 ] || echo "at some minute the helper was not connected or not on the radio path"

ok=1
case "$cpu_ok $ratio_ok $mem_ok $worst" in
    *missed* | *1) exit 1 ;;
esac
exit 0

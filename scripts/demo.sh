#!/usr/bin/env bash
# The whole product in one command, on this machine: a reference receiver on
# loopback announcing itself by DNS-SD, its DAC clock set 80 ppm fast;
# tsrhost running a fresh machine, the driver installed with tsrinstall, the
# receiver found and chosen with tsrctl; a steady tone while the driver
# follows the DAC's clock, then a 24-bit/192 kHz tone and a DSD file played
# into the virtual speaker; the driver's trace and status, a picture of the
# receiver's timeline and a verdict checked against the recordings.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

# Every step says when it began (seconds since the demo started) and, when
# the next begins, how long it took.
demo_start=$EPOCHREALTIME
step_start=$demo_start
step_open=0
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
end_step() { if [ "$step_open" = 1 ]; then printf '   (step took %s s)\n' "$(since "$step_start")"; fi; }
say() {
  end_step
  step_open=1
  step_start=$EPOCHREALTIME
  printf '\n== [at %s s] %s\n' "$(since "$demo_start")" "$*"
}
fail() { printf '\nDEMO FAILED after %s s: %s\n' "$(since "$demo_start")" "$*" >&2; exit 1; }

work=$(mktemp -d /tmp/tessora-demo.XXXXXX)
root="$work/machine"
# The Windows programs (tsrctl, tsrinstall) find the machine by this.
export TESSORA_ROOT="$root"
records="$work/recordings"
mkdir -p "$records"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

say "Installing what is missing (Debian packages)"
bash scripts/install-deps.sh

build=${DEMO_BUILD:-build}
build_log="$work/build.log"
say "Building the driver image, tsrhost, the tools and the receiver (output in $build_log)"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j"$(nproc)" --target tessora_image tsrhost tsrplay tsrtrace tsreceiver-cli tsrctl \
    tsrinstall; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  fail "the build failed (the whole output is in $build_log)"
fi
bin() { echo "$repo/$build/$1"; }

say "Making the test signals"
python3 - "$work" <<'PY'
import math, struct, sys
work = sys.argv[1]
# 2 s of a 1 kHz tone, 24-bit/192 kHz stereo, -6 dBFS, a touch of the
# right channel's phase shifted so the channels differ.
rate, secs = 192000, 2
frames = bytearray()
for n in range(rate * secs):
    for ph in (0.0, 0.5):
        v = int(round(0.5 * 8388607 * math.sin(2 * math.pi * 1000 * n / rate + ph)))
        frames += struct.pack('<i', v)[:3]
fmt = struct.pack('<HHIIHH', 1, 2, rate, rate * 6, 6, 24)
riff = b'WAVE' + b'fmt ' + struct.pack('<I', 16) + fmt + b'data' + struct.pack('<I', len(frames)) + bytes(frames)
open(f'{work}/tone-192k24.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(riff)) + riff)

# 1 s of DSD64 stereo: a 1 kHz tone through a first-order delta-sigma
# modulator, stored as DSF (blocks of 4096 bytes per channel, LSB first).
dsd_rate, block = 2822400, 4096
blocks = dsd_rate // 8 // block
chans = []
for ph in (0.0, 0.5):
    out, acc, byte = bytearray(), 0.0, 0
    for n in range(blocks * block * 8):
        x = 0.5 * math.sin(2 * math.pi * 1000 * n / dsd_rate + ph)
        bit = 1 if acc >= 0 else 0
        acc += x - (1.0 if bit else -1.0)
        byte |= bit << (n & 7)          # LSB first
        if n & 7 == 7:
            out.append(byte); byte = 0
    chans.append(out)
data = bytearray()
for b in range(blocks):
    for c in chans:
        data += c[b * block:(b + 1) * block]
fmt = struct.pack('<4sQIIIIIIQII', b'fmt ', 52, 1, 0, 2, 2, dsd_rate, 1, blocks * block * 8, block, 0)
datachunk = b'data' + struct.pack('<Q', 12 + len(data)) + bytes(data)
total = 28 + len(fmt) + len(datachunk)
open(f'{work}/tone-dsd64.dsf', 'wb').write(b'DSD ' + struct.pack('<QQQ', 28, total, 0) + fmt + datachunk)
PY
ls -l "$work"/tone-*

# The receiver's DAC clock runs this much fast; the driver must follow it. Its
# clock loop has a 6 s time constant instead of the default 20 s, so that the
# trim settles within the steady tone below.
dac_ppm=80
loop_seconds=6
settle_seconds=30
say "Starting the reference receiver on loopback, its DAC clock ${dac_ppm} ppm fast (recording to $records)"
"$(bin receiver/tsreceiver)" --address 127.0.0.1 --port 0 --name "Demo DAC" --record "$records" \
  --ppm "$dac_ppm" --loop-seconds "$loop_seconds" \
  --wav-pack24 --timeline "$work/timeline.csv" --stats-json "$work/receiver-stats.json" \
  >"$work/receiver.log" 2>&1 &
pids+=($!)
receiver_pid=$!
wait_for 20 grep -qs 'listening' "$work/receiver.log" || { cat "$work/receiver.log"; fail "the receiver did not start"; }
port=$(grep -m1 -o '127\.0\.0\.1:[0-9]*' "$work/receiver.log" | cut -d: -f2)
echo "receiver listening on 127.0.0.1:$port"

wait_for 20 grep -qs 'announced as' "$work/receiver.log" || { cat "$work/receiver.log"; fail "the receiver did not announce itself"; }
grep -m1 'announced as' "$work/receiver.log"

say "Starting tsrhost on a fresh machine root ($root)"
"$(bin host/tsrhost)" --root "$root" >"$work/tsrhost.out" 2>&1 &
pids+=($!)
host_pid=$!
wait_for 30 grep -qs 'ready' "$work/tsrhost.out" || { cat "$work/tsrhost.out"; fail "tsrhost did not start"; }
cat "$work/tsrhost.out"

say "tsrinstall install $build/drivers/tessora.inf"
"$(bin windows/installer/tsrinstall)" install "$repo/$build/drivers/tessora.inf" || fail "tsrinstall install failed"
"$(bin windows/installer/tsrinstall)" status

say "tsrctl list: the receivers on this machine's network (loopback)"
"$(bin windows/control-tool/tsrctl)" list >"$work/list.txt" 2>&1 || true
cat "$work/list.txt"
grep -q "Demo DAC" "$work/list.txt" || fail "tsrctl list did not find \"Demo DAC\""

say "tsrctl receiver \"Demo DAC\": chosen by name, saved, in use at once"
"$(bin windows/control-tool/tsrctl)" receiver "Demo DAC" || fail "tsrctl receiver failed"
# Online once the receiver has answered the driver's HELLO.
online() {
  "$(bin windows/control-tool/tsrctl)" status >"$work/status.txt" 2>&1 || true
  grep -qE "127\.0\.0\.1:$port(，|（)在线" "$work/status.txt"
}
wait_for 20 online || { cat "$work/status.txt"; fail "the driver did not reach the receiver"; }

say "Watching the driver's trace events"
"$(bin host/tsrtrace)" --root "$root" >"$work/trace.txt" 2>&1 &
pids+=($!)
trace_pid=$!

say "Playing a steady tone for ${settle_seconds} s while the driver follows the DAC's clock"
"$(bin host/tsrplay)" --root "$root" --quiet --tone 1000 --seconds "$settle_seconds"
"$(bin windows/control-tool/tsrctl)" status | grep -E 'trim' || true

say "Playing the 24-bit/192 kHz tone (exclusive: the file's own format)"
"$(bin host/tsrplay)" --root "$root" --exclusive "$work/tone-192k24.wav"

say "Playing the DSD file (sent as DoP; the driver sends it on as native DSD)"
"$(bin host/tsrplay)" --root "$root" "$work/tone-dsd64.dsf"

say "tsrctl status: the driver's status record"
"$(bin windows/control-tool/tsrctl)" status

# The streams are ended when the receiver has written their summaries.
all_ended() { [ "$(find "$records" -name '*.json' | wc -l)" -ge 3 ]; }
wait_for 20 all_ended || fail "the receiver did not close all three streams"

say "The driver's trace (first lines of each kind)"
kill "$trace_pid" 2>/dev/null || true
wait "$trace_pid" 2>/dev/null || true
awk '{ k = $2; if (seen[k]++ < 2) print }' "$work/trace.txt" | head -20

say "tsrinstall uninstall: the device goes, the driver is unloaded"
"$(bin windows/installer/tsrinstall)" uninstall || fail "tsrinstall uninstall failed"
grep -E 'uninstalled' "$root/tsrhost.log" | tail -1

say "Stopping tsrhost and the receiver"
kill -TERM "$host_pid"
host_status=0
wait "$host_pid" || host_status=$?
tail -2 "$root/tsrhost.log"
kill -TERM "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true

say "Drawing the receiver's timeline"
png="$work/timeline.png"
python3 - "$work/timeline.csv" "$records" "$work/marks.gp" "$work/labels.gp" <<'PY'
import csv, glob, json, sys
# Where each stream begins and ends: dashed lines on every panel, and on the
# trim panel a label naming the stream (staggered, since the short streams
# at the end lie close together).
rows = list(csv.DictReader(open(sys.argv[1])))
names = {}
for path in glob.glob(sys.argv[2] + '/*.json'):
    j = json.load(open(path))
    f = j.get('format', {})
    names[str(j.get('stream_id'))] = (f.get('dsd') if f.get('kind') == 'dsd'
                                      else f"{f.get('sample_rate', 0) / 1000:g} kHz/{f.get('valid_bits')}")
marks, ends, labels, prev, n = [], [], [], '', 0
end = float(rows[-1]['time_s']) if rows else 1.0
for r in rows + [{'time_s': rows[-1]['time_s'] if rows else '0', 'stream': ''}]:
    s, t = r['stream'], float(r['time_s'])
    if s == prev:
        continue
    if prev:
        ends.append(f"set arrow from {t},graph 0 to {t},graph 1 nohead dashtype 3 lw 2 lc rgb '#c03030'")
    if s:
        marks.append(f"set arrow from {t},graph 0 to {t},graph 1 nohead dashtype 2 lc rgb '#208020'")
        n += 1
        y = 0.93 - 0.13 * ((n - 1) % 4)
        side = 'left offset 0.4,0' if t < end / 2 else 'right offset -0.4,0'
        labels.append(f"set label 'start of stream {n}: {names.get(s, s)}' at {t},graph {y} {side} "
                      f"textcolor rgb '#208020'")
    prev = s
labels.append("set label 'green: a stream starts; red: it ends' at graph 0.01,graph 0.06 textcolor rgb '#505050'")
# Ends drawn after starts, so that an end beside the next start shows.
open(sys.argv[3], 'w').write('\n'.join(marks + ends) + '\n')
open(sys.argv[4], 'w').write('\n'.join(labels) + '\n')
PY
tmax=$(tail -n 1 "$work/timeline.csv" | cut -d, -f1)
gnuplot <<GP
set datafile separator ','
set terminal pngcairo size 1100,1000 font 'sans,10'
set output '$png'
set multiplot layout 4,1 title "Receiver timeline: its DAC clock runs ${dac_ppm} ppm fast; the driver's trim should settle there\n(the demo's receiver uses a ${loop_seconds} s clock loop, 20 s by default; the trim starts from zero with every stream)"
set lmargin at screen 0.09
set rmargin at screen 0.97
set xrange [0:$tmax]
set grid
set key off
load '$work/marks.gp'
load '$work/labels.gp'
set label 'DAC clock +${dac_ppm} ppm' at graph 0.01,first ${dac_ppm} offset 0,0.7 textcolor rgb '#606060'
set ylabel 'trim (ppm)'
plot '$work/timeline.csv' every ::1 using 1:(\$2/1000) with lines lw 2 lc rgb '#7030a0', \
  ${dac_ppm} with lines dashtype 2 lw 1.5 lc rgb '#606060'
unset label
set ylabel 'buffer (ms)'
plot '$work/timeline.csv' every ::1 using 1:6 with lines lw 2
set ylabel 'latency (ms)'
plot '$work/timeline.csv' every ::1 using 1:4 with lines lw 2
set ylabel 'datagrams/s'
set xlabel 'time since the receiver started (s)'
plot '$work/timeline.csv' every ::1 using 1:5 with lines lw 2
unset multiplot
GP
echo "picture: $png"

say "Verdict"
verdict=0
python3 - "$work" "$records" "$dac_ppm" <<'PY' || verdict=$?
import csv, glob, json, struct, sys
work, records, dac_ppm = sys.argv[1], sys.argv[2], float(sys.argv[3])

def wav_data(path):
    b = open(path, 'rb').read()
    at = 12
    while at + 8 <= len(b):
        size = struct.unpack_from('<I', b, at + 4)[0]
        if b[at:at + 4] == b'data':
            return b[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return b''

def dsf_channels(path):
    b = open(path, 'rb').read()
    fmt_at = 28
    block = struct.unpack_from('<I', b, fmt_at + 44)[0]
    data_at = fmt_at + struct.unpack_from('<Q', b, fmt_at + 4)[0]
    size = struct.unpack_from('<Q', b, data_at + 4)[0] - 12
    data = b[data_at + 12:data_at + 12 + size]
    chans = [bytearray(), bytearray()]
    for at in range(0, len(data) - 2 * block + 1, 2 * block):
        chans[0] += data[at:at + block]
        chans[1] += data[at + block:at + 2 * block]
    return chans

summaries = [json.load(open(s)) for s in sorted(glob.glob(records + '/*.json'))]
def stream(pred):
    return next((j for j in summaries if pred(j.get('format', {}))), None)

ok = True
print('What was compared:')
# The tone played while the driver followed the DAC: the trim it ended with.
tone = summaries[0] if summaries else None
if tone:
    rows = [r for r in csv.DictReader(open(work + '/timeline.csv')) if r['stream'] == str(tone['stream_id'])]
    # The mean over its last 5 s (50 reports): the sender's own jitter
    # moves each single report.
    last = [int(r['trim_ppb']) / 1000 for r in rows[-50:]]
    trim = sum(last) / len(last) if last else float('nan')
    settled = abs(trim - dac_ppm) <= 10
    ok = ok and settled
    print(f"  clock: the trim over the last 5 s of the steady tone (stream {tone['stream_id']}) was "
          f"{trim:+.1f} ppm on average ({min(last, default=0):+.1f} to {max(last, default=0):+.1f}); the DAC "
          f"runs {dac_ppm:+.0f} ppm: {'followed' if settled else 'NOT followed'} (within 10 ppm)")

# The 24-bit file, against what the receiver recorded of its stream.
pcm = stream(lambda f: f.get('kind') == 'pcm' and f.get('sample_rate') == 192000)
sent = wav_data(work + '/tone-192k24.wav')
got = wav_data(pcm['file']) if pcm else b''
if len(sent) > 0 and got[:len(sent)] == sent:
    pad = got[len(sent):]
    silent = not any(pad)
    ok = ok and silent
    print(f'  PCM 24-bit/192 kHz: bit-exact, all {len(sent)} bytes of the file\'s audio; the recording holds '
          f'{len(pad)} bytes ({len(pad) // 6} frames) more, the padding the audio engine adds at the stream\'s '
          f"end: {'all silence' if silent else 'NOT silence'}")
else:
    ok = False
    diff = next((i for i, (a, c) in enumerate(zip(sent, got)) if a != c), min(len(sent), len(got)))
    print(f'  PCM 24-bit/192 kHz: NOT bit-exact (first difference at byte {diff}; recorded {len(got)} of {len(sent)})')

dsd = stream(lambda f: f.get('kind') == 'dsd')
if not dsd:
    ok = False
    print('  DSD: did not arrive as native DSD (no DSD stream recorded)')
else:
    sent_l, sent_r = dsf_channels(work + '/tone-dsd64.dsf')
    got_l, got_r = dsf_channels(dsd['file'])
    if got_l[:len(sent_l)] == sent_l and got_r[:len(sent_r)] == sent_r:
        # Past the file's end: the engine's padding, sent as DSD idle (0x69,
        # 0x96 in the file's bit order), then the zeros that fill the last block.
        tail = got_l[len(sent_l):] + got_r[len(sent_r):]
        idle = sum(1 for b in tail if b == 0x96)
        zero = sum(1 for b in tail if b == 0)
        clean = idle + zero == len(tail)
        ok = ok and clean
        print(f"  DSD: arrived as native {dsd['format'].get('dsd')} ({dsd['format'].get('sample_rate')} Hz), "
              f'bit-exact, all {len(sent_l) + len(sent_r)} bytes of the file; after them {idle} bytes of DSD idle '
              f'(the engine\'s padding at the stream\'s end) and {zero} zero bytes filling the last block'
              f"{'' if clean else ', and OTHER bytes'}")
    else:
        ok = False
        print('  DSD: arrived as native DSD but the bits differ')
for j in summaries:
    f = j.get('format', {})
    what = (f"native {f.get('dsd')} ({f.get('sample_rate')} Hz)" if f.get('kind') == 'dsd'
            else f"PCM {f.get('valid_bits')}-bit at {f.get('sample_rate')} Hz")
    print(f"  stream {j.get('stream_id')}: {what}, {j.get('frames')} frames, {j.get('gap_frames')} concealed, "
          f"bit-perfect as the receiver saw it: {j.get('bit_perfect')}")
print('VERDICT: ' + ('all checks passed' if ok else 'a check FAILED'))
sys.exit(0 if ok else 1)
PY
[ "$host_status" -eq 0 ] || fail "tsrhost reported a leak or an error at exit (status $host_status)"
end_step
echo
echo "Everything is in $work (recordings, trace, logs, build.log, timeline.png)."
echo "The demo took $(since "$demo_start") s."
exit $verdict

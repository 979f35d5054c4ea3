#!/usr/bin/env bash
# The whole product in one command, on this machine: a reference receiver on
# loopback announcing itself by DNS-SD, tsrhost running a fresh machine,
# the driver installed with tsrinstall, the receiver found and chosen with
# tsrctl, a 24-bit/192 kHz tone and a DSD file played into the virtual
# speaker, the driver's trace and status, and a verdict checked against the
# recordings.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*" >&2; exit 1; }

say "Installing what is missing (Debian packages)"
bash scripts/install-deps.sh

say "Building the driver image, tsrhost, the tools and the receiver"
build=${DEMO_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessora_image tsrhost tsrplay tsrtrace tsreceiver-cli tsrctl \
  tsrinstall >/dev/null
bin() { echo "$repo/$build/$1"; }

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

say "Starting the reference receiver on loopback (recording to $records)"
"$(bin receiver/tsreceiver)" --address 127.0.0.1 --port 0 --name "Demo DAC" --record "$records" \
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
wait_for 30 test -S "$root/tsrhost.sock" || { cat "$work/tsrhost.out"; fail "tsrhost did not start"; }

say "tsrinstall install $build/drivers/tessora.inf"
"$(bin windows/installer/tsrinstall)" install "$repo/$build/drivers/tessora.inf" || fail "tsrinstall install failed"
"$(bin windows/installer/tsrinstall)" status

say "tsrctl list: the receivers on this machine's network (loopback)"
"$(bin windows/control-tool/tsrctl)" list || fail "tsrctl list found nothing"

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


say "Playing the 24-bit/192 kHz tone (exclusive: the file's own format)"
"$(bin host/tsrplay)" --root "$root" --exclusive "$work/tone-192k24.wav"

say "Playing the DSD file (sent as DoP; the driver sends it on as native DSD)"
"$(bin host/tsrplay)" --root "$root" "$work/tone-dsd64.dsf"

say "tsrctl status: the driver's status record"
"$(bin windows/control-tool/tsrctl)" status

# Both streams are ended when the receiver has written their summaries.
wait_for 20 test "$(ls "$records"/*.json 2>/dev/null | wc -l)" -ge 2 || fail "the receiver did not close both streams"

say "The driver's trace (first lines of each kind)"
kill "$trace_pid" 2>/dev/null || true
wait "$trace_pid" 2>/dev/null || true
awk '{ k = $2; if (seen[k]++ < 2) print }' "$work/trace.txt" | head -20

say "tsrinstall uninstall: the device goes, the driver is unloaded"
"$(bin windows/installer/tsrinstall)" uninstall || fail "tsrinstall uninstall failed"
grep -E 'DriverUnload|nothing left alive' "$root/tsrhost.log" | tail -2

say "Stopping tsrhost"
kill -TERM "$host_pid"
host_status=0
wait "$host_pid" || host_status=$?
tail -3 "$root/tsrhost.log"
kill -TERM "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true

say "Drawing the receiver's timeline"
png="$work/timeline.png"
gnuplot <<GP
set datafile separator ','
set terminal pngcairo size 1000,900
set output '$png'
set multiplot layout 4,1 title 'Receiver timeline'
set xlabel 'time (s)'
set key off
set ylabel 'trim (ppb)';          plot '$work/timeline.csv' every ::1 using 1:2 with lines
set ylabel 'buffer (frames)';     plot '$work/timeline.csv' every ::1 using 1:3 with lines
set ylabel 'latency (ms)';        plot '$work/timeline.csv' every ::1 using 1:4 with lines
set ylabel 'datagrams/s';         plot '$work/timeline.csv' every ::1 using 1:5 with lines
unset multiplot
GP
echo "picture: $png"

say "Verdict"
verdict=0
python3 - "$work" "$records" <<'PY' || verdict=$?
import glob, json, struct, sys
work, records = sys.argv[1], sys.argv[2]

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

ok = True
wavs = sorted(glob.glob(records + '/*.wav'))
sent = wav_data(work + '/tone-192k24.wav')
got = wav_data(wavs[0]) if wavs else b''
if got[:len(sent)] == sent and len(sent) > 0:
    print(f'PCM 24-bit/192 kHz: bit-exact ({len(sent)} bytes of audio compared)')
else:
    ok = False
    diff = next((i for i, (a, c) in enumerate(zip(sent, got)) if a != c), min(len(sent), len(got)))
    print(f'PCM 24-bit/192 kHz: NOT bit-exact (first difference at byte {diff}; recorded {len(got)} of {len(sent)})')

dsfs = sorted(glob.glob(records + '/*.dsf'))
if not dsfs:
    ok = False
    print('DSD: did not arrive as native DSD (no DSF recording)')
else:
    sent_l, sent_r = dsf_channels(work + '/tone-dsd64.dsf')
    got_l, got_r = dsf_channels(dsfs[0])
    if got_l[:len(sent_l)] == sent_l and got_r[:len(sent_r)] == sent_r:
        print(f'DSD64: arrived as native DSD, bit-exact ({len(sent_l) + len(sent_r)} bytes compared)')
    else:
        ok = False
        print('DSD64: arrived as native DSD but the bits differ')
for s in sorted(glob.glob(records + '/*.json')):
    j = json.load(open(s))
    f = j.get('format', {})
    if f.get('kind') == 'dsd':
        what = f"native DSD at {f.get('sample_rate', 0) * f.get('container_bits', 0)} bits/s per channel"
    else:
        what = f"PCM {f.get('valid_bits')}-bit at {f.get('sample_rate')} Hz"
    print(f"  stream {j.get('stream_id')}: {what}, {j.get('frames')} frames, {j.get('gap_frames')} concealed, "
          f"bit-perfect as the receiver saw it: {j.get('bit_perfect')}")
sys.exit(0 if ok else 1)
PY
[ "$host_status" -eq 0 ] || fail "tsrhost reported a leak or an error at exit (status $host_status)"
echo
echo "Everything is in $work (recordings, trace, logs, timeline.png)."
exit $verdict

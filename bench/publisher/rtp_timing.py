#!/usr/bin/env python3
"""Records the RTP video packets on the loopback interface and prints, for each stream, how its
frames' RTP times relate to the times their packets crossed the interface.

    rtp_timing.py SECONDS [SKIP-SECONDS]       (root, inside the bench's network namespace)

Frames whose first packet came in the first SKIP seconds are left out (but for the largest frame).
For each frame (the packets of one RTP timestamp) the delay is the arrival of its last packet less
its RTP time (90 kHz), both from the stream's first frame; the spread of that delay is the jitter a
receiver sees. The headers of SRTP are in the clear, so this reads them without keys. Only streams
of at least 50 frames are printed.
"""
import socket
import struct
import sys
import time
from collections import defaultdict


def main():
    seconds = float(sys.argv[1])
    skip = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind(("lo", 0))
    s.settimeout(0.5)
    start = time.monotonic()
    extension_ids = {}
    frames = defaultdict(dict)  # (src port, dst port, ssrc) -> rtp ts -> [last arrival, bytes, packets, marker]
    while True:
        now = time.monotonic()
        if now - start > seconds + skip:
            break
        try:
            data, address = s.recvfrom(65535)
        except socket.timeout:
            continue
        if address[2] == socket.PACKET_OUTGOING:  # the interface shows each packet sent and again received
            continue
        t = time.monotonic()
        if len(data) < 14 + 20 + 8 + 12:
            continue
        if struct.unpack("!H", data[12:14])[0] != 0x0800:
            continue
        ip = data[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        udp = ip[ihl:]
        sport, dport = struct.unpack("!HH", udp[:4])
        rtp = udp[8:]
        if len(rtp) < 12 or rtp[0] >> 6 != 2:
            continue
        pt = rtp[1] & 0x7F
        if 64 <= pt <= 95:  # RTCP
            continue
        marker = rtp[1] >> 7
        if rtp[0] & 0x10 and len(rtp) >= 16 + 4 * (rtp[0] & 0x0F):
            # The header extensions' ids (one-byte or two-byte form).
            at = 12 + 4 * (rtp[0] & 0x0F)
            profile, words = struct.unpack("!HH", rtp[at:at + 4])
            block, i = rtp[at + 4:at + 4 + 4 * words], 0
            ids = extension_ids.setdefault((sport, dport, struct.unpack("!I", rtp[8:12])[0]), {})
            while i < len(block):
                if profile == 0xBEDE:
                    if block[i] == 0:
                        i += 1
                        continue
                    eid, length = block[i] >> 4, (block[i] & 0x0F) + 1
                    i += 1
                elif (profile & 0xFFF0) == 0x1000 and i + 1 < len(block):
                    if block[i] == 0:
                        i += 1
                        continue
                    eid, length = block[i], block[i + 1]
                    i += 2
                else:
                    break
                if eid == 15:
                    break
                ids[eid] = ids.get(eid, 0) + 1
                i += length
        ts, ssrc = struct.unpack("!II", rtp[4:12])
        f = frames[(sport, dport, ssrc)].setdefault(ts, [t, 0, 0, 0, pt, t])
        f[0] = t
        f[1] += len(rtp)
        f[2] += 1
        f[3] |= marker
    for key, by_ts in sorted(frames.items()):
        if len(by_ts) < 50:
            continue
        largest = max(v[1] for v in by_ts.values())
        items = sorted(((k, v) for k, v in by_ts.items() if v[5] - start >= skip), key=lambda kv: kv[1][0])
        if len(items) < 50:
            continue
        ts0, (t0, *_rest) = items[0]
        delays, gaps_rtp, gaps_arr, sizes = [], [], [], []
        prev = None
        for ts, (t, size, packets, marker, pt, _first) in items:
            rtp_ms = ((ts - ts0) & 0xFFFFFFFF) / 90.0
            delays.append((t - t0) * 1000 - rtp_ms)
            sizes.append(size)
            if prev:
                gaps_rtp.append(rtp_ms - prev[0])
                gaps_arr.append((t - prev[1]) * 1000)
            prev = (rtp_ms, t)
        # The trend of the delay (the two clocks' drift) and the spread around it.
        xs = [((ts - ts0) & 0xFFFFFFFF) / 90.0 for ts, _ in items]
        mx, my = sum(xs) / len(xs), sum(delays) / len(delays)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, delays)) / max(1e-9, sum((x - mx) ** 2 for x in xs))
        resid = sorted(abs(y - my - slope * (x - mx)) for x, y in zip(xs, delays))
        low = min(delays)
        rel = sorted(d - low for d in delays)
        q = lambda v, p: v[min(len(v) - 1, int(p * len(v)))]
        gr, ga, sz = sorted(gaps_rtp), sorted(gaps_arr), sorted(sizes)
        pts = sorted({v[4] for v in by_ts.values()})
        print(f"{key[0]}->{key[1]} ssrc {key[2]:08x} pt {pts}: {len(items)} frames, "
              f"{sum(1 for v in by_ts.values() if not v[3])} without marker")
        print(f"  header extension ids (packets): {dict(sorted(extension_ids.get(key, {}).items()))}")
        print(f"  delay above the lowest, ms: p10 {q(rel,.1):.1f} p50 {q(rel,.5):.1f} p90 {q(rel,.9):.1f} "
              f"p99 {q(rel,.99):.1f} max {rel[-1]:.1f}")
        print(f"  delay trend {slope * 1e6:.0f} ppm; off the trend, ms: p50 {q(resid,.5):.1f} p90 {q(resid,.9):.1f} "
              f"max {resid[-1]:.1f}")
        print(f"  RTP gap ms: p10 {q(gr,.1):.1f} p50 {q(gr,.5):.1f} p90 {q(gr,.9):.1f} max {gr[-1]:.1f}; "
              f"arrival gap ms: p10 {q(ga,.1):.1f} p50 {q(ga,.5):.1f} p90 {q(ga,.9):.1f} max {ga[-1]:.1f}")
        print(f"  frame bytes: p10 {q(sz,.1)} p50 {q(sz,.5)} p90 {q(sz,.9)} max {sz[-1]}; largest of the whole run {largest}")
        for ts, (t, size, packets, marker, pt, first) in sorted(by_ts.items(), key=lambda kv: kv[1][5]):
            if size >= 20000:
                print(f"  large frame at {first - start:.1f} s: {size} bytes, {packets} packets over "
                      f"{(t - first) * 1000:.1f} ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

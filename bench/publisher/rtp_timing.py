#!/usr/bin/env python3
"""Records the RTP video packets on the loopback interface (root, inside the bench's network
namespace). The headers of SRTP are in the clear, so this reads them without keys. Arrival times are
the interface's own (the kernel's receive timestamps, CLOCK_REALTIME), mapped onto CLOCK_MONOTONIC by
the offset between the two clocks read as each packet is taken from the socket (CLOCK_REALTIME may be
stepped or slewed during a run; a packet whose mapped time falls outside the moment it was read, a step
between the two, takes the time it was read instead).

    rtp_timing.py SECONDS [SKIP-SECONDS]
        prints, for each stream, how its frames' RTP times relate to the times their packets crossed
        the interface. Frames whose first packet came in the first SKIP seconds are left out (but for
        the largest frame). For each frame (the packets of one RTP timestamp) the delay is the arrival
        of its last packet less its RTP time (90 kHz), both from the stream's first frame; the spread
        of that delay is the jitter a receiver sees. Only streams of at least 50 frames are printed.

    rtp_timing.py --packets FILE SECONDS
        writes every media packet (padding-only packets left out) to FILE, one a line:
        "<arrival, CLOCK_MONOTONIC ms> <source port> <destination port> <SSRC> <RTP time> <marker>
        <bytes> <payload type>", after a first line "# clocks <offset at the start> <offset at the
        end> <packets the socket dropped> <packets timed when read>" (offsets CLOCK_REALTIME less
        CLOCK_MONOTONIC, ms). Prints
        "rtp_timing: recording" once it listens; stops after SECONDS or on SIGTERM/SIGINT.
"""
import signal
import socket
import struct
import sys
import time
from collections import defaultdict

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SOL_PACKET = getattr(socket, "SOL_PACKET", 263)
PACKET_STATISTICS = 6


def clock_offset_ms():
    """CLOCK_REALTIME less CLOCK_MONOTONIC (ms), from the tightest of a few paired readings."""
    best = None
    for _ in range(20):
        a = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        r = time.clock_gettime_ns(time.CLOCK_REALTIME)
        b = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if best is None or b - a < best[0]:
            best = (b - a, r - (a + b) / 2)
    return best[1] / 1e6


class Capture:
    """The UDP packets received on lo that look like RTP (not RTCP), with the kernel's timestamps."""

    def __init__(self):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        try:
            self.s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        except OSError:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.s.bind(("lo", 0))
        self.s.settimeout(0.2)
        self.dropped = 0
        self.unmapped = 0

    def stats(self):
        """Packets the socket dropped since the last call (its buffer overflowed)."""
        packets, drops = struct.unpack("II", self.s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        self.dropped += drops
        return self.dropped

    def next(self):
        """(arrival CLOCK_MONOTONIC ms, source port, destination port, RTP bytes), None on a timeout,
        False for a packet of no interest."""
        try:
            data, ancillary, _flags, address = self.s.recvmsg(65535, 64)
        except socket.timeout:
            return None
        if address[2] == socket.PACKET_OUTGOING:  # the interface shows each packet sent and again received
            return False
        m1 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        real = time.clock_gettime_ns(time.CLOCK_REALTIME)
        m2 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("qq", value[:16])
                stamp = sec * 1_000_000_000 + nsec - (real - (m1 + m2) // 2)
        if stamp is None or not m1 - 2_000_000_000 <= stamp <= m2:
            self.unmapped += 1
            stamp = m1
        stamp /= 1e6
        if len(data) < 14 + 20 + 8 + 12:
            return False
        kind = struct.unpack("!H", data[12:14])[0]
        if kind == 0x0800:
            ip = data[14:]
            if ip[9] != 17:
                return False
            udp = ip[(ip[0] & 0x0F) * 4:]
        elif kind == 0x86DD:
            ip = data[14:]
            if ip[6] != 17:
                return False
            udp = ip[40:]
        else:
            return False
        sport, dport = struct.unpack("!HH", udp[:4])
        rtp = udp[8:]
        if len(rtp) < 12 or rtp[0] >> 6 != 2 or 64 <= (rtp[1] & 0x7F) <= 95:  # not RTP, or RTCP
            return False
        return stamp, sport, dport, rtp


def padding_only(rtp):
    """Whether an RTP packet carries nothing but padding (a probe)."""
    if not rtp[0] & 0x20:
        return False
    header = 12 + 4 * (rtp[0] & 0x0F)
    if rtp[0] & 0x10 and len(rtp) >= header + 4:
        header += 4 + 4 * struct.unpack("!H", rtp[header + 2:header + 4])[0]
    return len(rtp) - header <= rtp[-1]


def record(path, seconds):
    """Writes every media packet of the next SECONDS (or until a signal) to PATH."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    capture = Capture()
    capture.stats()
    capture.dropped = 0
    before = clock_offset_ms()
    print("rtp_timing: recording", flush=True)
    start = time.monotonic()
    packets = []
    while not stop and time.monotonic() - start < seconds:
        p = capture.next()
        if not p:
            continue
        stamp, sport, dport, rtp = p
        if padding_only(rtp):
            continue
        ts, ssrc = struct.unpack("!II", rtp[4:12])
        packets.append((stamp, sport, dport, ssrc, ts, rtp[1] >> 7, len(rtp), rtp[1] & 0x7F))
    after = clock_offset_ms()
    dropped = capture.stats()
    with open(path, "w") as out:
        out.write(f"# clocks {before:.6f} {after:.6f} {dropped} {capture.unmapped}\n")
        for stamp, *rest in packets:
            out.write(f"{stamp:.4f} " + " ".join(str(v) for v in rest) + "\n")


def main():
    if sys.argv[1] == "--packets":
        record(sys.argv[2], float(sys.argv[3]))
        return
    seconds = float(sys.argv[1])
    skip = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    capture = Capture()
    start = time.monotonic()
    extension_ids = {}
    frames = defaultdict(dict)  # (src port, dst port, ssrc) -> rtp ts -> [last arrival, bytes, packets, marker, pt, first arrival]
    while time.monotonic() - start <= seconds + skip:
        p = capture.next()
        if not p:
            continue
        stamp, sport, dport, rtp = p
        t = stamp / 1000.0
        marker = rtp[1] >> 7
        pt = rtp[1] & 0x7F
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

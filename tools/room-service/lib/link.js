'use strict';
// A bad network between a participant and the service, on the service's own UDP sockets of the
// participant's publisher connection (this machine's kernel has no netem): datagrams are lost at
// random and delayed both ways, and those the participant sends pass a bottleneck first, a link of
// a given rate with a drop-tail queue of a given length in time.

class Link {
  // `lossFraction` 0..0.5 each way; `delayMs` each way; `rateKbps` of the participant's sending
  // direction (0: no bottleneck), with a queue of `queueMs` at that rate; `random` and `setTimer`
  // for tests.
  constructor({ lossFraction = 0, delayMs = 0, rateKbps = 0, queueMs = 200, random = Math.random, now = () => performance.now(),
    setTimer = (fn, ms) => setTimeout(fn, ms) } = {}) {
    Object.assign(this, { lossFraction, delayMs, rateKbps, queueMs, random, now, setTimer });
    this.busyUntil = 0; // when the bottleneck has sent everything queued so far
    this.counters = {
      offered_bytes: 0, offered_packets: 0, // all the participant sent that reached the link
      passed_bytes: 0, passed_packets: 0, // of it, what was delivered to the service
      lost_in: 0, queue_dropped: 0, lost_out: 0, sent_out: 0,
    };
  }

  // A datagram from the participant: lost, dropped by the full queue, or delivered after its turn
  // on the bottleneck and the delay.
  inbound(data, deliver) {
    const c = this.counters;
    c.offered_bytes += data.length;
    c.offered_packets += 1;
    if (this.random() < this.lossFraction) { c.lost_in += 1; return; }
    let wait = 0;
    if (this.rateKbps > 0) {
      const now = this.now();
      const start = Math.max(now, this.busyUntil);
      if (start - now > this.queueMs) { c.queue_dropped += 1; return; }
      this.busyUntil = start + (data.length * 8) / this.rateKbps; // kbit/s = bit/ms
      wait = this.busyUntil - now;
    }
    const done = () => { c.passed_bytes += data.length; c.passed_packets += 1; deliver(); };
    const total = wait + this.delayMs;
    if (total <= 0) done();
    else this.setTimer(done, total);
  }

  // A datagram to the participant: lost, or sent after the delay.
  outbound(send) {
    if (this.random() < this.lossFraction) { this.counters.lost_out += 1; return; }
    this.counters.sent_out += 1;
    if (this.delayMs <= 0) send();
    else this.setTimer(send, this.delayMs);
  }
}

// Puts `link` on every ICE socket of a werift peer connection: what arrives goes through
// `inbound`, what is sent through `outbound`. Returns the local UDP ports it covers.
function attachLink(pc, link) {
  const ports = [];
  for (const dtls of pc.dtlsTransports || []) {
    const connection = dtls.iceTransport && dtls.iceTransport.connection;
    for (const protocol of (connection && connection.protocols) || []) {
      const transport = protocol.transport;
      if (!transport || transport.closed) continue;
      protocol.link = link;
      try {
        ports.push(transport.address.port);
      } catch (e) {
        continue; // its socket is closed
      }
      if (protocol.linked) continue;
      protocol.linked = true;
      const received = protocol.datagramReceived.bind(protocol);
      protocol.datagramReceived = (data, addr) => protocol.link.inbound(data, () => received(data, addr));
      const send = transport.send.bind(transport);
      transport.send = (data, addr) => new Promise((resolve) => {
        protocol.link.outbound(() => { send(data, addr).catch(() => {}); });
        resolve();
      });
    }
  }
  return ports;
}

module.exports = { Link, attachLink };

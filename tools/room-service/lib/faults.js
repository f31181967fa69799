'use strict';
// Faults of the service for tests of a client under trouble: joins left unanswered, bad input on a
// participant's signalling socket, the service killed outright, and a bad network on a participant's
// publisher connection. Control ops, merged into those
// of lib/control.js; see README.md.

// What `inject` sends, by name: bytes that a client must log and drop (or act on as the message
// says) without crashing or hanging.
const { Link, attachLink } = require('./link');

const INJECTIONS = {
  // Not a protocol message at all: an unending varint key, then noise.
  garbage: (proto) => ({ bytes: Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03]) }),
  // A text frame in place of a binary one.
  text: () => ({ text: 'this is no signalling message' }),
  // A room update cut off inside its payload.
  truncated: (proto) => {
    const whole = proto.encodeResponse('room_update', { room: { sid: 'RM_truncated', name: 'demo', metadata: 'x'.repeat(64) } });
    return { bytes: whole.subarray(0, Math.floor(whole.length / 2)) };
  },
  // A kind this protocol does not know (field 1000 of the envelope, length-delimited).
  unknown_kind: () => ({ bytes: Buffer.concat([Buffer.from([0xc2, 0x3e, 0x05]), Buffer.from('hello')]) }),
  // A publisher answer whose SDP does not parse.
  bad_sdp_answer: (proto) => ({ bytes: proto.encodeResponse('answer', { type: 'answer', sdp: 'v=0\r\nthis is not a session description\r\n', id: 0 }) }),
  // A remote candidate whose text is not JSON.
  bad_candidate: (proto) => ({ bytes: proto.encodeResponse('trickle', { candidate_init: '{"candidate": not json', target: 0 }) }),
};

function faultOps(service, { ControlError, pick }) {
  if (!service.faults) {
    service.faults = { joins: 'answer', silentJoins: 0, links: new Map(), linkTimer: null };
    // A join left silent gets its socket and nothing else: no join response, no answer. A nameless
    // join gets a join response without its participant record, which a client must refuse.
    const join = service.join.bind(service);
    service.join = (ws, claims, request) => {
      if (service.faults.joins === 'nameless') {
        const send = service.send;
        service.send = (p, kind, value) => send.call(service, p, kind, kind === 'join' ? { ...value, participant: null } : value);
        try {
          return join(ws, claims, request);
        } finally {
          service.send = send;
        }
      }
      if (service.faults.joins !== 'silent') return join(ws, claims, request);
      service.faults.silentJoins += 1;
      service.log(`join left unanswered: ${claims.identity}`);
      ws.on('error', () => {});
      return undefined;
    };
  }
  const faults = service.faults;
  return {
    joins: ({ mode = 'answer' }) => {
      if (!['answer', 'silent', 'nameless'].includes(mode)) throw new ControlError(400, '"mode" must be "answer", "silent" or "nameless"');
      faults.joins = mode;
      return { silent_joins: faults.silentJoins };
    },
    inject: (args) => {
      const make = INJECTIONS[args.kind];
      if (!make) throw new ControlError(400, `"kind" must be one of ${Object.keys(INJECTIONS).join(', ')}`);
      const p = pick(args);
      if (!p.ws || p.ws.readyState !== p.ws.OPEN) throw new ControlError(409, `participant ${p.identity} has no open socket`);
      const { bytes, text } = make(service.protocol);
      if (text != null) p.ws.send(text, { binary: false });
      else p.ws.send(bytes, { binary: true });
      service.log(`${p.identity}: injected ${args.kind}`);
      return {};
    },
    // A bad network on the participant's publisher connection from now on (all values 0: a clean
    // one), kept for its identity: a connection it makes afresh (a new join) gets it too, as a
    // network would. Returns the local UDP ports it covers now.
    link: (args) => {
      const p = pick(args);
      const num = (key, lo, hi, fallback) => {
        const v = args[key] == null ? fallback : Number(args[key]);
        if (!Number.isFinite(v) || v < lo || v > hi) throw new ControlError(400, `"${key}" must be a number from ${lo} to ${hi}`);
        return v;
      };
      const link = new Link({
        lossFraction: num('loss', 0, 0.5, 0), delayMs: num('delay_ms', 0, 1000, 0),
        rateKbps: num('rate_kbps', 0, 1e6, 0), queueMs: num('queue_ms', 1, 2000, 200),
      });
      if (!p.pub || p.pub.closed) throw new ControlError(409, `participant ${p.identity} has no publisher connection`);
      const ports = attachLink(p.pub.pc, link);
      if (!ports.length) throw new ControlError(409, `participant ${p.identity} has no connected publisher connection`);
      faults.links.set(p.identity, link);
      if (!faults.linkTimer) {
        // Puts each link on the publisher connections of its identity that lack it.
        faults.linkTimer = setInterval(() => {
          for (const room of service.rooms.values()) {
            for (const other of room.participants.values()) {
              const l = faults.links.get(other.identity);
              if (l && other.pub && !other.pub.closed) attachLink(other.pub.pc, l);
            }
          }
        }, 100);
        faults.linkTimer.unref();
      }
      service.log(`${p.identity}: link loss=${link.lossFraction} delay_ms=${link.delayMs} rate_kbps=${link.rateKbps} on ports ${ports.join(',')}`);
      return { ports };
    },
    // What the link of the participant's identity has carried since it was put on.
    link_stats: (args) => {
      const p = pick(args);
      const link = faults.links.get(p.identity);
      if (!link) throw new ControlError(409, `participant ${p.identity} has no link`);
      return { ...link.counters };
    },
    // What the service did with the participant's published tracks: each track's packets received
    // and resent, and, on the connection that carries them to the media peer, its states and each
    // sender's packets, last sequence number and SRTP rollover counter.
    forward_stats: (args) => {
      const p = pick(args);
      const sources = [...p.room.sources.values()].filter((s) => s.publisher === p)
        .map((s) => ({ sid: s.sid, packets: s.packets, retransmitted: s.retransmitted }));
      const mon = p.mon && p.mon.pc;
      const senders = mon ? mon.getTransceivers().map((t) => {
        const sender = t.sender;
        let roc = null;
        try {
          const state = sender.dtlsTransport.srtp.localContext.srtpSSRCStates[sender.ssrc];
          roc = state ? state.rolloverCounter : null;
        } catch (e) { /* no SRTP yet */ }
        return { mid: t.mid, packets: sender.packetCount, sequence: sender.sequenceNumber ?? null, roc };
      }) : [];
      return {
        sources, media_peer: mon ? { connection: mon.connectionState, ice: mon.iceConnectionState, senders } : null,
      };
    },
    // The service killed outright (SIGKILL), shortly after this answer went out.
    crash: () => {
      setTimeout(() => process.kill(process.pid, 'SIGKILL'), 100);
      return {};
    },
  };
}

module.exports = { faultOps, INJECTIONS };

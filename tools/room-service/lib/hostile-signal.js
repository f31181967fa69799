'use strict';
// A hostile service on the signalling socket, for tests of the client's bounds: messages that decode
// to far more than their size, floods of trickle candidates (also held back until just before the
// answer to the participant's next offer, or to the first offer of one that has not joined yet, so
// that they wait for the remote description), requests
// for huge numbers of media sections, and rooms of tens of thousands of participants. One control
// op, `hostile_signal`, merged into those of lib/control.js; see README.md.

const STATE_ACTIVE = 2;
const TARGETS = { publisher: 0, subscriber: 1 };

// The varint of `n` (a safe integer).
function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n % 0x80) | 0x80);
    n = Math.floor(n / 0x80);
  }
  out.push(n);
  return Buffer.from(out);
}

// A `ParticipantUpdate` of at most `size` bytes (a few less), whose participants are all empty
// records: each two bytes "0a 00" of it are one whole participant record to a reader.
function emptyRecordsUpdate(size) {
  const body = Buffer.alloc(Math.max(0, (size - 8) & ~1));
  for (let i = 0; i + 1 < body.length; i += 2) body[i] = 0x0a;
  return Buffer.concat([Buffer.from([0x2a]), varint(body.length), body]);
}

// Host candidates that nobody answers: documentation addresses (no route in a test namespace) at
// the lowest priority, every one different.
function candidateInit(i, mid) {
  const address = `192.0.2.${1 + (i % 250)}`;
  const port = 1024 + Math.floor(i / 250);
  return JSON.stringify({ sdpMid: mid, sdpMLineIndex: 0, candidate: `candidate:${9000 + i} 1 udp 1 ${address} ${port} typ host` });
}

// A made-up participant with `tracks` audio tracks, each named by its sid alone, and `dataTracks`
// data tracks.
function participantRecord(i, tracks = 0, dataTracks = 0) {
  const records = [];
  for (let k = 0; k < tracks; ++k) records.push({ sid: `TR_f${i}x${k}`, type: 0 });
  const data = [];
  for (let k = 0; k < dataTracks; ++k) data.push({ pub_handle: k + 1, sid: `DTR_f${i}x${k}`, name: `d${k}` });
  return {
    sid: `PA_flood${i}`, identity: `flood-${i}`, name: `flood ${i}`, state: STATE_ACTIVE, tracks: records,
    data_tracks: data, metadata: '',
    joined_at: Math.floor(Date.now() / 1000), version: 1, region: 'local', attributes: {},
    permission: { can_subscribe: true, can_publish: true, can_publish_data: true },
  };
}

function hostileSignalOps(service, { ControlError, pick }) {
  if (!service.hostileSignal) {
    // Participant sid, or "identity:" and the identity of one still to join -> trickles sent just
    // before its next answer.
    service.hostileSignal = { held: new Map() };
    const send = service.send.bind(service);
    service.send = (p, kind, value) => {
      const { held: all } = service.hostileSignal;
      const key = all.has(p.sid) ? p.sid : `identity:${p.identity}`;
      const held = all.get(key);
      if (kind === 'answer' && held) {
        all.delete(key);
        for (const t of held) send(p, 'trickle', t);
        service.log(`${p.identity}: ${held.length} trickles sent before the answer`);
      }
      return send(p, kind, value);
    };
  }
  const state = service.hostileSignal;
  const count = (args, key, fallback, hi) => {
    const v = args[key] == null ? fallback : Number(args[key]);
    if (!Number.isInteger(v) || v < 0 || v > hi) throw new ControlError(400, `"${key}" must be an integer from 0 to ${hi}`);
    return v;
  };
  const open = (p) => {
    if (!p.ws || p.ws.readyState !== p.ws.OPEN) throw new ControlError(409, `participant ${p.identity} has no open socket`);
  };
  // Sends `messages` (encoded) in order, waiting whenever the socket holds more than 4 MiB unsent.
  const sendAll = async (p, messages) => {
    for (const bytes of messages) {
      if (!p.ws || p.ws.readyState !== p.ws.OPEN) throw new ControlError(409, `participant ${p.identity} lost its socket`);
      p.ws.send(bytes, { binary: true });
      while (p.ws && p.ws.bufferedAmount > (4 << 20)) await new Promise((r) => setTimeout(r, 5));
    }
  };
  const kinds = {
    // One ParticipantUpdate of `bytes` bytes of empty participant records.
    empty_records: async (p, args) => {
      const bytes = count(args, 'bytes', 4 << 20, 16 << 20);
      await sendAll(p, [emptyRecordsUpdate(bytes)]);
      return { bytes, records: Math.floor(bytes / 2) };
    },
    // `count` participants joining, `per_message` to a ParticipantUpdate, each with `tracks` tracks
    // and `data_tracks` data tracks.
    participants: async (p, args) => {
      const n = count(args, 'count', 20000, 1000000);
      const per = Math.max(1, count(args, 'per_message', 500, 100000));
      const tracks = count(args, 'tracks', 0, 100000);
      const dataTracks = count(args, 'data_tracks', 0, 65535);
      const messages = [];
      for (let i = 0; i < n; i += per) {
        const participants = [];
        for (let k = i; k < Math.min(n, i + per); ++k) participants.push(participantRecord(k, tracks, dataTracks));
        messages.push(service.protocol.encodeResponse('update', { participants }));
      }
      await sendAll(p, messages);
      return { participants: n, tracks: n * tracks, data_tracks: n * dataTracks, messages: messages.length };
    },
    // `count` trickle candidates for the target's connection; with `before_answer` they wait until
    // just before the answer to the participant's next offer (the op then asks for a media section
    // requirement of none, which makes a single-connection client offer again).
    trickle: async (p, args) => {
      const n = count(args, 'count', 60000, 1000000);
      const target = TARGETS[args.target ?? 'publisher'];
      if (target == null) throw new ControlError(400, '"target" must be "publisher" or "subscriber"');
      const mid = (p && p.offerSections[0] && p.offerSections[0].mid) || '0';
      const trickles = [];
      for (let i = 0; i < n; ++i) trickles.push({ candidate_init: candidateInit(i, mid), target });
      if (!p) {
        state.held.set(`identity:${args.identity}`, trickles);
        return { trickles: n, held: true, identity: args.identity };
      }
      if (args.before_answer) {
        state.held.set(p.sid, trickles);
        if (p.singlePc) service.send(p, 'media_sections_requirement', { num_audios: 0, num_videos: 0 });
        return { trickles: n, held: true };
      }
      await sendAll(p, trickles.map((t) => service.protocol.encodeResponse('trickle', t)));
      return { trickles: n, held: false };
    },
    // One MediaSectionsRequirement with these counts.
    media_sections: async (p, args) => {
      const audios = count(args, 'audios', 0, 0xffffffff);
      const videos = count(args, 'videos', 0, 0xffffffff);
      await sendAll(p, [service.protocol.encodeResponse('media_sections_requirement', { num_audios: audios, num_videos: videos })]);
      return { audios, videos };
    },
  };
  return {
    hostile_signal: async (args) => {
      const run = kinds[args.kind];
      if (!run) throw new ControlError(400, `"kind" must be one of ${Object.keys(kinds).join(', ')}`);
      if (args.kind === 'trickle' && args.before_join) {
        if (typeof args.identity !== 'string' || !args.identity) throw new ControlError(400, '"identity" is needed');
        const answer = await run(null, args);
        service.log(`${args.identity}: hostile trickle before its join ${JSON.stringify(answer)}`);
        return answer;
      }
      const p = pick(args);
      open(p);
      const answer = await run(p, args);
      service.log(`${p.identity}: hostile ${args.kind} ${JSON.stringify(answer)}`);
      return answer;
    },
  };
}

module.exports = { hostileSignalOps, emptyRecordsUpdate };

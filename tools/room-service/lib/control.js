'use strict';
// The control interface for tests, on 127.0.0.1 only: POST /<op> with a JSON object body (or GET
// /<op>?key=value for the read-only ones), answered with a JSON object. See README.md.
const http = require('node:http');
const { ScriptedParticipants } = require('./scripted');
const { hostileOps } = require('./hostile');
const { faultOps } = require('./faults');
const { hostileSignalOps } = require('./hostile-signal');

const MAX_BODY = 1 << 20;

class ControlError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function controlOps(service) {
  const proto = service.protocol;
  if (!service.scripted) service.scripted = new ScriptedParticipants(service);
  const scripted = service.scripted;
  const scriptedCall = async (fn) => {
    try {
      return await fn();
    } catch (e) {
      throw new ControlError(e.status || 409, e.message);
    }
  };
  const userPacket = (args) => {
    const payload = args.base64 != null ? Buffer.from(String(args.base64), 'base64') : Buffer.from(String(args.text ?? ''), 'utf8');
    const user = { payload };
    if (args.topic != null) user.topic = String(args.topic);
    return { kind: args.label === '_lossy' ? 1 : 0, user, destination_identities: Array.isArray(args.destination_identities) ? args.destination_identities.map(String) : [] };
  };

  // The participant named by sid or identity; without a name, the only participant there is.
  const pick = ({ participant } = {}) => {
    const all = [...service.rooms.values()].flatMap((r) => [...r.participants.values()]);
    if (participant == null || participant === '') {
      if (all.length === 1) return all[0];
      throw new ControlError(400, all.length ? 'several participants: name one with "participant"' : 'no participant');
    }
    const p = all.find((x) => x.sid === participant || x.identity === participant);
    if (!p) throw new ControlError(404, `no participant ${participant}`);
    return p;
  };
  const pickRoom = ({ room } = {}) => {
    if (room == null || room === '') {
      if (service.rooms.size === 1) return [...service.rooms.values()][0];
      throw new ControlError(400, service.rooms.size ? 'several rooms: name one with "room"' : 'no room');
    }
    const r = service.rooms.get(room) || [...service.rooms.values()].find((x) => x.sid === room);
    if (!r) throw new ControlError(404, `no room ${room}`);
    return r;
  };
  const leaveOf = (args) => {
    try {
      return {
        reason: proto.enumValue('DisconnectReason', args.reason ?? 0),
        action: proto.enumValue('LeaveRequestAction', args.action ?? 0),
        canReconnect: !!args.can_reconnect,
      };
    } catch (e) {
      throw new ControlError(400, e.message);
    }
  };

  return {
    ...hostileOps(service, { ControlError, pick }),
    ...faultOps(service, { ControlError, pick }),
    ...hostileSignalOps(service, { ControlError, pick }),
    participants: () => ({
      rooms: [...service.rooms.values()].map((r) => ({
        name: r.name, sid: r.sid,
        participants: [...r.participants.values()].map((p) => ({
          sid: p.sid, identity: p.identity, name: p.name, path: p.path, connected: !!p.ws, resumptions: p.resumptions || 0,
          media: service.media.state(p.pc), tracks: p.tracks.map((t) => ({ sid: t.sid, name: t.name, type: t.type, source: t.source, muted: t.muted })),
        })),
      })),
    }),
    close_room: (args) => {
      service.endRoom(pickRoom(args));
      return {};
    },
    leave: (args) => {
      const p = pick(args);
      if (!service.sendLeave(p, leaveOf(args))) throw new ControlError(409, `participant ${p.identity} has no open socket`);
      return {};
    },
    drop: (args) => {
      const p = pick(args);
      if (!p.ws) throw new ControlError(409, `participant ${p.identity} has no open socket`);
      p.ws.terminate();
      return {};
    },
    refuse: ({ status, body = '', path = null }) => {
      if (status == null || status === 0) {
        service.refusal = null;
        return {};
      }
      if (!Number.isInteger(status) || status < 400 || status > 599) throw new ControlError(400, '"status" must be 400..599, or 0 to admit joins again');
      if (path !== null && path !== 'v0' && path !== 'v1') throw new ControlError(400, '"path" must be "v0", "v1" or null');
      service.refusal = { status, body: String(body), path };
      return {};
    },
    answers: ({ mode = 'answer', delay_ms: delayMs = 0 }) => {
      if (!['answer', 'delay', 'drop'].includes(mode)) throw new ControlError(400, '"mode" must be "answer", "delay" or "drop"');
      if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > 600000) throw new ControlError(400, '"delay_ms" must be 0..600000');
      service.answerMode = { mode, delayMs };
      return {};
    },
    stats: async (args) => {
      const p = pick(args);
      // The media peer takes part once the participant publishes.
      const connection = service.media.state(p.pc);
      return { participant: p.sid, connection, video: connection ? await service.media.videoStats(p.pc) : null };
    },
    snapshot: async (args) => {
      const p = pick(args);
      try {
        const shot = await service.media.snapshot(p.pc, Math.min(Number(args.timeout_ms) || 5000, 30000));
        return { participant: p.sid, width: shot.width, height: shot.height, png: shot.png.toString('base64') };
      } catch (e) {
        throw new ControlError(409, e.message.replace(/^.*?Error: /, ''));
      }
    },
    pixel: async (args) => {
      const p = pick(args);
      const fraction = (v) => (v == null ? 0.5 : Math.min(1, Math.max(0, Number(v) || 0)));
      try {
        const shot = await service.media.pixel(p.pc, fraction(args.x), fraction(args.y),
          Math.min(Number(args.timeout_ms) || 5000, 30000));
        return { participant: p.sid, width: shot.width, height: shot.height, rgb: shot.rgb };
      } catch (e) {
        throw new ControlError(409, e.message.replace(/^.*?Error: /, ''));
      }
    },
    // Server-side changes and requests, sent as the service would.
    mute: (args) => {
      const p = pick(args);
      const track = p.tracks.find((t) => t.sid === args.track || t.name === args.track) || (args.track == null && p.tracks[0]);
      if (!track) throw new ControlError(404, `participant ${p.identity} has no track ${args.track ?? ''}`.trim());
      if (!service.send(p, 'mute', { sid: track.sid, muted: args.muted !== false })) throw new ControlError(409, `participant ${p.identity} has no open socket`);
      return { track: track.sid };
    },
    set_metadata: (args) => {
      const p = pick(args);
      service.applyMetadata(p, { metadata: args.metadata, name: args.name, attributes: args.attributes });
      return { version: p.version };
    },
    room_metadata: (args) => {
      const room = pickRoom(args);
      room.metadata = String(args.metadata ?? '');
      service.sendToRoom(room, 'room_update', { room: service.roomInfo(room) });
      return {};
    },
    speakers: (args) => {
      const room = pickRoom(args);
      const list = Array.isArray(args.speakers) ? args.speakers : [];
      const speakers = list.map((x) => {
        const p = pick({ participant: x.participant });
        return { sid: p.sid, level: Number(x.level ?? 0.5), active: x.active !== false };
      });
      service.sendToRoom(room, 'speakers_changed', { speakers });
      return {};
    },
    quality: (args) => {
      const room = pickRoom(args);
      const list = Array.isArray(args.updates) ? args.updates : [];
      let updates;
      try {
        updates = list.map((x) => ({
          participant_sid: pick({ participant: x.participant }).sid,
          quality: proto.enumValue('ConnectionQualityLevel', x.quality ?? 'Excellent'), score: Number(x.score ?? 0),
        }));
      } catch (e) {
        if (e instanceof ControlError) throw e;
        throw new ControlError(400, e.message);
      }
      service.sendToRoom(room, 'connection_quality', { updates });
      return {};
    },
    refresh_token: (args) => {
      const p = pick(args);
      const ttl = Number(args.ttl_seconds ?? 3600);
      if (!Number.isInteger(ttl) || ttl < 1 || ttl > 86400) throw new ControlError(400, '"ttl_seconds" must be 1..86400');
      const token = service.signToken({ room: p.room.name, identity: p.identity, name: p.name, ttlSeconds: ttl });
      if (!service.send(p, 'refresh_token', token)) throw new ControlError(409, `participant ${p.identity} has no open socket`);
      return {};
    },
    // Scripted participants: node clients with a Chromium page, run by the service.
    script_join: (args) => scriptedCall(async () => {
      if (!args.identity) throw new ControlError(400, '"identity" is required');
      const join = await scripted.join({ identity: String(args.identity), room: String(args.room || 'demo'), name: String(args.name || ''), v1: args.v1 !== false });
      return { participant: join.participant.sid, room: join.room.name };
    }),
    script_publish: (args) => scriptedCall(async () => {
      const c = scripted.get(args.identity);
      const track = await c.publishCanvas({
        cid: `canvas-${Date.now()}`, name: String(args.name || 'canvas'), width: Number(args.width || 320), height: Number(args.height || 240),
        color: Array.isArray(args.color) ? args.color.map(Number) : [0, 200, 0], codec: String(args.codec || 'video/H264'),
      });
      return { track: track.sid };
    }),
    script_send: (args) => scriptedCall(async () => {
      const c = scripted.get(args.identity);
      const label = args.label || '_reliable';
      if (label !== '_reliable' && label !== '_lossy') throw new ControlError(400, '"label" must be "_reliable" or "_lossy"');
      await c.channelsOpen();
      await c.sendData(label, userPacket({ ...args, label }));
      return {};
    }),
    script_received: (args) => scriptedCall(async () => {
      const c = scripted.get(args.identity);
      const video = await c.inboundVideo().catch(() => null);
      return {
        messages: c.messages.map((m) => m.kind),
        data: c.data.map((d) => ({ label: d.label, packet: d.packet, base64: d.packet ? undefined : d.bytes.toString('base64') })),
        video: video && { framesDecoded: video.framesDecoded || 0, width: video.frameWidth || 0, height: video.frameHeight || 0 },
        pixel: video && video.framesDecoded ? await c.pixel().catch(() => null) : null,
      };
    }),
    script_leave: (args) => scriptedCall(async () => {
      await scripted.leave(args.identity);
      return {};
    }),
    loss: ({ fraction = 0 }) => {
      const f = Number(fraction);
      if (!(f >= 0 && f <= 0.5)) throw new ControlError(400, '"fraction" must be 0..0.5');
      service.lossFraction = f;
      const sources = [...service.rooms.values()].flatMap((r) => [...r.sources.values()]);
      return { dropped: sources.reduce((n, x) => n + x.dropped, 0), retransmitted: sources.reduce((n, x) => n + x.retransmitted, 0) };
    },
    sync_state: (args) => {
      const p = pick(args);
      return { participant: p.sid, sync_state: p.syncState };
    },
    resumption: ({ mode = 'accept', reason = 'StateMismatch' }) => {
      if (mode !== 'accept' && mode !== 'refuse') throw new ControlError(400, '"mode" must be "accept" or "refuse"');
      let r;
      try { r = proto.enumValue('DisconnectReason', reason); } catch (e) { throw new ControlError(400, e.message); }
      service.resumption = { mode, reason: r };
      return {};
    },
    data: ({ since = 0, participant } = {}) => ({
      packets: service.data.filter((r) => r.seq > Number(since) && (!participant || r.participant === participant || r.identity === participant)),
    }),
    requests: ({ since = 0, participant } = {}) => ({
      requests: service.requests.filter((r) => r.seq > Number(since) && (!participant || r.participant === participant || r.identity === participant)),
    }),
  };
}

function startControl(service, port = 0) {
  const ops = controlOps(service);
  const server = http.createServer((req, res) => {
    const reply = (status, obj) => {
      const body = Buffer.from(JSON.stringify(obj, function bytes(k, v) {
        // Bytes fields go out as base64 (the replacer sees a Buffer only through its holder).
        return Buffer.isBuffer(this[k]) ? this[k].toString('base64') : v;
      }));
      res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length });
      res.end(body);
    };
    const u = new URL(req.url, 'http://127.0.0.1');
    const op = ops[u.pathname.slice(1)];
    if (!op) { reply(404, { error: `unknown op ${u.pathname.slice(1)}` }); return; }
    let size = 0;
    const chunks = [];
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) { reply(413, { error: 'body too large' }); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', async () => {
      let args = Object.fromEntries(u.searchParams);
      if (req.method === 'POST' && size) {
        try {
          args = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          if (!args || typeof args !== 'object' || Array.isArray(args)) throw new Error('not an object');
        } catch (e) {
          reply(400, { error: `bad JSON body: ${e.message}` });
          return;
        }
      } else if (req.method !== 'GET' && req.method !== 'POST') {
        reply(405, { error: 'use GET or POST' });
        return;
      }
      try {
        reply(200, await op(args));
      } catch (e) {
        reply(e.status || 500, { error: e.message });
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

module.exports = { startControl };

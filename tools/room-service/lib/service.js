'use strict';
// The room service: the signalling WebSocket (paths /rtc and /rtc/v1), the validation endpoint,
// the region list, rooms and participants, and the media peer that answers publisher offers.
const http = require('node:http');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const jwt = require('./jwt');
const { parseJoin, pathVersion, JoinError } = require('./join');

const SERVER_VERSION = '0.1.0';
const PROTOCOL_VERSION = 17;
const SERVER_INFO = { edition: 0, version: SERVER_VERSION, protocol: PROTOCOL_VERSION, region: 'local', node_id: 'local-1' };
// Enumeration numbers used here (the protocol's numbers).
const STATE_ACTIVE = 2;
const STATE_DISCONNECTED = 3;
const REASON_DUPLICATE_IDENTITY = 2;
const REASON_ROOM_CLOSED = 10;
const ACTION_DISCONNECT = 0;
const TARGET_PUBLISHER = 0;
const MAX_REQUEST_LOG = 2000;

const randomSid = (prefix) => `${prefix}${crypto.randomBytes(6).toString('base64url')}`;

class RoomService {
  constructor({ secret, protocol, mediaPeer, log = () => {}, pingInterval = 5, pingTimeout = 15, departureTimeoutMs = 15000 }) {
    jwt.checkSecret(secret);
    this.secret = secret;
    this.protocol = protocol;
    this.media = mediaPeer;
    this.log = log;
    this.pingInterval = pingInterval;
    this.pingTimeout = pingTimeout;
    this.departureTimeoutMs = departureTimeoutMs;
    this.rooms = new Map();          // room name -> room
    this.byPc = new Map();           // media pc name -> participant
    this.refusal = null;             // { status, body, path } while joins are refused
    this.answerMode = { mode: 'answer', delayMs: 0 };
    this.requests = [];              // received requests, oldest first
    this.requestSeq = 0;
    this.pcCount = 0;
    this.server = http.createServer((req, res) => this.onHttp(req, res));
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    mediaPeer.onCandidate = (pc, candidate) => this.onMediaCandidate(pc, candidate);
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  get port() { return this.server.address().port; }

  async close() {
    for (const room of [...this.rooms.values()]) this.endRoom(room, null);
    await new Promise((resolve) => this.server.close(() => resolve()));
  }

  // ---- HTTP: validation and region list -------------------------------------------------------

  // Checks a join as the WebSocket upgrade would; returns { status, body } of a refusal, or the
  // verified { claims, join }.
  admit(req, suffix = '') {
    let u;
    try {
      u = new URL(req.url, 'http://127.0.0.1');
    } catch (e) {
      return { status: 400, body: 'bad request target' };
    }
    const version = pathVersion(u.pathname, suffix);
    if (!version) return { status: 404, body: 'not found' };
    const r = this.refusal;
    if (r && (!r.path || r.path === version)) return { status: r.status, body: r.body };
    let claims;
    try {
      claims = jwt.verify(this.secret, jwt.bearer(req.headers.authorization));
    } catch (e) {
      if (e instanceof jwt.TokenError) return { status: 401, body: e.message };
      throw e;
    }
    let join;
    try {
      join = parseJoin(req.url, this.protocol, suffix);
    } catch (e) {
      if (e instanceof JoinError) return { status: e.status, body: e.message };
      throw e;
    }
    if (join.reconnect) {
      const p = this.findParticipant(claims.room, join.participantSid);
      if (!p || p.identity !== claims.identity) return { status: 404, body: 'participant not found' };
    }
    return { claims, join };
  }

  onHttp(req, res) {
    const send = (status, body, headers = {}) => {
      res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', ...headers });
      res.end(body);
    };
    if (req.method !== 'GET') { send(405, 'method not allowed'); return; }
    let pathname;
    try {
      ({ pathname } = new URL(req.url, 'http://127.0.0.1'));
    } catch (e) {
      send(400, 'bad request target');
      return;
    }
    if (pathname === '/settings/regions') {
      try {
        jwt.verify(this.secret, jwt.bearer(req.headers.authorization));
      } catch (e) {
        send(401, e.message);
        return;
      }
      const body = JSON.stringify({ regions: [{ region: 'local', url: `http://127.0.0.1:${this.port}`, distance: '0' }] });
      send(200, body, { 'content-type': 'application/json', 'cache-control': 'max-age=30' });
      return;
    }
    if (pathname.endsWith('/validate')) {
      let verdict;
      try {
        verdict = this.admit(req, '/validate');
      } catch (e) {
        this.log(`validation failed: ${e.message}`);
        verdict = { status: 500, body: 'internal error' };
      }
      if (verdict.status) send(verdict.status, verdict.body);
      else send(200, 'success');
      return;
    }
    send(404, 'not found');
  }

  // ---- WebSocket: joining ---------------------------------------------------------------------

  onUpgrade(req, socket, head) {
    let verdict;
    try {
      verdict = this.admit(req);
    } catch (e) {
      verdict = { status: 500, body: 'internal error' };
      this.log(`join failed: ${e.message}`);
    }
    if (verdict.status) {
      const body = Buffer.from(verdict.body || '');
      socket.end(`HTTP/1.1 ${verdict.status} ${http.STATUS_CODES[verdict.status] || 'Error'}\r\n`
        + `Content-Type: text/plain; charset=utf-8\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
      this.log(`join refused (${verdict.status}): ${verdict.body}`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      if (verdict.join.reconnect) this.resume(ws, verdict.claims, verdict.join);
      else this.join(ws, verdict.claims, verdict.join);
    });
  }

  room(name) {
    let room = this.rooms.get(name);
    if (!room) {
      const now = Date.now();
      room = { sid: randomSid('RM_'), name, createdAt: now, participants: new Map() };
      this.rooms.set(name, room);
      this.log(`room created: ${name} ${room.sid}`);
    }
    return room;
  }

  findParticipant(roomName, sid) {
    const room = this.rooms.get(roomName);
    return room ? room.participants.get(sid) || null : null;
  }

  join(ws, claims, join) {
    const room = this.room(claims.room);
    for (const other of room.participants.values()) {
      if (other.identity === claims.identity) {
        this.sendLeave(other, { reason: REASON_DUPLICATE_IDENTITY, action: ACTION_DISCONNECT });
        this.removeParticipant(other, { keepRoom: true });
      }
    }
    const now = Date.now();
    const p = {
      sid: randomSid('PA_'), identity: claims.identity, name: claims.name, room, ws: null, tracks: [],
      joinedAt: now, version: 1, path: join.version, clientProtocol: join.clientProtocol || 0,
      pc: `p${++this.pcCount}`, departure: null, pendingTrickle: [],
    };
    room.participants.set(p.sid, p);
    this.byPc.set(p.pc, p);
    this.attach(p, ws);
    this.log(`participant joined: ${p.identity} ${p.sid} in ${room.name} over ${join.version}${join.offer ? ' with offer' : ''}`);
    const others = [...room.participants.values()].filter((o) => o !== p).map((o) => this.participantInfo(o));
    this.send(p, 'join', {
      room: this.roomInfo(room),
      participant: this.participantInfo(p),
      other_participants: others,
      server_version: SERVER_VERSION,
      ice_servers: [],
      subscriber_primary: false,
      server_region: 'local',
      ping_timeout: this.pingTimeout,
      ping_interval: this.pingInterval,
      server_info: SERVER_INFO,
    });
    this.broadcast(room, p);
    // The media peer is registered at once, so the offer and any trickle queue behind its creation.
    this.media.open(p.pc);
    if (join.offer) this.onOffer(p, join.offer);
  }

  resume(ws, claims, join) {
    const p = this.findParticipant(claims.room, join.participantSid);
    if (!p) {
      // It departed between the check of the upgrade and now.
      ws.close(1008, 'participant not found');
      return;
    }
    if (p.ws) p.ws.terminate();
    clearTimeout(p.departure);
    p.departure = null;
    this.attach(p, ws);
    this.log(`participant resumed: ${p.identity} ${p.sid}`);
    this.send(p, 'reconnect', {
      ice_servers: [],
      server_info: SERVER_INFO,
    });
    for (const t of p.pendingTrickle.splice(0)) this.send(p, 'trickle', t);
  }

  attach(p, ws) {
    p.ws = ws;
    ws.on('message', (data, isBinary) => {
      if (!isBinary) { this.log(`${p.identity}: text message ignored`); return; }
      try {
        this.onRequest(p, data);
      } catch (e) {
        // One bad request must not take the service down for everyone.
        this.log(`${p.identity}: request failed: ${e.message}`);
      }
    });
    ws.on('close', () => {
      if (p.ws !== ws) return;
      p.ws = null;
      if (!p.room.participants.has(p.sid)) return;
      // Room for a resumption: the participant stays until the departure time-out.
      p.departure = setTimeout(() => {
        this.log(`participant departed: ${p.identity} ${p.sid}`);
        this.removeParticipant(p);
      }, this.departureTimeoutMs);
      p.departure.unref();
    });
    ws.on('error', () => {});
  }

  // ---- Requests from a participant ------------------------------------------------------------

  onRequest(p, data) {
    let request;
    try {
      request = this.protocol.decodeRequest(data);
    } catch (e) {
      this.log(`${p.identity}: undecodable request: ${e.message}`);
      return;
    }
    const { kind, value } = request;
    this.requests.push({ seq: ++this.requestSeq, time: Date.now(), participant: p.sid, identity: p.identity, kind, value });
    if (this.requests.length > MAX_REQUEST_LOG) this.requests.shift();
    switch (kind) {
      case 'offer': this.onOffer(p, value); break;
      case 'trickle': this.onTrickle(p, value); break;
      case 'add_track': this.onAddTrack(p, value); break;
      case 'mute': this.onMute(p, value); break;
      case 'leave':
        this.log(`participant left: ${p.identity} ${p.sid}`);
        this.removeParticipant(p);
        break;
      case 'ping': this.send(p, 'pong', value); break;
      case 'ping_req': this.send(p, 'pong_resp', { last_ping_timestamp: value.timestamp, timestamp: Date.now() }); break;
      default: break; // recorded only
    }
  }

  async onOffer(p, offer) {
    const { mode, delayMs } = this.answerMode;
    if (mode === 'drop') { this.log(`${p.identity}: offer dropped`); return; }
    try {
      const sdp = await this.media.answer(p.pc, offer);
      if (mode === 'delay' && delayMs > 0) await new Promise((r) => setTimeout(r, delayMs));
      if (!p.room.participants.has(p.sid)) return;
      this.send(p, 'answer', { type: 'answer', sdp, id: offer.id || 0 });
    } catch (e) {
      this.log(`${p.identity}: offer failed: ${e.message}`);
    }
  }

  onTrickle(p, trickle) {
    let candidate;
    try {
      candidate = JSON.parse(trickle.candidate_init);
    } catch (e) {
      this.log(`${p.identity}: trickle with bad candidate JSON`);
      return;
    }
    if (trickle.target !== TARGET_PUBLISHER) {
      this.log(`${p.identity}: trickle for the subscriber ignored (no subscriber connection)`);
      return;
    }
    this.media.addCandidate(p.pc, candidate).catch((e) => this.log(`${p.identity}: candidate failed: ${e.message}`));
  }

  onMediaCandidate(pc, candidate) {
    const p = this.byPc.get(pc);
    if (!p) return;
    const trickle = {
      candidate_init: JSON.stringify({ sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex, candidate: candidate.candidate }),
      target: TARGET_PUBLISHER,
    };
    if (p.ws) this.send(p, 'trickle', trickle);
    else p.pendingTrickle.push(trickle);
  }

  onAddTrack(p, req) {
    const track = {
      sid: randomSid('TR_'), type: req.type, name: req.name, muted: !!req.muted, width: req.width, height: req.height,
      simulcast: (req.simulcast_codecs || []).length > 1, disable_dtx: !!req.disable_dtx, source: req.source,
      layers: req.layers || [], stereo: !!req.stereo, disable_red: !!req.disable_red, encryption: req.encryption,
      stream: req.stream || '', backup_codec_policy: req.backup_codec_policy,
      audio_features: req.audio_features || [], packet_trailer_features: req.packet_trailer_features || [],
    };
    const mime = ((req.simulcast_codecs || [])[0] || {}).codec;
    if (mime) track.mime_type = mime.includes('/') ? mime : `${req.type === 0 ? 'audio' : 'video'}/${mime}`;
    p.tracks.push(track);
    p.version += 1;
    this.log(`track published: ${p.identity} ${track.sid} ${JSON.stringify(req.name)} cid ${JSON.stringify(req.cid)}`);
    this.send(p, 'track_published', { cid: req.cid, track });
    this.broadcast(p.room, p);
  }

  onMute(p, req) {
    const track = p.tracks.find((t) => t.sid === req.sid);
    if (!track) return;
    track.muted = !!req.muted;
    p.version += 1;
    this.broadcast(p.room, p);
  }

  // ---- Records and sending --------------------------------------------------------------------

  roomInfo(room) {
    const ps = [...room.participants.values()];
    return {
      sid: room.sid, name: room.name, empty_timeout: 300, departure_timeout: Math.round(this.departureTimeoutMs / 1000),
      creation_time: Math.floor(room.createdAt / 1000), creation_time_ms: room.createdAt,
      enabled_codecs: [{ mime: 'video/H264' }, { mime: 'video/VP8' }, { mime: 'video/VP9' }, { mime: 'video/AV1' }, { mime: 'audio/opus' }],
      num_participants: ps.length, num_publishers: ps.filter((x) => x.tracks.length).length,
    };
  }

  participantInfo(p, state = STATE_ACTIVE) {
    return {
      sid: p.sid, identity: p.identity, name: p.name, state, tracks: p.tracks, metadata: '',
      joined_at: Math.floor(p.joinedAt / 1000), joined_at_ms: p.joinedAt, version: p.version,
      permission: { can_subscribe: true, can_publish: true, can_publish_data: true },
      region: 'local', is_publisher: p.tracks.length > 0, client_protocol: p.clientProtocol,
    };
  }

  send(p, kind, value) {
    if (!p.ws || p.ws.readyState !== p.ws.OPEN) return false;
    p.ws.send(this.protocol.encodeResponse(kind, value), { binary: true });
    return true;
  }

  // Sends the participant record of `changed` to everyone in the room (itself included).
  broadcast(room, changed, state = STATE_ACTIVE) {
    const info = this.participantInfo(changed, state);
    for (const p of room.participants.values()) this.send(p, 'update', { participants: [info] });
  }

  sendLeave(p, { reason, action, canReconnect = false }) {
    return this.send(p, 'leave', { can_reconnect: canReconnect, reason, action });
  }

  removeParticipant(p, { notify = true, keepRoom = false } = {}) {
    const { room } = p;
    if (!room.participants.delete(p.sid)) return;
    clearTimeout(p.departure);
    this.byPc.delete(p.pc);
    this.media.remove(p.pc);
    if (p.ws) {
      const ws = p.ws;
      p.ws = null;
      ws.close(1000);
      setTimeout(() => ws.terminate(), 1000).unref();
    }
    if (!keepRoom && room.participants.size === 0 && this.rooms.get(room.name) === room) {
      this.rooms.delete(room.name);
      this.log(`room closed (empty): ${room.name} ${room.sid}`);
    }
    if (notify) {
      p.version += 1;
      const info = this.participantInfo(p, STATE_DISCONNECTED);
      for (const o of room.participants.values()) this.send(o, 'update', { participants: [info] });
    }
  }

  // Ends a room: every participant gets a leave (when `leave` is given) and its socket is closed.
  endRoom(room, leave = { reason: REASON_ROOM_CLOSED, action: ACTION_DISCONNECT }) {
    this.rooms.delete(room.name);
    for (const p of [...room.participants.values()]) {
      if (leave) this.sendLeave(p, leave);
      this.removeParticipant(p, { notify: false });
    }
    this.log(`room closed: ${room.name} ${room.sid}`);
  }
}

module.exports = { RoomService, REASON_ROOM_CLOSED, ACTION_DISCONNECT };

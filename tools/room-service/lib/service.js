'use strict';
// The room service: the signalling WebSocket (paths /rtc and /rtc/v1), the validation endpoint,
// the region list, rooms of several participants, the forwarding of their media (RTP, through
// werift peer connections of the service) and data packets, and the Chromium media peer that
// decodes what each participant publishes.
const http = require('node:http');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const jwt = require('./jwt');
const { parseJoin, pathVersion, JoinError } = require('./join');
const { Transport, Source, sdpSections } = require('./sfu');
const { rewriteSender } = require('./data');

const SERVER_VERSION = '0.1.0';
const PROTOCOL_VERSION = 17;
const SERVER_INFO = { edition: 0, version: SERVER_VERSION, protocol: PROTOCOL_VERSION, region: 'local', node_id: 'local-1' };
// Enumeration numbers used here (the protocol's numbers).
const STATE_ACTIVE = 2;
const STATE_DISCONNECTED = 3;
const REASON_DUPLICATE_IDENTITY = 2;
const REASON_ROOM_CLOSED = 10;
const ACTION_DISCONNECT = 0;
const ACTION_RECONNECT = 2;
const TARGET_PUBLISHER = 0;
const TARGET_SUBSCRIBER = 1;
const MAX_REQUEST_LOG = 2000;
const MAX_DATA_LOG = 2000;
const DATA_LABELS = ['_reliable', '_lossy', '_data_track'];
const RR_OK = 0;
const RR_NOT_FOUND = 1;
const RR_DUPLICATE_HANDLE = 9;
const RR_DUPLICATE_NAME = 10;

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
    this.resumption = { mode: 'accept', reason: 6 }; // or 'refuse': a resumption gets a leave (Reconnect)
    this.lossFraction = 0;           // of forwarded RTP packets dropped (a fault for tests)
    this.data = [];                  // data packets received, oldest first
    this.dataSeq = 0;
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

  // A token of this service (for token refresh and scripted participants); never logged.
  signToken(claims) { return jwt.sign(this.secret, claims); }

  async close() {
    if (this.scripted) await this.scripted.close();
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
      room = { sid: randomSid('RM_'), name, createdAt: now, participants: new Map(), sources: new Map(), metadata: '' };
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
      sid: randomSid('PA_'), identity: claims.identity, name: claims.name, metadata: '',
      attributes: { ...((join.request && join.request.attributes) || {}) }, room, ws: null, tracks: [], dataTracks: [],
      joinedAt: now, version: 1, path: join.version, singlePc: join.version === 'v1', autoSubscribe: join.autoSubscribe,
      clientProtocol: join.clientProtocol || 0, capabilities: join.capabilities || [],
      pc: `p${++this.pcCount}`, departure: null, pendingTrickle: [],
      pub: null, sub: null, mon: null, channels: new Map(), subs: new Map(), explicit: new Map(), dataSubs: new Set(),
      permission: { all: true, tracks: [] }, offerSections: [], subNegotiation: { busy: false, again: false, id: 0 },
      monNegotiation: { busy: false, again: false }, syncState: null, offerCount: 0,
    };
    room.participants.set(p.sid, p);
    this.byPc.set(p.pc, p);
    this.attach(p, ws);
    p.pub = new Transport({
      name: `${p.pc}-pub`, rtx: true, log: this.log,
      onCandidate: (c) => this.sendTrickle(p, c, TARGET_PUBLISHER),
      onDataChannel: (dc) => this.onClientChannel(p, dc),
      onTrack: (track, t) => this.onPublishedTrack(p, track, t),
    });
    if (!p.singlePc) {
      p.sub = new Transport({ name: `${p.pc}-sub`, log: this.log, onCandidate: (c) => this.sendTrickle(p, c, TARGET_SUBSCRIBER) });
      // The service's channels on the subscriber connection carry data to the participant.
      p.channels.set('_reliable', p.sub.createChannel('_reliable', { ordered: true }));
      p.channels.set('_lossy', p.sub.createChannel('_lossy', { ordered: false, maxRetransmits: 0 }));
      p.channels.set('_data_track', p.sub.createChannel('_data_track', { ordered: false, maxRetransmits: 0 }));
    }
    this.log(`participant joined: ${p.identity} ${p.sid} in ${room.name} over ${join.version}${join.offer ? ' with offer' : ''}`);
    const others = this.othersOf(p);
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
    this.broadcast(room, p, STATE_ACTIVE, { except: p });
    if (join.offer) this.onOffer(p, join.offer);
    if (p.sub) this.negotiateSub(p);
    this.updateSubscriptions(room);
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
    if (this.resumption.mode === 'refuse') {
      // The service has lost the participant's state: the client must join afresh.
      this.log(`resumption refused: ${p.identity} ${p.sid}`);
      this.sendLeave(p, { reason: this.resumption.reason, action: ACTION_RECONNECT, canReconnect: true });
      this.removeParticipant(p);
      return;
    }
    this.log(`participant resumed: ${p.identity} ${p.sid}`);
    p.resumptions = (p.resumptions || 0) + 1;
    this.send(p, 'reconnect', {
      ice_servers: [],
      server_info: SERVER_INFO,
    });
    // As the service does, the resumed participant is told who is in the room: a client takes anyone
    // left out of the updates it gets while it resumes as gone.
    const others = this.othersOf(p);
    if (others.length) this.send(p, 'update', { participants: others });
    for (const t of p.pendingTrickle.splice(0)) this.send(p, 'trickle', t);
    // The subscriber connection is the service's to restart.
    if (p.sub) this.negotiateSub(p, { iceRestart: true });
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
      case 'answer': this.onAnswer(p, value); break;
      case 'trickle': this.onTrickle(p, value); break;
      case 'add_track': this.onAddTrack(p, value); break;
      case 'mute': this.onMute(p, value); break;
      case 'subscription': this.onSubscription(p, value); break;
      case 'subscription_permission': this.onSubscriptionPermission(p, value); break;
      case 'update_metadata': this.onUpdateMetadata(p, value); break;
      case 'sync_state': p.syncState = value; break;
      case 'publish_data_track': this.onPublishDataTrack(p, value); break;
      case 'unpublish_data_track': this.onUnpublishDataTrack(p, value); break;
      case 'update_data_subscription': this.onUpdateDataSubscription(p, value); break;
      case 'leave':
        this.log(`participant left: ${p.identity} ${p.sid}`);
        this.removeParticipant(p);
        break;
      case 'ping': this.send(p, 'pong', value); break;
      case 'ping_req': this.send(p, 'pong_resp', { last_ping_timestamp: value.timestamp, timestamp: Date.now() }); break;
      default: break; // recorded only
    }
  }

  // The participant's offer for its publisher connection (in single connection mode also the
  // connection that carries its subscriptions).
  async onOffer(p, offer) {
    const { mode, delayMs } = this.answerMode;
    if (mode === 'drop') { this.log(`${p.identity}: offer dropped`); return; }
    try {
      p.offerCount += 1;
      let midToTrack = {};
      const sdp = await p.pub.answer(offer.sdp, (pc) => { midToTrack = this.prepareSections(p, pc, offer.sdp); });
      if (mode === 'delay' && delayMs > 0) await new Promise((r) => setTimeout(r, delayMs));
      if (!p.room.participants.has(p.sid)) return;
      this.send(p, 'answer', { type: 'answer', sdp, id: offer.id || 0, mid_to_track_id: midToTrack });
      p.pub.release();
      // Subscriptions still without a section ask for more.
      if (p.singlePc) this.requestSections(p, { always: false });
    } catch (e) {
      this.log(`${p.identity}: offer failed: ${e.message}`);
    }
  }

  // The participant's answer for the subscriber connection (two-connection mode).
  async onAnswer(p, answer) {
    if (!p.sub) { this.log(`${p.identity}: answer without a subscriber connection ignored`); return; }
    try {
      await p.sub.applyAnswer(answer.sdp);
    } catch (e) {
      this.log(`${p.identity}: subscriber answer failed: ${e.message}`);
    }
    this.subNegotiated(p);
  }

  onTrickle(p, trickle) {
    let candidate;
    try {
      candidate = JSON.parse(trickle.candidate_init);
    } catch (e) {
      this.log(`${p.identity}: trickle with bad candidate JSON`);
      return;
    }
    const transport = trickle.target === TARGET_SUBSCRIBER && p.sub ? p.sub : p.pub;
    transport.addCandidate(candidate).catch((e) => this.log(`${p.identity}: candidate failed: ${e.message}`));
  }

  sendTrickle(p, candidate, target) {
    const trickle = {
      candidate_init: JSON.stringify({ sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex, candidate: candidate.candidate }),
      target,
    };
    if (p.ws) this.send(p, 'trickle', trickle);
    else p.pendingTrickle.push(trickle);
  }

  onMediaCandidate(pc, candidate) {
    const p = this.byPc.get(pc);
    if (!p || !p.mon) return;
    p.mon.addCandidate(candidate).catch((e) => this.log(`${p.identity}: media peer candidate failed: ${e.message}`));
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
    p.pendingCids = p.pendingCids || new Map();
    p.pendingCids.set(track.sid, req.cid);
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

  onSubscription(p, req) {
    const sids = [...(req.track_sids || []), ...(req.participant_tracks || []).flatMap((pt) => pt.track_sids || [])];
    for (const sid of sids) p.explicit.set(sid, !!req.subscribe);
    this.updateSubscriptions(p.room);
  }

  onSubscriptionPermission(p, req) {
    p.permission = { all: !!req.all_participants, tracks: req.track_permissions || [] };
    this.updateSubscriptions(p.room);
  }

  // Metadata, name and attributes of a participant, from its own request or the control interface.
  applyMetadata(p, { metadata, name, attributes }) {
    if (metadata != null) p.metadata = String(metadata);
    if (name != null && name !== '') p.name = String(name);
    for (const [k, v] of Object.entries(attributes || {})) {
      if (v === '' || v == null) delete p.attributes[k];
      else p.attributes[k] = String(v);
    }
    p.version += 1;
    this.broadcast(p.room, p);
  }

  onUpdateMetadata(p, req) {
    const name = req.name === '' ? null : req.name;
    const metadata = req.metadata === '' && req.name !== '' ? null : req.metadata;
    this.applyMetadata(p, { metadata, name, attributes: req.attributes });
    if (req.request_id) this.send(p, 'request_response', { request_id: req.request_id, reason: RR_OK, update_metadata: req });
  }

  onPublishDataTrack(p, req) {
    const refuse = (reason, message) => this.send(p, 'request_response', { request_id: 0, reason, message, publish_data_track: req });
    if (p.dataTracks.some((t) => t.name === req.name)) { refuse(RR_DUPLICATE_NAME, `data track ${req.name} exists`); return; }
    if (p.dataTracks.some((t) => t.pub_handle === req.pub_handle)) { refuse(RR_DUPLICATE_HANDLE, `handle ${req.pub_handle} in use`); return; }
    const info = { pub_handle: req.pub_handle, sid: randomSid('DTR_'), name: req.name, encryption: req.encryption };
    if (req.frame_encoding) info.frame_encoding = req.frame_encoding;
    if (req.schema) info.schema = req.schema;
    p.dataTracks.push(info);
    p.version += 1;
    this.log(`data track published: ${p.identity} ${info.sid} ${JSON.stringify(info.name)} handle ${info.pub_handle}`);
    this.send(p, 'publish_data_track_response', { info });
    this.broadcast(p.room, p);
  }

  onUnpublishDataTrack(p, req) {
    const i = p.dataTracks.findIndex((t) => t.pub_handle === req.pub_handle);
    if (i < 0) {
      this.send(p, 'request_response', { request_id: 0, reason: RR_NOT_FOUND, message: `no data track with handle ${req.pub_handle}`, unpublish_data_track: req });
      return;
    }
    const [info] = p.dataTracks.splice(i, 1);
    p.version += 1;
    this.send(p, 'unpublish_data_track_response', { info });
    this.broadcast(p.room, p);
    for (const o of p.room.participants.values()) if (o.dataSubs.delete(info.sid)) this.sendDataHandles(o);
  }

  onUpdateDataSubscription(p, req) {
    for (const u of req.updates || []) {
      if (u.subscribe) p.dataSubs.add(u.track_sid);
      else p.dataSubs.delete(u.track_sid);
    }
    this.sendDataHandles(p);
  }

  // The subscriber's handles are the publishers' handles (packets pass unchanged).
  sendDataHandles(p) {
    const handles = {};
    for (const o of p.room.participants.values()) {
      for (const t of o.dataTracks) {
        if (o !== p && p.dataSubs.has(t.sid)) handles[t.pub_handle] = { publisher_identity: o.identity, publisher_sid: o.sid, track_sid: t.sid };
      }
    }
    this.send(p, 'data_track_subscriber_handles', { sub_handles: handles });
  }

  // ---- Media: published tracks, subscriptions, the media peer ---------------------------------

  // Sets up the transceivers of a participant's connection for an answer: notes which section
  // carries which published track and, in single connection mode, puts subscribed tracks on the
  // receive-only sections the participant offered. Returns the mid-to-track map of the answer.
  prepareSections(p, pc, sdp) {
    p.offerSections = sdpSections(sdp);
    this.unpublishStopped(p);
    const midToTrack = {};
    if (!p.singlePc) return midToTrack;
    const offered = new Map(p.offerSections.map((s) => [s.mid, s]));
    const used = new Set();
    for (const e of p.subs.values()) if (e.transceiver) used.add(e.transceiver);
    for (const e of p.subs.values()) {
      if (e.transceiver) continue;
      const t = pc.getTransceivers().find((x) => !used.has(x) && x.kind === e.source.kind && x.mid != null
        && ['recvonly', 'sendrecv'].includes((offered.get(x.mid) || {}).direction));
      if (!t) continue;
      used.add(t);
      this.attachOutput(e, t);
    }
    for (const t of pc.getTransceivers()) {
      const section = offered.get(t.mid);
      if (!section || used.has(t)) continue;
      // A receive-only section without a track stays quiet.
      if (section.direction === 'recvonly') t.setDirection('inactive');
    }
    for (const e of p.subs.values()) if (e.transceiver) midToTrack[e.transceiver.mid] = e.source.sid;
    return midToTrack;
  }

  // A published track whose section the publisher no longer sends on is unpublished: the
  // publisher gets a `TrackUnpublishedResponse`, everyone the record without it.
  unpublishStopped(p) {
    const sending = new Set(p.offerSections.filter((x) => x.port !== 0 && ['sendonly', 'sendrecv'].includes(x.direction)).map((x) => x.mid));
    let changed = false;
    for (const [sid, source] of [...p.room.sources]) {
      if (source.publisher !== p || sending.has(source.mid)) continue;
      source.close();
      p.room.sources.delete(sid);
      p.tracks = p.tracks.filter((x) => x.sid !== sid);
      this.log(`track unpublished: ${p.identity} ${sid}`);
      this.send(p, 'track_unpublished', { track_sid: sid });
      changed = true;
    }
    if (!changed) return;
    p.version += 1;
    this.broadcast(p.room, p);
    // The subscriptions change after this negotiation step.
    setImmediate(() => this.updateSubscriptions(p.room));
  }

  attachOutput(e, t, { lossy = true } = {}) {
    const out = e.source.output({ lossy });
    const codecs = e.source.codecPreferences();
    if (codecs.length) t.setCodecPreferences(codecs);
    // As the service names a forwarded track: the stream "<participant sid>|<track sid>", the track
    // its sid, so that a subscriber can tell whose track arrived.
    t.sender.streamId = `${e.source.publisher.sid}|${e.source.sid}`;
    t.sender.trackId = e.source.sid;
    t.sender.replaceTrack(out).catch((err) => this.log(`output track: ${err.message}`));
    t.setDirection('sendonly');
    e.source.attach(t.sender, out);
    e.transceiver = t;
    e.out = out;
    e.source.requestKeyframe();
  }

  detachOutput(e) {
    if (!e.transceiver) return;
    e.source.drop(e.out);
    e.transceiver.sender.replaceTrack(null).catch(() => {});
    e.transceiver.setDirection('inactive');
    e.transceiver = null;
  }

  // In single connection mode the participant offers: it is asked for the sections its
  // subscriptions still need (even none, which makes it offer again).
  requestSections(p, { always = true } = {}) {
    const pending = [...p.subs.values()].filter((e) => !e.transceiver);
    if (!pending.length && !always) return;
    const count = (kind) => pending.filter((e) => e.source.kind === kind).length;
    this.send(p, 'media_sections_requirement', { num_audios: count('audio'), num_videos: count('video') });
  }

  // A track whose RTP the service receives: its source feeds the subscribers and the media peer.
  onPublishedTrack(p, track, t) {
    const kind = track.kind;
    const same = t && [...p.room.sources.values()].find((x) => x.publisher === p && x.mid === t.mid);
    if (same) {
      // Another layer of a simulcast track.
      if (same.offerLayer(track, t.receiver)) this.log(`${p.identity} ${same.sid}: forwarding layer ${track.rid}`);
      return;
    }
    const section = p.offerSections.find((s) => s.mid === (t && t.mid)) || {};
    const cids = p.pendingCids || new Map();
    const taken = new Set([...p.room.sources.values()].filter((s) => s.publisher === p).map((s) => s.sid));
    const typeOf = (k) => (k === 'audio' ? 0 : 1);
    let info = p.tracks.find((x) => !taken.has(x.sid) && section.msid && cids.get(x.sid) === section.msid.track);
    if (!info) info = p.tracks.find((x) => !taken.has(x.sid) && x.type === typeOf(kind));
    if (!info) { this.log(`${p.identity}: ${kind} media on mid ${t && t.mid} without a published track`); return; }
    info.mid = t ? t.mid : '';
    const codec = track.codec || (t && t.codecs.find((c) => !/\/(rtx|red|ulpfec)$/i.test(c.mimeType)));
    if (codec && !info.mime_type) info.mime_type = codec.mimeType;
    // Of a simulcast track's layers (one track per rid) the highest is forwarded.
    const layers = ((t && t.receiver.tracks) || []).filter((x) => x.rid);
    if (layers.length) track = layers.reduce((best, x) => (Source.rank(x.rid) > Source.rank(best.rid) ? x : best));
    const source = new Source({ sid: info.sid, kind, track, receiver: t && t.receiver, log: this.log });
    if (!source.codec && codec) source.codec = codec;
    source.publisher = p;
    source.mid = info.mid;
    source.lossFraction = () => this.lossFraction;
    p.room.sources.set(info.sid, source);
    this.log(`media of ${p.identity} ${info.sid} (${kind}, ${codec ? codec.mimeType : '?'}) arrives on mid ${info.mid}`);
    this.addToMonitor(p, source);
    this.updateSubscriptions(p.room);
  }

  // Whether `p` may and wants to receive `source`.
  allowed(source, p) {
    const perm = source.publisher.permission;
    if (perm.all) return true;
    return perm.tracks.some((tp) => (tp.participant_sid === p.sid || tp.participant_identity === p.identity)
      && (tp.all_tracks || (tp.track_sids || []).includes(source.sid)));
  }

  updateSubscriptions(room) {
    for (const p of room.participants.values()) {
      let changed = false;
      for (const source of room.sources.values()) {
        if (source.publisher === p) continue;
        const wanted = p.explicit.has(source.sid) ? p.explicit.get(source.sid) : p.autoSubscribe;
        const allowed = this.allowed(source, p);
        const e = p.subs.get(source.sid);
        if (wanted && !allowed && !(e && e.denied)) {
          this.send(p, 'subscription_permission_update', { participant_sid: source.publisher.sid, track_sid: source.sid, allowed: false });
        }
        if (wanted && allowed && !e) {
          const entry = { source, transceiver: null, out: null };
          p.subs.set(source.sid, entry);
          if (p.explicit.has(source.sid) || (p.deniedBefore && p.deniedBefore.has(source.sid))) {
            this.send(p, 'subscription_permission_update', { participant_sid: source.publisher.sid, track_sid: source.sid, allowed: true });
          }
          this.send(source.publisher, 'track_subscribed', { track_sid: source.sid });
          if (p.sub) {
            const t = p.sub.pc.addTransceiver(source.kind, { direction: 'sendonly' });
            this.attachOutput(entry, t);
          }
          changed = true;
        } else if (e && !(wanted && allowed)) {
          this.detachOutput(e);
          p.subs.delete(source.sid);
          changed = true;
        }
        p.deniedBefore = p.deniedBefore || new Set();
        if (wanted && !allowed) p.deniedBefore.add(source.sid);
        else p.deniedBefore.delete(source.sid);
        if (e) e.denied = wanted && !allowed;
      }
      for (const [sid, e] of [...p.subs]) {
        if (!room.sources.has(sid)) { this.detachOutput(e); p.subs.delete(sid); changed = true; }
      }
      if (!changed) continue;
      if (p.singlePc) this.requestSections(p);
      else this.negotiateSub(p);
    }
  }

  // The service's offer on the subscriber connection; one at a time, again when asked meanwhile.
  async negotiateSub(p, { iceRestart = false } = {}) {
    const n = p.subNegotiation;
    if (n.busy) { n.again = true; n.iceRestart = n.iceRestart || iceRestart; return; }
    n.busy = true;
    try {
      const sdp = await p.sub.offer({ iceRestart });
      const midToTrack = {};
      for (const e of p.subs.values()) if (e.transceiver && e.transceiver.mid != null) midToTrack[e.transceiver.mid] = e.source.sid;
      n.id += 1;
      if (!this.send(p, 'offer', { type: 'offer', sdp, id: n.id, mid_to_track_id: midToTrack })) {
        n.busy = false; // sent again on resumption
        return;
      }
      p.sub.release();
    } catch (e) {
      this.log(`${p.identity}: subscriber offer failed: ${e.message}`);
      n.busy = false;
    }
  }

  subNegotiated(p) {
    const n = p.subNegotiation;
    n.busy = false;
    if (n.again) {
      n.again = false;
      const iceRestart = !!n.iceRestart;
      n.iceRestart = false;
      this.negotiateSub(p, { iceRestart });
    }
  }

  // The media peer decodes what a participant publishes: the service offers it the tracks.
  addToMonitor(p, source) {
    if (!p.mon) {
      p.mon = new Transport({
        name: `${p.pc}-mon`, log: this.log,
        onCandidate: (c) => this.media.addCandidate(p.pc, c).catch((e) => this.log(`media peer ${p.pc}: ${e.message}`)),
      });
      this.media.open(p.pc);
    }
    const t = p.mon.pc.addTransceiver(source.kind, { direction: 'sendonly' });
    this.attachOutput({ source }, t, { lossy: false });
    this.negotiateMonitor(p);
  }

  async negotiateMonitor(p) {
    const n = p.monNegotiation;
    if (n.busy) { n.again = true; return; }
    n.busy = true;
    try {
      const sdp = await p.mon.offer();
      const answer = await this.media.answer(p.pc, { sdp });
      await p.mon.applyAnswer(answer);
      p.mon.release();
    } catch (e) {
      this.log(`media peer ${p.pc}: ${e.message}`);
    }
    n.busy = false;
    if (n.again) { n.again = false; this.negotiateMonitor(p); }
  }

  // ---- Data packets ----------------------------------------------------------------------------

  onClientChannel(p, dc) {
    const label = dc.label;
    if (p.singlePc && DATA_LABELS.includes(label)) p.channels.set(label, dc);
    dc.onMessage.subscribe((data) => {
      try {
        this.onData(p, label, Buffer.isBuffer(data) ? data : Buffer.from(String(data)));
      } catch (e) {
        this.log(`${p.identity}: data on ${label} failed: ${e.message}`);
      }
    });
  }

  recordData(entry) {
    this.data.push({ seq: ++this.dataSeq, time: Date.now(), ...entry });
    if (this.data.length > MAX_DATA_LOG) this.data.shift();
  }

  onData(p, label, bytes) {
    const room = p.room;
    if (label === '_data_track') {
      this.recordData({ participant: p.sid, identity: p.identity, label, bytes });
      const sids = new Set(p.dataTracks.map((t) => t.sid));
      for (const o of room.participants.values()) {
        if (o !== p && [...o.dataSubs].some((s) => sids.has(s))) this.sendData(o, label, bytes);
      }
      return;
    }
    if (label !== '_reliable' && label !== '_lossy') { this.log(`${p.identity}: data on channel ${label} ignored`); return; }
    if (!bytes.length) return; // an empty message carries no packet
    let packet;
    let out;
    try {
      packet = this.protocol.decode('DataPacket', bytes);
      out = rewriteSender(bytes, { identity: p.identity, sid: p.sid });
    } catch (e) {
      this.log(`${p.identity}: undecodable data packet on ${label}: ${e.message}`);
      return;
    }
    this.recordData({ participant: p.sid, identity: p.identity, label, bytes, packet });
    let dest = packet.destination_identities || [];
    if (!dest.length && packet.user) dest = packet.user.destination_identities || [];
    const destSids = (packet.user && packet.user.destination_sids) || [];
    for (const o of room.participants.values()) {
      if (o === p) continue;
      if ((dest.length || destSids.length) && !dest.includes(o.identity) && !destSids.includes(o.sid)) continue;
      this.sendData(o, label, out);
    }
  }

  sendData(o, label, bytes) {
    const dc = o.channels.get(label);
    if (!dc || dc.readyState !== 'open') { this.log(`${o.identity}: no open ${label} channel, data dropped`); return false; }
    dc.send(bytes);
    return true;
  }

  // ---- Records and sending --------------------------------------------------------------------

  roomInfo(room) {
    const ps = [...room.participants.values()];
    return {
      sid: room.sid, name: room.name, empty_timeout: 300, departure_timeout: Math.round(this.departureTimeoutMs / 1000),
      creation_time: Math.floor(room.createdAt / 1000), creation_time_ms: room.createdAt, metadata: room.metadata,
      enabled_codecs: [{ mime: 'video/H264' }, { mime: 'video/VP8' }, { mime: 'video/VP9' }, { mime: 'video/AV1' }, { mime: 'audio/opus' }],
      num_participants: ps.length, num_publishers: ps.filter((x) => x.tracks.length).length,
    };
  }

  participantInfo(p, state = STATE_ACTIVE) {
    return {
      sid: p.sid, identity: p.identity, name: p.name, state, tracks: p.tracks, metadata: p.metadata,
      joined_at: Math.floor(p.joinedAt / 1000), joined_at_ms: p.joinedAt, version: p.version,
      permission: { can_subscribe: true, can_publish: true, can_publish_data: true, can_update_metadata: true },
      region: 'local', is_publisher: p.tracks.length > 0, client_protocol: p.clientProtocol,
      attributes: p.attributes, data_tracks: p.dataTracks, capabilities: p.capabilities,
      disconnect_reason: p.disconnectReason || 0,
    };
  }

  send(p, kind, value) {
    if (!p.ws || p.ws.readyState !== p.ws.OPEN) return false;
    p.ws.send(this.protocol.encodeResponse(kind, value), { binary: true });
    return true;
  }

  // Sends the participant record of `changed` to everyone in the room (itself included unless
  // `except` names it).
  // The records of everyone in the participant's room but itself.
  othersOf(p) {
    return [...p.room.participants.values()].filter((o) => o !== p).map((o) => this.participantInfo(o));
  }

  broadcast(room, changed, state = STATE_ACTIVE, { except = null } = {}) {
    const info = this.participantInfo(changed, state);
    for (const p of room.participants.values()) if (p !== except) this.send(p, 'update', { participants: [info] });
  }

  sendToRoom(room, kind, value) {
    for (const p of room.participants.values()) this.send(p, kind, value);
  }

  sendLeave(p, { reason, action, canReconnect = false }) {
    return this.send(p, 'leave', { can_reconnect: canReconnect, reason, action });
  }

  removeParticipant(p, { notify = true, keepRoom = false, reason = 0 } = {}) {
    const { room } = p;
    if (!room.participants.delete(p.sid)) return;
    clearTimeout(p.departure);
    this.byPc.delete(p.pc);
    this.media.remove(p.pc);
    for (const [sid, s] of [...room.sources]) if (s.publisher === p) { s.close(); room.sources.delete(sid); }
    for (const t of [p.pub, p.sub, p.mon]) if (t) t.close();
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
      p.disconnectReason = reason;
      const info = this.participantInfo(p, STATE_DISCONNECTED);
      for (const o of room.participants.values()) this.send(o, 'update', { participants: [info] });
    }
    this.updateSubscriptions(room);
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

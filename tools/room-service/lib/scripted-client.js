'use strict';
// A small scripted client of the room service (for tests, and for the scripted participants of
// the control interface): it joins over the v1 path with its publisher offer
// inside the join request (or over v0 and offers afterwards), trickles, and publishes a canvas
// video track from a Chromium page of its own browser.
const zlib = require('node:zlib');
const WebSocket = require('ws');
const { EventEmitter } = require('node:events');

const TARGET_PUBLISHER = 0;
const TARGET_SUBSCRIBER = 1;
const TYPE_VIDEO = 1;
const SOURCE_SCREEN_SHARE = 3;

// The signalling URL of a join: "rtc" (v0 query keys) or "rtc/v1" with the join request.
function joinUrl(protocol, base, { v1 = true, offer = null, reconnect = false, sid = '', gzip = true, autoSubscribe = true } = {}) {
  const u = new URL(base);
  u.pathname = v1 ? '/rtc/v1' : '/rtc';
  if (!v1) {
    const q = u.searchParams;
    q.set('sdk', 'cpp'); q.set('os', 'Linux'); q.set('os_version', '6.1.0'); q.set('device_model', 'test rig');
    q.set('protocol', '17'); q.set('client_protocol', '2'); q.set('auto_subscribe', autoSubscribe ? '1' : '0'); q.set('adaptive_stream', '0');
    q.set('version', '0.8.3'); q.set('capabilities', '1,2');
    if (reconnect) { q.set('reconnect', '1'); q.set('sid', sid); }
    return u.toString();
  }
  const request = {
    client_info: { sdk: 1, version: '0.8.3', protocol: 17, os: 'Linux', os_version: '6.1.0', client_protocol: 2, capabilities: [1, 2] },
    connection_settings: { auto_subscribe: autoSubscribe },
  };
  if (offer) request.publisher_offer = { type: 'offer', sdp: offer.sdp, id: 1 };
  if (reconnect) { request.reconnect = true; request.participant_sid = sid; }
  const plain = Buffer.from(protocol.encode('JoinRequest', request));
  const packed = zlib.gzipSync(plain, { level: 6 });
  const wrapper = gzip && packed.length < plain.length ? { compression: 1, join_request: packed } : { join_request: plain };
  // base64url with padding, as the client writes it; URLSearchParams percent-encodes the "=".
  const text = Buffer.from(protocol.encode('JoinRequestWrapper', wrapper)).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
  u.searchParams.set('join_request', text);
  return u.toString();
}

// Opens a WebSocket with the bearer token; resolves with it, or rejects with { status } of a
// refused upgrade.
function openSocket(url, token) {
  return new Promise((resolve, reject) => {
    const headers = token == null ? {} : { Authorization: `Bearer ${token}` };
    const ws = new WebSocket(url, { headers, handshakeTimeout: 5000 });
    // The first messages can arrive with the handshake, before anyone listens: keep them.
    ws.early = [];
    ws.keepEarly = (data) => ws.early.push(data);
    ws.on('message', ws.keepEarly);
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => { const e = new Error(`upgrade refused: ${res.statusCode} ${body}`); e.status = res.statusCode; e.body = body; reject(e); });
    });
    ws.once('error', reject);
  });
}

class ScriptedClient extends EventEmitter {
  // `harness` is an in-process Harness (its own browser); `name` names the client's page and pc
  // (and, over v0, `<name>s` its subscriber pc). `pcConfig` is the RTCConfiguration of its pcs.
  constructor({ protocol, harness, name, pcConfig = {}, pageScript = null }) {
    super();
    this.protocol = protocol;
    this.harness = harness;
    this.pc = name;
    this.subPc = `${name}s`;
    this.pcConfig = pcConfig;
    this.pageScript = pageScript;
    this.messages = [];
    this.ws = null;
    this.outbox = [];
    this.join = null;
    this.channels = {};          // label -> harness channel name (what this client sends on)
    this.data = [];              // { label, packet, bytes } received
    this.offerId = 0;
    this.negotiation = Promise.resolve();
    this.pubChain = Promise.resolve(); // the publisher pc's signalling, in order
    this.subChain = Promise.resolve();
    this.hasSub = false;
  }

  // Handles harness events of this client's pcs (the owner of the harness routes them here).
  onHarnessEvent(e) {
    if (e.pc !== this.pc && e.pc !== this.subPc) return;
    if (e.event === 'ice_candidate' && e.candidate) {
      this.sendRequest('trickle', { candidate_init: JSON.stringify(e.candidate), target: e.pc === this.pc ? TARGET_PUBLISHER : TARGET_SUBSCRIBER });
    } else if (e.event === 'channel_message' && e.base64 != null) {
      const bytes = Buffer.from(e.base64, 'base64');
      let packet = null;
      if (e.label !== '_data_track') {
        try { packet = this.protocol.decode('DataPacket', bytes); } catch (err) { packet = null; }
      }
      this.data.push({ label: e.label, packet, bytes });
      this.emit('data', this.data[this.data.length - 1]);
    }
    this.emit('harness', e);
  }

  // Runs one signalling step of a pc after the ones before it.
  onPc(which, fn) {
    const key = which === 'sub' ? 'subChain' : 'pubChain';
    const run = this[key].then(fn);
    this[key] = run.catch((e) => this.emit('error-note', e));
    return run;
  }

  async preparePc() {
    // A script of the test runs in the page before the peer connection is made.
    if (this.pageScript) await (await this.harness.page(this.pc)).evaluate(this.pageScript);
    await this.harness.call({ op: 'create_pc', pc: this.pc, page: this.pc, config: this.pcConfig });
    for (const [label, options] of [['_reliable', { ordered: true }], ['_lossy', { ordered: false, maxRetransmits: 0 }], ['_data_track', { ordered: false, maxRetransmits: 0 }]]) {
      this.channels[label] = (await this.harness.call({ op: 'create_data_channel', pc: this.pc, label, options })).channel;
    }
  }

  // Joins; with v1 the offer travels in the join request, with v0 it is sent after the join.
  // `autoSubscribe` false: the service sends this client no track it has not asked for.
  async connect(base, token, { v1 = true, gzip = true, autoSubscribe = true } = {}) {
    this.base = base;
    this.token = token;
    this.v1 = v1;
    this.autoSubscribe = autoSubscribe;
    await this.preparePc();
    if (v1) {
      // One connection carries both directions: the first offer has receive-only sections.
      await this.harness.call({ op: 'add_transceiver', pc: this.pc, kind: 'audio', direction: 'recvonly' });
      await this.harness.call({ op: 'add_transceiver', pc: this.pc, kind: 'video', direction: 'recvonly' });
    }
    const offer = await this.harness.call({ op: 'set_local_description', pc: this.pc });
    this.offerId = 1;
    this.ws = await openSocket(joinUrl(this.protocol, base, { v1, offer: v1 ? offer : null, gzip, autoSubscribe }), token);
    this.listen(this.ws);
    for (const bytes of this.outbox.splice(0)) this.ws.send(bytes);
    this.join = (await this.next('join')).value;
    if (!v1) this.sendRequest('offer', { type: 'offer', sdp: offer.sdp, id: 1 });
    return this.join;
  }

  listen(ws) {
    const onMessage = (data) => {
      const msg = this.protocol.decodeResponse(data);
      this.messages.push(msg);
      const v = msg.value;
      if (msg.kind === 'answer') {
        this.onPc('pub', () => this.harness.call({ op: 'set_remote_description', pc: this.pc, description: { type: v.type, sdp: v.sdp } }));
      } else if (msg.kind === 'offer') {
        this.onPc('sub', async () => {
          if (!this.hasSub) {
            this.hasSub = true;
            await this.harness.call({ op: 'create_pc', pc: this.subPc, page: this.pc, config: this.pcConfig });
          }
          await this.harness.call({ op: 'set_remote_description', pc: this.subPc, description: { type: 'offer', sdp: v.sdp } });
          const answer = await this.harness.call({ op: 'set_local_description', pc: this.subPc });
          this.sendRequest('answer', { type: 'answer', sdp: answer.sdp, id: v.id });
        });
      } else if (msg.kind === 'trickle') {
        const sub = v.target === TARGET_SUBSCRIBER && !this.v1;
        this.onPc(sub ? 'sub' : 'pub', () => this.harness.call({ op: 'add_ice_candidate', pc: sub ? this.subPc : this.pc, candidate: JSON.parse(v.candidate_init) }));
      } else if (msg.kind === 'media_sections_requirement') {
        this.addSections(v.num_audios, v.num_videos).catch((e) => this.emit('error-note', e));
      }
      this.emit('message', msg);
    };
    ws.off('message', ws.keepEarly);
    for (const data of ws.early.splice(0)) onMessage(data);
    ws.on('message', onMessage);
    ws.on('close', (code) => { this.emit('closed', code); });
    ws.on('error', () => {});
  }

  // The service asks for receive-only sections: add them and offer again.
  async addSections(audios, videos) {
    for (let i = 0; i < audios; i += 1) await this.harness.call({ op: 'add_transceiver', pc: this.pc, kind: 'audio', direction: 'recvonly' });
    for (let i = 0; i < videos; i += 1) await this.harness.call({ op: 'add_transceiver', pc: this.pc, kind: 'video', direction: 'recvonly' });
    await this.negotiate();
  }

  // One publisher offer and its answer at a time.
  negotiate({ iceRestart = false } = {}) {
    const run = this.negotiation.then(async () => {
      const before = this.messages.filter((m) => m.kind === 'answer').length;
      const offer = await this.onPc('pub', async () => {
        const o = await this.harness.call({ op: 'create_offer', pc: this.pc, options: { iceRestart } });
        return this.harness.call({ op: 'set_local_description', pc: this.pc, description: o });
      });
      this.offerId += 1;
      this.sendRequest('offer', { type: 'offer', sdp: offer.sdp, id: this.offerId });
      await this.nth('answer', before + 1);
      await this.pubChain;
    });
    this.negotiation = run.catch(() => {});
    return run;
  }

  // Requests made before the socket is open (early candidates) go out once it is.
  sendRequest(kind, value) {
    const bytes = this.protocol.encodeRequest(kind, value);
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(bytes);
    else if (!this.ws) this.outbox.push(bytes);
  }

  // Sends a data packet (a DataPacket object) on the channel of `label`.
  async sendData(label, packet) {
    const bytes = Buffer.from(this.protocol.encode('DataPacket', packet));
    await this.harness.call({ op: 'send', channel: this.channels[label], base64: bytes.toString('base64') });
  }

  async sendRaw(label, bytes) {
    await this.harness.call({ op: 'send', channel: this.channels[label], base64: Buffer.from(bytes).toString('base64') });
  }

  // Waits for the data channels to open.
  async channelsOpen(timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      try {
        await this.harness.call({ op: 'send', channel: this.channels._reliable, base64: '' });
        return;
      } catch (e) {
        if (Date.now() > end) throw new Error(`data channels not open: ${e.message}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  // The first received data packet for which `pred` holds.
  nextData(pred, timeoutMs = 10000) {
    const seen = this.data.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const on = (d) => { if (pred(d)) { clearTimeout(timer); this.off('data', on); resolve(d); } };
      const timer = setTimeout(() => { this.off('data', on); reject(new Error(`no such data packet within ${timeoutMs} ms`)); }, timeoutMs);
      this.on('data', on);
    });
  }

  // Resumes over a new socket; resolves with the first answer of the service ("reconnect" or
  // "leave").
  async resume() {
    const sid = this.join.participant.sid;
    const ws = await openSocket(joinUrl(this.protocol, this.base, { v1: this.v1, reconnect: true, sid, autoSubscribe: this.autoSubscribe }), this.token);
    this.ws = ws;
    const before = this.messages.length;
    this.listen(ws);
    const end = Date.now() + 10000;
    for (;;) {
      const m = this.messages.slice(before).find((x) => x.kind === 'reconnect' || x.kind === 'leave');
      if (m) return m;
      if (Date.now() > end) throw new Error('no answer to the resumption');
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // The first message of `kind` (already received or arriving) for which `pred` holds.
  next(kind, pred = () => true, timeoutMs = 10000) {
    const seen = this.messages.find((m) => m.kind === kind && pred(m.value));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const on = (m) => { if (m.kind === kind && pred(m.value)) { clearTimeout(timer); this.off('message', on); resolve(m); } };
      const timer = setTimeout(() => { this.off('message', on); reject(new Error(`no ${kind} within ${timeoutMs} ms`)); }, timeoutMs);
      this.on('message', on);
    });
  }

  async connected(timeoutMs = 15000) {
    // Listening first, then asking: the event may come between the two.
    const wait = this.waitHarness((e) => e.pc === this.pc && e.event === 'connection_state' && e.state === 'connected', timeoutMs, 'connected');
    const now = await this.harness.call({ op: 'state', pc: this.pc }).catch(() => ({}));
    if (now.connection === 'connected') { wait.cancel(); return; }
    await wait;
  }

  // A promise of the first harness event for which `pred` holds; `cancel()` stops waiting.
  waitHarness(pred, timeoutMs, what) {
    let cancel;
    const promise = new Promise((resolve, reject) => {
      const done = () => { clearTimeout(timer); this.off('harness', on); };
      const on = (e) => { if (pred(e)) { done(); resolve(e); } };
      const timer = setTimeout(() => { done(); reject(new Error(`no ${what} within ${timeoutMs} ms`)); }, timeoutMs);
      cancel = () => { done(); resolve(null); };
      this.on('harness', on);
    });
    promise.cancel = cancel;
    return promise;
  }

  // Publishes a canvas track: add-track request, the service's track record, then a new offer.
  // `sendEncodings` (e.g. two rids) publishes simulcast.
  async publishCanvas({ cid = 'canvas-1', name = 'dide-vovezo', width = 320, height = 240, color = [0, 200, 0], codec = 'video/H264', sendEncodings } = {}) {
    this.sendRequest('add_track', { cid, name, type: TYPE_VIDEO, width, height, source: SOURCE_SCREEN_SHARE });
    const published = (await this.next('track_published', (v) => v.cid === cid)).value;
    await this.harness.call({ op: 'add_transceiver', pc: this.pc, source: 'canvas', canvas: { width, height, fps: 20, color }, codecs: [codec], sendEncodings });
    if (this.beforePublishOffer) await this.beforePublishOffer();
    await this.negotiate();
    return published.track;
  }

  // The video this client receives (on its publisher pc over v1, its subscriber pc over v0).
  receivingPc() { return this.v1 ? this.pc : this.subPc; }

  async inboundVideo() {
    const stats = await this.harness.call({ op: 'get_stats', pc: this.receivingPc(), type: 'inbound-rtp' });
    return stats.filter((s) => s.kind === 'video').sort((a, b) => (b.framesDecoded || 0) - (a.framesDecoded || 0))[0] || null;
  }

  // Waits until more than `frames` frames were decoded from received video; resolves with the stats.
  async decoded(frames, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    let s = null;
    for (;;) {
      s = await this.inboundVideo().catch(() => null);
      if (s && s.framesDecoded > frames) return s;
      if (Date.now() > end) throw new Error(`decoded ${s ? s.framesDecoded : 0} frames, not more than ${frames}, within ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // The colour of one received pixel.
  async pixel(x = 10, y = 10) {
    const f = await this.harness.call({ op: 'video_frame', pc: this.receivingPc(), format: 'rgba', rect: { x, y, width: 1, height: 1 } });
    return [...Buffer.from(f.base64, 'base64').subarray(0, 3)];
  }

  async nth(kind, n, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (this.messages.filter((m) => m.kind === kind).length < n) {
      if (Date.now() > end) throw new Error(`no ${kind} #${n} within ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async close() {
    if (this.ws) this.ws.terminate();
    await this.harness.closePage(this.pc);
  }
}

module.exports = { ScriptedClient, joinUrl, openSocket };

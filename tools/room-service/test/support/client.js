'use strict';
// A small scripted client of the room service: it joins over the v1 path with its publisher offer
// inside the join request (or over v0 and offers afterwards), trickles, and publishes a canvas
// video track from a Chromium page of its own browser.
const zlib = require('node:zlib');
const WebSocket = require('ws');
const { EventEmitter } = require('node:events');

const TARGET_PUBLISHER = 0;
const TYPE_VIDEO = 1;
const SOURCE_SCREEN_SHARE = 3;

// The signalling URL of a join: "rtc" (v0 query keys) or "rtc/v1" with the join request.
function joinUrl(protocol, base, { v1 = true, offer = null, reconnect = false, sid = '', gzip = true } = {}) {
  const u = new URL(base);
  u.pathname = v1 ? '/rtc/v1' : '/rtc';
  if (!v1) {
    const q = u.searchParams;
    q.set('sdk', 'cpp'); q.set('os', 'Linux'); q.set('os_version', '6.1.0'); q.set('device_model', 'test rig');
    q.set('protocol', '17'); q.set('client_protocol', '2'); q.set('auto_subscribe', '1'); q.set('adaptive_stream', '0');
    q.set('version', '0.8.3'); q.set('capabilities', '1,2');
    if (reconnect) { q.set('reconnect', '1'); q.set('sid', sid); }
    return u.toString();
  }
  const request = {
    client_info: { sdk: 1, version: '0.8.3', protocol: 17, os: 'Linux', os_version: '6.1.0', client_protocol: 2, capabilities: [1, 2] },
    connection_settings: { auto_subscribe: true },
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
  // `harness` is an in-process Harness (its own browser); `name` names the client's page and pc.
  constructor({ protocol, harness, name }) {
    super();
    this.protocol = protocol;
    this.harness = harness;
    this.pc = name;
    this.messages = [];
    this.ws = null;
    this.outbox = [];
    this.join = null;
  }

  // Handles harness events of this client's pc (the owner of the harness routes them here).
  onHarnessEvent(e) {
    if (e.pc !== this.pc) return;
    if (e.event === 'ice_candidate' && e.candidate) {
      this.sendRequest('trickle', { candidate_init: JSON.stringify(e.candidate), target: TARGET_PUBLISHER });
    }
    this.emit('harness', e);
  }

  async preparePc() {
    await this.harness.call({ op: 'create_pc', pc: this.pc, page: this.pc });
    await this.harness.call({ op: 'create_data_channel', pc: this.pc, label: '_reliable', options: { ordered: true } });
    await this.harness.call({ op: 'create_data_channel', pc: this.pc, label: '_lossy', options: { ordered: false, maxRetransmits: 0 } });
  }

  // Joins; with v1 the offer travels in the join request, with v0 it is sent after the join.
  async connect(base, token, { v1 = true, gzip = true } = {}) {
    await this.preparePc();
    if (v1) {
      // One connection carries both directions: the first offer has receive-only sections.
      await this.harness.call({ op: 'add_transceiver', pc: this.pc, kind: 'audio', direction: 'recvonly' });
      await this.harness.call({ op: 'add_transceiver', pc: this.pc, kind: 'video', direction: 'recvonly' });
    }
    const offer = await this.harness.call({ op: 'set_local_description', pc: this.pc });
    this.ws = await openSocket(joinUrl(this.protocol, base, { v1, offer: v1 ? offer : null, gzip }), token);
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
      if (msg.kind === 'answer') {
        this.harness.call({ op: 'set_remote_description', pc: this.pc, description: { type: msg.value.type, sdp: msg.value.sdp } })
          .catch((e) => this.emit('error-note', e));
      } else if (msg.kind === 'trickle') {
        this.harness.call({ op: 'add_ice_candidate', pc: this.pc, candidate: JSON.parse(msg.value.candidate_init) })
          .catch((e) => this.emit('error-note', e));
      }
      this.emit('message', msg);
    };
    ws.off('message', ws.keepEarly);
    for (const data of ws.early.splice(0)) onMessage(data);
    ws.on('message', onMessage);
    ws.on('close', (code) => { this.emit('closed', code); });
    ws.on('error', () => {});
  }

  // Requests made before the socket is open (early candidates) go out once it is.
  sendRequest(kind, value) {
    const bytes = this.protocol.encodeRequest(kind, value);
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(bytes);
    else if (!this.ws) this.outbox.push(bytes);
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

  connected(timeoutMs = 15000) {
    return this.waitHarness((e) => e.event === 'connection_state' && e.state === 'connected', timeoutMs, 'connected');
  }

  waitHarness(pred, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const on = (e) => { if (pred(e)) { clearTimeout(timer); this.off('harness', on); resolve(e); } };
      const timer = setTimeout(() => { this.off('harness', on); reject(new Error(`no ${what} within ${timeoutMs} ms`)); }, timeoutMs);
      this.on('harness', on);
    });
  }

  // Publishes a canvas track: add-track request, the service's track record, then a new offer.
  async publishCanvas({ cid = 'canvas-1', name = 'dide-vovezo', width = 320, height = 240, color = [0, 200, 0] } = {}) {
    this.sendRequest('add_track', { cid, name, type: TYPE_VIDEO, width, height, source: SOURCE_SCREEN_SHARE });
    const published = (await this.next('track_published', (v) => v.cid === cid)).value;
    await this.harness.call({ op: 'add_transceiver', pc: this.pc, source: 'canvas', canvas: { width, height, fps: 20, color }, codecs: ['video/H264'] });
    const answersBefore = this.messages.filter((m) => m.kind === 'answer').length;
    const offer = await this.harness.call({ op: 'set_local_description', pc: this.pc });
    this.sendRequest('offer', { type: 'offer', sdp: offer.sdp, id: 2 });
    await this.nth('answer', answersBefore + 1);
    return published.track;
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

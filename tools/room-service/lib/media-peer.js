'use strict';
// The service's media side: one Chromium peer connection per participant, which answers the
// participant's publisher offers, trickles with it and decodes what it sends.
const path = require('node:path');
const { Harness } = require(path.join(__dirname, '..', '..', '..', 'tests', 'e2e', 'browser', 'lib', 'harness'));

const SAMPLE_MS = 1000;

const bitsPerSecond = (a, b) => Math.round(((b.bytesReceived - a.bytesReceived) * 8 * 1000) / Math.max(1, b.time - a.time));

class MediaPeer {
  constructor({ headless = true, onCandidate = () => {}, onState = () => {}, onBrowserClosed = () => {}, log = () => {} } = {}) {
    this.onCandidate = onCandidate;
    this.onState = onState;
    this.log = log;
    this.harness = new Harness({ headless, onEvent: (e) => this.onEvent(e), onBrowserClosed });
    this.headless = headless;
    this.peers = new Map(); // pc name -> { chain, remoteSet, sample, state }
    this.sampler = null;
  }

  async start() {
    await this.harness.start();
    this.sampler = setInterval(() => this.sampleAll(), SAMPLE_MS);
    this.sampler.unref();
  }

  async close() {
    clearInterval(this.sampler);
    await this.harness.close();
  }

  onEvent(e) {
    const peer = this.peers.get(e.pc);
    if (!peer) return;
    if (e.event === 'ice_candidate' && e.candidate) this.onCandidate(e.pc, e.candidate);
    else if (e.event === 'connection_state') {
      peer.state = e.state;
      this.onState(e.pc, e.state);
    } else if (e.event === 'track' && !this.headless && e.kind === 'video') {
      this.harness.call({ op: 'show_video', pc: e.pc, mid: e.mid }).catch(() => {});
    }
  }

  // Runs `fn` after everything queued before on this peer connection (order of the signalling).
  enqueue(name, fn) {
    const peer = this.peers.get(name);
    if (!peer) return Promise.reject(new Error(`no media peer ${name}`));
    const run = peer.chain.then(fn);
    peer.chain = run.catch(() => {});
    return run;
  }

  async open(name) {
    if (this.peers.has(name)) return;
    const peer = { chain: Promise.resolve(), remoteSet: false, early: [], sample: null, state: 'new' };
    this.peers.set(name, peer);
    peer.chain = this.harness.call({ op: 'create_pc', pc: name, page: name }).catch((e) => this.log(`media peer ${name}: ${e.message}`));
    await peer.chain;
  }

  // Applies an offer and resolves with the answer's SDP text.
  answer(name, offer) {
    return this.enqueue(name, async () => {
      await this.harness.call({ op: 'set_remote_description', pc: name, description: { type: 'offer', sdp: offer.sdp } });
      const peer = this.peers.get(name);
      peer.remoteSet = true;
      for (const c of peer.early.splice(0)) {
        await this.harness.call({ op: 'add_ice_candidate', pc: name, candidate: c }).catch((e) => this.log(`media peer ${name}: ${e.message}`));
      }
      const answer = await this.harness.call({ op: 'set_local_description', pc: name });
      return answer.sdp;
    });
  }

  addCandidate(name, candidate) {
    return this.enqueue(name, async () => {
      const peer = this.peers.get(name);
      // A candidate that comes before the first offer waits for it.
      if (!peer.remoteSet) { peer.early.push(candidate); return; }
      await this.harness.call({ op: 'add_ice_candidate', pc: name, candidate });
    });
  }

  async remove(name) {
    if (!this.peers.has(name)) return;
    await this.enqueue(name, () => this.harness.closePage(name)).catch(() => {});
    this.peers.delete(name);
  }

  state(name) {
    const peer = this.peers.get(name);
    return peer ? peer.state : null;
  }

  async readVideo(name) {
    const stats = await this.harness.call({ op: 'get_stats', pc: name });
    // The video stream that carries most (a connection may have several video sections).
    const inbound = stats.filter((s) => s.type === 'inbound-rtp' && s.kind === 'video')
      .sort((a, b) => (b.bytesReceived || 0) - (a.bytesReceived || 0))[0];
    if (!inbound) return null;
    const codec = stats.find((s) => s.type === 'codec' && s.id === inbound.codecId);
    return {
      time: Date.now(),
      framesDecoded: inbound.framesDecoded || 0,
      width: inbound.frameWidth || 0,
      height: inbound.frameHeight || 0,
      fps: inbound.framesPerSecond || 0,
      bytesReceived: inbound.bytesReceived || 0,
      packetsReceived: inbound.packetsReceived || 0,
      packetsLost: inbound.packetsLost || 0,
      codec: codec ? codec.mimeType : '',
    };
  }

  async sampleAll() {
    for (const [name, peer] of this.peers) {
      try {
        const now = await this.readVideo(name);
        if (!now) continue;
        now.bitrate = peer.sample ? bitsPerSecond(peer.sample, now) : 0;
        peer.sample = now;
      } catch (e) { /* closed meanwhile */ }
    }
  }

  // Received video of one peer connection: frames decoded, size, frame rate, bitrate (bit/s over
  // the time since the last one-second sample), packets lost; null when no video arrives.
  async videoStats(name) {
    const peer = this.peers.get(name);
    if (!peer) throw new Error(`no media peer ${name}`);
    const now = await this.enqueue(name, () => this.readVideo(name));
    if (!now) return null;
    const prev = peer.sample;
    let bitrate = 0;
    if (prev && now.time - prev.time >= 200) bitrate = bitsPerSecond(prev, now);
    else if (prev) bitrate = prev.bitrate;
    const lossBase = now.packetsReceived + now.packetsLost;
    return {
      framesDecoded: now.framesDecoded, width: now.width, height: now.height, fps: now.fps,
      bitrate, bytesReceived: now.bytesReceived, packetsReceived: now.packetsReceived,
      packetsLost: now.packetsLost, lossFraction: lossBase ? now.packetsLost / lossBase : 0, codec: now.codec,
    };
  }

  // The colour of the received picture at (fx, fy), fractions of its width and height, with its size.
  async pixel(name, fx = 0.5, fy = 0.5, timeoutMs = 5000) {
    const probe = await this.harness.call({ op: 'video_frame', pc: name, format: 'rgba', timeoutMs,
      rect: { x: 0, y: 0, width: 1, height: 1 } });
    const x = Math.min(probe.width - 1, Math.max(0, Math.floor(fx * probe.width)));
    const y = Math.min(probe.height - 1, Math.max(0, Math.floor(fy * probe.height)));
    const frame = await this.harness.call({ op: 'video_frame', pc: name, format: 'rgba', timeoutMs,
      rect: { x, y, width: 1, height: 1 } });
    const d = Buffer.from(frame.base64, 'base64');
    return { width: frame.width, height: frame.height, rgb: [d[0], d[1], d[2]] };
  }

  // The received picture as PNG bytes with its size.
  async snapshot(name, timeoutMs = 5000) {
    const frame = await this.harness.call({ op: 'video_frame', pc: name, timeoutMs });
    return { width: frame.width, height: frame.height, png: Buffer.from(frame.png, 'base64') };
  }
}

module.exports = { MediaPeer };

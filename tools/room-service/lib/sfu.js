'use strict';
// The service's own end of every peer connection: werift (WebRTC in TypeScript) receives the RTP of
// published tracks and sends it on to subscribers unchanged apart from the header (SSRC, payload
// type, sequence numbers and header extensions of the outgoing stream), as a selective forwarding
// service does; data channels end here too.
const w = require('werift');

require('./nack').install();
require('./srtp').install();

const H264_PROFILES = ['42e01f', '42001f', '4d001f', '640c1f', '64001f'];
const feedback = () => [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }, { type: 'goog-remb' }];

// The codecs of a connection; with `rtx` each video codec is followed by its retransmission
// codec (RTX), as a publisher's connection has it, so that the packets the service asks for again
// (NACK) come back. Fresh objects each time: werift numbers them in the order of their list.
function makeCodecs({ rtx = false } = {}) {
  const video = [
    ...H264_PROFILES.map((p) => w.useH264({ parameters: `profile-level-id=${p};packetization-mode=1;level-asymmetry-allowed=1`, rtcpFeedback: feedback() })),
    w.useVP8({ rtcpFeedback: feedback() }),
    w.useVP9({ rtcpFeedback: feedback() }),
    w.useAV1({ rtcpFeedback: feedback() }),
  ];
  const withRtx = rtx ? video.flatMap((c) => [c, new w.RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000 })]) : video;
  return { video: withRtx, audio: [w.useOPUS()] };
}
const CODECS = makeCodecs();
const PUBLISHER_CODECS = makeCodecs({ rtx: true });
const HEADER_EXTENSIONS = {
  video: [w.useSdesMid(), w.useAbsSendTime(), w.useSdesRTPStreamId(), w.useRepairedRtpStreamId()],
  audio: [w.useSdesMid(), w.useAbsSendTime()],
};
const PLI = 1;
const HISTORY = 1024;       // packets of a source kept for retransmission
const SENDER_HISTORY = 128;  // werift's own history of sent packets

function peerConfig({ rtx = false } = {}) {
  return {
    codecs: rtx ? PUBLISHER_CODECS : CODECS,
    headerExtensions: HEADER_EXTENSIONS,
    iceServers: [],
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
    iceUseTcp: false,
  };
}

// One werift peer connection. Negotiation steps run one at a time; local candidates are held
// until `release()` (after the description they belong to has been sent), remote candidates until
// a remote description is set.
class Transport {
  constructor({ name, rtx = false, onCandidate = () => {}, onDataChannel = () => {}, onTrack = () => {}, onState = () => {}, log = () => {} }) {
    this.name = name;
    this.log = log;
    this.pc = new w.RTCPeerConnection(peerConfig({ rtx }));
    this.chain = Promise.resolve();
    this.held = [];
    this.released = false;
    this.early = [];
    this.remoteSet = false;
    this.closed = false;
    this.state = 'new';
    this.onCandidate = onCandidate;
    this.pc.onIceCandidate.subscribe((c) => {
      if (!c || !c.candidate) return;
      const json = c.toJSON();
      if (this.released) this.onCandidate(json);
      else this.held.push(json);
    });
    this.pc.onDataChannel.subscribe((dc) => onDataChannel(dc));
    this.pc.onTrack.subscribe((track) => {
      const t = this.pc.getTransceivers().find((x) => x.receiver.track === track || (x.receiver.tracks || []).includes(track));
      onTrack(track, t);
    });
    this.pc.connectionStateChange.subscribe((s) => { this.state = s; onState(s); });
  }

  enqueue(fn) {
    const run = this.chain.then(() => (this.closed ? Promise.reject(new Error(`${this.name} is closed`)) : fn()));
    this.chain = run.catch(() => {});
    return run;
  }

  release() {
    this.released = true;
    for (const c of this.held.splice(0)) this.onCandidate(c);
  }

  // Applies a remote offer, lets `prepare` set up the transceivers, and resolves with the answer.
  answer(sdp, prepare = () => {}) {
    return this.enqueue(async () => {
      await this.pc.setRemoteDescription({ type: 'offer', sdp });
      await this.remoteReady();
      await prepare(this.pc);
      const answer = await this.pc.createAnswer();
      await this.pc.setLocalDescription(answer);
      this.resumeRestartedIce();
      return this.pc.localDescription.sdp;
    });
  }

  offer({ iceRestart = false } = {}) {
    return this.enqueue(async () => {
      const offer = await this.pc.createOffer({ iceRestart });
      await this.pc.setLocalDescription(offer);
      return this.pc.localDescription.sdp;
    });
  }

  applyAnswer(sdp) {
    return this.enqueue(async () => {
      await this.pc.setRemoteDescription({ type: 'answer', sdp });
      await this.remoteReady();
      this.resumeRestartedIce();
    });
  }

  // werift connects a transport only while its DTLS is not up: after an ICE restart on a live DTLS
  // session it neither runs the new checks nor renews consent, and then sends nothing at all (no
  // SCTP acknowledgement, no data) although it still receives. A transport that the restart left
  // without a selected pair under a connected DTLS session is started here, as a native peer does.
  resumeRestartedIce() {
    for (const dtls of this.pc.dtlsTransports || []) {
      const ice = dtls.iceTransport;
      if (!ice || !ice.connection || dtls.state !== 'connected' || ice.connection.nominated) continue;
      ice.start().catch((e) => this.log(`${this.name}: ICE restart failed: ${e.message}`));
    }
  }

  async remoteReady() {
    if (this.remoteSet) return;
    this.remoteSet = true;
    for (const c of this.early.splice(0)) await this.pc.addIceCandidate(c).catch((e) => this.log(`${this.name}: candidate failed: ${e.message}`));
  }

  addCandidate(candidate) {
    if (!candidate || !candidate.candidate) return Promise.resolve();
    if (!this.remoteSet) { this.early.push(candidate); return Promise.resolve(); }
    return this.pc.addIceCandidate(candidate);
  }

  createChannel(label, options) { return this.pc.createDataChannel(label, options); }

  async close() {
    if (this.closed) return;
    this.closed = true;
    await this.pc.close().catch(() => {});
  }
}

// One published track: the RTP of its receiver goes to every output track (one per subscribing
// sender); keyframe requests of the subscribers go to the publisher, at most one per 200 ms.
class Source {
  constructor({ sid, kind, track, receiver, log = () => {} }) {
    this.sid = sid;
    this.kind = kind;
    this.receiver = receiver;
    this.track = track;
    this.codec = track.codec || null;
    this.ssrc = track.ssrc || 0;
    this.outputs = new Map();     // output track -> { lossy }
    this.history = new Array(HISTORY);
    this.log = log;
    this.lastPli = 0;
    this.packets = 0;
    this.retransmitted = 0;
    this.dropped = 0;
    this.lossFraction = () => 0;
    this.sub = null;
    this.listen(track);
  }

  listen(track) {
    let first = true;
    this.sub = track.onReceiveRtp.subscribe((rtp) => {
      this.packets += 1;
      this.ssrc = rtp.header.ssrc;
      if (!this.codec && track.codec) this.codec = track.codec;
      // The header extensions of the publisher's stream mean nothing on the subscriber's: the
      // sender writes its own negotiated ones. Payload and marker stay as they are.
      const out = rtp.clone();
      out.header.extensions = [];
      if (first && this.switched) {
        // A new input (another simulcast layer): the senders continue their numbering.
        for (const o of this.outputs.keys()) o.notifySourceChanged(out.header);
        this.history = new Array(HISTORY);
      }
      first = false;
      this.history[out.header.sequenceNumber % HISTORY] = out;
      const loss = this.lossFraction();
      for (const [o, { lossy }] of this.outputs) {
        if (lossy && loss > 0 && Math.random() < loss) { this.dropped += 1; continue; }
        o.writeRtp(out);
      }
    });
  }

  // Of a simulcast track's layers the highest is forwarded: "q" (or none) low, "h" medium,
  // anything else high.
  static rank(rid) { return !rid || rid === 'q' ? 0 : rid === 'h' ? 1 : 2; }

  offerLayer(track, receiver) {
    if (Source.rank(track.rid) <= Source.rank(this.track.rid)) return false;
    if (this.sub) this.sub.unSubscribe();
    this.track = track;
    this.receiver = receiver || this.receiver;
    this.switched = true;
    this.listen(track);
    this.lastPli = 0;
    setTimeout(() => this.requestKeyframe(), 50).unref();
    return true;
  }

  // A fresh output track for one subscribing sender; `lossy` outputs are subject to the loss fault.
  output({ lossy = true } = {}) {
    const t = new w.MediaStreamTrack({ kind: this.kind });
    this.outputs.set(t, { lossy });
    return t;
  }

  // The codecs a sender of this source may negotiate: the source's own (for H.264 its profile
  // first), as the service knows them.
  codecPreferences() {
    if (!this.codec) return [];
    const mime = this.codec.mimeType.toLowerCase();
    const same = CODECS[this.kind].filter((c) => c.mimeType.toLowerCase() === mime);
    const profile = (p) => (/profile-level-id=([0-9a-f]+)/i.exec(p || '') || [])[1];
    const want = profile(this.codec.parameters);
    return same.sort((a, b) => (profile(b.parameters) === want) - (profile(a.parameters) === want));
  }

  drop(track) { this.outputs.delete(track); }

  // Wires one sender of the output track `out`: its keyframe requests reach the publisher; the
  // packets it is asked for and never sent (lost before it) are sent again from the history.
  attach(sender, out) {
    sender.onPictureLossIndication.subscribe(() => this.requestKeyframe());
    sender.onRtcp.subscribe((p) => {
      // Full intra requests go up as picture loss too.
      if (p.type === 206 && p.feedback && p.feedback.count === 4) this.requestKeyframe();
    });
    sender.onGenericNack.subscribe((nack) => {
      for (const seq of nack.lost) {
        const original = (seq - (sender.seqOffset || 0) + 0x10000) % 0x10000;
        const packet = this.history[original % HISTORY];
        const cached = sender.rtpCache && sender.rtpCache[seq % SENDER_HISTORY];
        if (cached && cached.header.sequenceNumber === seq) continue; // the sender resent it itself
        if (!packet || packet.header.sequenceNumber !== original || !this.outputs.has(out)) continue;
        this.retransmitted += 1;
        out.writeRtp(packet);
      }
    });
  }

  requestKeyframe() {
    const now = Date.now();
    if (now - this.lastPli < 200 || !this.receiver || !this.ssrc) return;
    this.lastPli = now;
    this.receiver.sendRtcpPLI(this.ssrc).catch(() => {});
  }

  close() {
    if (this.sub) this.sub.unSubscribe();
    this.outputs.clear();
  }
}

// The media sections of an SDP text: [{mid, kind, direction, msid: {stream, track}}].
function sdpSections(sdp) {
  const out = [];
  let cur = null;
  for (const line of String(sdp).split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      const [kind, port] = line.slice(2).split(' ');
      cur = { kind, port: Number(port), mid: null, direction: 'sendrecv', msid: null };
      out.push(cur);
    } else if (cur) {
      if (line.startsWith('a=mid:')) cur.mid = line.slice(6).trim();
      else if (/^a=(sendrecv|sendonly|recvonly|inactive)$/.test(line.trim())) cur.direction = line.trim().slice(2);
      else if (line.startsWith('a=msid:')) {
        const [stream, track] = line.slice(7).trim().split(' ');
        cur.msid = { stream, track };
      }
    }
  }
  return out;
}

module.exports = { Transport, Source, sdpSections, PLI };

'use strict';
// werift's NACK generator (the receiver's NackHandler) compares RTP sequence numbers as plain
// numbers. Across the wrap from 65535 to 0 it then loses track for good: a repaired packet from just
// before the wrap, arriving after it, becomes the newest packet seen, every later packet looks older
// than it, and no loss is asked for again until the numbers come round once more (65536 packets,
// minutes of video). A publisher on a lossy link then gets no NACK at all and its video freezes.
// This puts the same rules, in 16-bit serial arithmetic, in place of werift's.
//
// werift also asks for a missing packet every 5 ms, ten times, and then gives it up: all within 50
// ms, before a repair can come back over any link with a round trip longer than that, so each lost
// packet got one retransmission, and a lost retransmission cost the video a key frame. As other
// forwarding services do, a missing packet is asked for again every 100 ms, up to ten times.
const path = require('path');
const w = require('werift');

// werift does not export the class; its file, by absolute path, is the module werift itself uses.
const { NackHandler } = require(path.join(path.dirname(require.resolve('werift')), 'media', 'receiver', 'nack.js'));

// How many of the newest missing packets are kept asked for (werift keeps as many).
const LOST_SIZE = 150;

// How often a missing packet is asked for, and how many times.
const RETRY_MS = 100;
const RETRIES = 10;
// How often the missing packets are looked at.
const TICK_MS = 10;

// How far `a` is ahead of `b`, -32768..32767.
const ahead16 = (a, b) => ((a - b + 0x8000) & 0xffff) - 0x8000;

function install() {
  const proto = NackHandler.prototype;
  if (proto.patched) return;
  proto.patched = true;
  proto.addPacket = function addPacket(packet) {
    const { sequenceNumber: seq, ssrc } = packet.header;
    this.mediaSourceSsrc = ssrc;
    if (!this.started) {
      this.started = true;
      this.newEstSeqNum = seq;
      return;
    }
    if (this._lost[seq] !== undefined) {
      this.removeLost(seq);
      return;
    }
    const gap = ahead16(seq, this.newEstSeqNum);
    if (gap <= 0) return; // a late packet or a repair nobody asked for: nothing is missing anew
    // The packets between the newest seen and this one are missing; only the newest are kept.
    for (let i = Math.min(gap - 1, LOST_SIZE); i >= 1; i--) this.setLost((seq - i) & 0xffff);
    this.newEstSeqNum = seq;
    this.pruneLost();
  };
  // A missing packet: asked for at the next tick, then again every RETRY_MS.
  proto.setLost = function setLost(seq) {
    if (this.closed) return;
    this._lost[seq] = 0; // times asked
    if (!this.nackLoop) this.nackLoop = setInterval(() => this.askAgain(), TICK_MS);
  };
  proto.askAgain = function askAgain() {
    const now = Date.now();
    this.askedAt = this.askedAt || {};
    const due = [];
    for (const key of Object.keys(this._lost)) {
      const last = this.askedAt[key];
      if (last !== undefined && now - last < RETRY_MS) continue;
      if (this._lost[key] >= RETRIES) {
        this.removeLost(Number(key));
        continue;
      }
      this._lost[key] += 1;
      this.askedAt[key] = now;
      due.push(Number(key));
    }
    if (due.length && this.mediaSourceSsrc) {
      const nack = new w.GenericNack({ senderSsrc: this.receiver.rtcpSsrc, mediaSourceSsrc: this.mediaSourceSsrc, lost: due });
      this.receiver.dtlsTransport.sendRtcp([new w.RtcpTransportLayerFeedback({ feedback: nack })]).catch(() => {});
      this.onPacketLost.execute(nack);
    }
    if (!Object.keys(this._lost).length) {
      clearInterval(this.nackLoop);
      this.nackLoop = undefined;
    }
  };
  proto.removeLost = function removeLost(seq) {
    delete this._lost[seq];
    if (this.askedAt) delete this.askedAt[seq];
  };
  // Keeps the LOST_SIZE newest missing packets, newest by sequence order across the wrap.
  proto.pruneLost = function pruneLost() {
    for (const key of Object.keys(this._lost)) {
      const behind = ahead16(this.newEstSeqNum, Number(key));
      if (behind <= 0 || behind > LOST_SIZE) this.removeLost(Number(key));
    }
  };
}

module.exports = { install, NackHandler, RETRIES };

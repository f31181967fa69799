'use strict';
// werift guesses each RTP packet's SRTP rollover counter (ROC, the count of sequence number wraps)
// from the one packet before it alone: a packet sent or received with sequence number 0 while the
// last one was past 100 counts a wrap, whatever the order. A forwarded stream carries late packets
// (repairs from the publisher, packets resent from the service's history), so after a wrap the
// counter can run ahead of the one the peer reckons; from then on the peer fails the authentication
// of every packet and the video stops for good, on a connection that stays up. This puts the
// estimate of the packet index of SRTP (RFC 3711, 3.3.1) in its place: each packet's counter is
// reckoned against the highest sequence number seen so far, and only a newer packet moves it on.
const path = require('path');

const srtpDir = path.join(path.dirname(require.resolve('werift')), '..', '..', 'rtp', 'src', 'srtp');
// werift does not export these; its files, by absolute path, are the modules werift itself uses.
const { SrtpContext } = require(path.join(srtpDir, 'context', 'srtp.js'));
const { parseSrtpRtpHeader } = require(path.join(srtpDir, 'packet.js'));

// The rollover counter of the packet `seq` of the stream whose state is `s` ({rolloverCounter,
// lastSequenceNumber}: the counter and sequence number of the newest packet so far), and the state
// moved on to it when it is the newest.
function packetRoc(s, seq) {
  if (!s.indexed) {
    s.indexed = true;
    s.lastSequenceNumber = seq;
    return s.rolloverCounter;
  }
  const last = s.lastSequenceNumber;
  const roc = s.rolloverCounter;
  let v = roc;
  if (last < 0x8000) {
    if (seq - last > 0x8000) v = roc - 1; // from before the last wrap
  } else if (last - 0x8000 > seq) {
    v = roc + 1; // past the next wrap
  }
  if (v < 0) return 0; // older than the stream's first packet: there is no earlier counter
  if (v > roc || (v === roc && seq > last)) {
    s.rolloverCounter = v;
    s.lastSequenceNumber = seq;
  }
  return v >>> 0;
}

function install() {
  const proto = SrtpContext.prototype;
  if (proto.indexedRoc) return;
  proto.indexedRoc = true;
  proto.encryptRtp = function encryptRtp(payload, header) {
    const s = this.getSrtpSsrcState(header.ssrc);
    return this.cipher.encryptRtp(header, payload, packetRoc(s, header.sequenceNumber));
  };
  // A packet that fails its authentication leaves the state as it was.
  proto.decryptRtp = function decryptRtp(cipherText) {
    const header = parseSrtpRtpHeader(cipherText, this.rtpAuthTagLength);
    const existing = this.srtpSSRCStates[header.ssrc];
    const next = existing ? { ...existing } : { ssrc: header.ssrc, rolloverCounter: 0, lastSequenceNumber: 0 };
    const dec = this.cipher.decryptRtp(cipherText, packetRoc(next, header.sequenceNumber), header);
    if (existing) Object.assign(existing, next);
    else this.srtpSSRCStates[header.ssrc] = next;
    return dec;
  };
}

module.exports = { install, SrtpContext, packetRoc };

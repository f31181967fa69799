'use strict';
// A page script for scripted clients that checks frames end to end: every video frame a client
// sends gets an 8-byte trailer (a counter and "TRLR"), as the packet trailer of a publisher or an
// encrypted frame would; a receiving client checks and removes the trailer before decoding. Both
// keep a hash of each frame's bytes with the trailer, so a test can compare what was sent with
// what arrived. The peer connections need `encodedInsertableStreams: true`.
const TRAILER_SCRIPT = `(() => {
  const Orig = window.RTCPeerConnection;
  const record = { sent: [], received: [], without: 0 };
  window.__frames = record;
  const MAGIC = [0x54, 0x52, 0x4c, 0x52];
  const hash = (u8) => {
    let h = 0x811c9dc5;
    for (let i = 0; i < u8.length; i += 1) { h ^= u8[i]; h = Math.imul(h, 0x01000193) >>> 0; }
    return h.toString(16) + ':' + u8.length;
  };
  const keep = (list, v) => { list.push(v); if (list.length > 5000) list.shift(); };
  let counter = 0;
  const transform = (endpoint, fn) => {
    const { readable, writable } = endpoint.createEncodedStreams();
    readable.pipeThrough(new TransformStream({ transform: fn })).pipeTo(writable).catch(() => {});
  };
  function Patched(config) {
    const pc = new Orig(config);
    pc.addEventListener('track', (e) => transform(e.receiver, (frame, ctl) => {
      const u8 = new Uint8Array(frame.data);
      const n = u8.length;
      if (e.track.kind === 'video' && n > 8 && MAGIC.every((b, i) => u8[n - 4 + i] === b)) {
        keep(record.received, hash(u8));
        frame.data = u8.slice(0, n - 8).buffer;
      } else if (e.track.kind === 'video') record.without += 1;
      ctl.enqueue(frame);
    }));
    const add = pc.addTransceiver.bind(pc);
    pc.addTransceiver = (what, init) => {
      const t = add(what, init);
      if (typeof what !== 'string' && what.kind === 'video') {
        transform(t.sender, (frame, ctl) => {
          const u8 = new Uint8Array(frame.data);
          const out = new Uint8Array(u8.length + 8);
          out.set(u8);
          counter += 1;
          new DataView(out.buffer).setUint32(u8.length, counter);
          out.set(MAGIC, u8.length + 4);
          keep(record.sent, hash(out));
          frame.data = out.buffer;
          ctl.enqueue(frame);
        });
      }
      return t;
    };
    return pc;
  }
  Patched.prototype = Orig.prototype;
  window.RTCPeerConnection = Patched;
})()`;

// A page script that keeps the page's peer connections in window.__pcs, for tests that change
// them beyond what the harness offers.
const RECORD_PCS = `(() => {
  const Orig = window.RTCPeerConnection;
  window.__pcs = [];
  function Recorded(config) { const pc = new Orig(config); window.__pcs.push(pc); return pc; }
  Recorded.prototype = Orig.prototype;
  window.RTCPeerConnection = Recorded;
})()`;

async function frames(client) {
  return (await client.harness.page(client.pc)).evaluate(() => window.__frames);
}

module.exports = { RECORD_PCS, TRAILER_SCRIPT, frames, TRAILER_CONFIG: { encodedInsertableStreams: true } };

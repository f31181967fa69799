'use strict';
// The SRTP rollover counter of each packet across the wrap of the sequence numbers, with late and
// resent packets as a forwarded stream carries them, on werift's own SRTP contexts.
const test = require('node:test');
const assert = require('node:assert');
const w = require('werift');
const { install, SrtpContext, packetRoc } = require('../lib/srtp');

install();

const KEY = Buffer.alloc(16, 7);
const SALT = Buffer.alloc(14, 9);
const PROFILE = 1; // AES-128-CM with HMAC-SHA1-80

// The order a forwarding service sends a stream in near a wrap: each packet once, the lost ones
// (every 7th) again some packets later, and the packet numbered 0 asked for again and again by the
// receiver, the last time well over 100 packets on.
function forwardedOrder() {
  const order = [];
  const late = [];
  for (let i = 0; i < 600; i++) {
    const seq = (65200 + i) & 0xffff;
    order.push(seq);
    if (i % 7 === 0) late.push([i + 30, seq]);
    if (seq === 0) for (const after of [5, 50, 150, 300]) late.push([i + after, 0]);
    for (const [at, s] of late.filter(([at]) => at === i)) order.push(s);
  }
  return order;
}

test('each packet of a forwarded stream is encrypted with its own rollover counter', () => {
  const sender = new SrtpContext(KEY, SALT, PROFILE);
  const receiver = new SrtpContext(KEY, SALT, PROFILE);
  let failed = 0;
  const seen = new Set();
  for (const seq of forwardedOrder()) {
    const header = new w.RtpHeader({ ssrc: 1234, sequenceNumber: seq, timestamp: 1000, payloadType: 96 });
    const payload = Buffer.from(`packet ${seq}`);
    const protectedPacket = sender.encryptRtp(payload, header);
    try {
      const [clear] = receiver.decryptRtp(protectedPacket);
      assert.ok(clear.includes(payload));
      seen.add(seq);
    } catch (e) {
      failed += 1;
    }
  }
  assert.strictEqual(failed, 0);
  assert.strictEqual(seen.size, 600);
  // Both ends count one wrap: the stream went from 65200 past 0.
  assert.strictEqual(sender.srtpSSRCStates[1234].rolloverCounter, 1);
  assert.strictEqual(receiver.srtpSSRCStates[1234].rolloverCounter, 1);
});

test('the counter of a packet is reckoned against the newest one', () => {
  const s = { rolloverCounter: 0, lastSequenceNumber: 0 };
  const cases = [
    [65530, 0], // the first packet
    [65535, 0],
    [3, 1], // past the wrap: the state moves on
    [65533, 0], // late, from before it: the state stays
    [0, 1],
    [4, 1],
    [40000, 0], // far behind
    [20000, 1],
  ];
  for (const [seq, roc] of cases) assert.strictEqual(packetRoc(s, seq), roc, `packet ${seq}`);
  assert.deepStrictEqual([s.rolloverCounter, s.lastSequenceNumber], [1, 20000]);
});

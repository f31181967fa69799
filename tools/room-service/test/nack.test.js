'use strict';
// The service's NACK generator across the wrap of the RTP sequence numbers, on werift's own handler
// with a receiver that only records what it would send.
const test = require('node:test');
const assert = require('node:assert');
const { install, NackHandler, RETRIES } = require('../lib/nack');

install();

function handler() {
  const sent = [];
  const receiver = { rtcpSsrc: 1, dtlsTransport: { sendRtcp: async (packets) => { sent.push(...packets); } } };
  const nack = new NackHandler(receiver);
  return { nack, sent, add: (seq) => nack.addPacket({ header: { sequenceNumber: seq, ssrc: 7 } }) };
}

test('losses are asked for before, across and after the wrap, also after a late repair', (t) => {
  const { nack, add } = handler();
  t.after(() => nack.close());
  for (let s = 65520; s <= 65530; s++) add(s);
  add(65533); // 65531 and 65532 are missing
  assert.deepStrictEqual(nack.lostSeqNumbers.sort((a, b) => a - b), [65531, 65532]);
  for (const s of [65534, 65535, 1, 2]) add(s); // 0 is missing, across the wrap
  assert.deepStrictEqual(nack.lostSeqNumbers.sort((a, b) => a - b), [0, 65531, 65532]);
  // The repairs arrive after the wrap; then a loss well after it must still be seen.
  for (const s of [65531, 65532, 0, 3, 4, 6]) add(s);
  assert.deepStrictEqual(nack.lostSeqNumbers, [5]);
  // A late packet nobody asked for is no news.
  add(65500);
  assert.deepStrictEqual(nack.lostSeqNumbers, [5]);
  add(5);
  assert.deepStrictEqual(nack.lostSeqNumbers, []);
});

test('a long gap keeps only the newest missing packets, counted across the wrap', (t) => {
  const { nack, add } = handler();
  t.after(() => nack.close());
  add(65000);
  add(400); // 935 missing, across the wrap
  const lost = nack.lostSeqNumbers;
  assert.strictEqual(lost.length, 150);
  assert.ok(lost.every((s) => s >= 250 && s < 400), `kept ${lost.slice(0, 5)}...`);
});

test('a missing packet is asked for every 100 ms, ten times, until it comes', (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'Date'] });
  const { nack, sent, add } = handler();
  t.after(() => nack.close());
  const asked = () => sent.map((p) => [...p.feedback.lost].sort((a, b) => a - b));
  add(65534);
  add(1); // 65535 and 0 are missing
  t.mock.timers.tick(10);
  assert.deepStrictEqual(asked(), [[0, 65535]]);
  t.mock.timers.tick(80);
  assert.strictEqual(sent.length, 1); // not again within 100 ms
  add(0); // a repair comes: only the other is asked for again
  t.mock.timers.tick(20);
  assert.deepStrictEqual(asked(), [[0, 65535], [65535]]);
  for (let i = 0; i < 200; i++) t.mock.timers.tick(10);
  assert.strictEqual(sent.length, RETRIES);
  assert.deepStrictEqual(nack.lostSeqNumbers, []); // given up after the last time
});

'use strict';
// The bad network of the `link` fault: the bottleneck's drop-tail queue and timing, random loss in
// both directions and the delay, on a clock and timers of the test's own.
const test = require('node:test');
const assert = require('node:assert');
const { Link } = require('../lib/link');

// A clock and timers that run only when told.
function manualTime() {
  let now = 0;
  const timers = [];
  let sorted = true;
  return {
    now: () => now,
    setTimer: (fn, ms) => { timers.push({ at: now + ms, fn }); sorted = false; },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        if (!sorted) { timers.sort((a, b) => a.at - b.at); sorted = true; }
        if (!timers.length || timers[0].at > end) break;
        const t = timers.shift();
        now = t.at;
        t.fn();
      }
      now = end;
    },
  };
}

test('the bottleneck sends at its rate and drops what overflows its queue', () => {
  const time = manualTime();
  // 80 kbit/s is 10 bytes a millisecond: a 500-byte datagram takes 50 ms; the queue holds 100 ms.
  const link = new Link({ rateKbps: 80, queueMs: 100, delayMs: 30, random: () => 1, ...time });
  const delivered = [];
  for (let i = 0; i < 20; i++) link.inbound(Buffer.alloc(500), () => delivered.push([i, time.now()]));
  time.advance(1000);
  // Sending starts at once, so 0, 50 and 100 ms of queue are admitted; the rest overflow.
  assert.deepStrictEqual(delivered, [[0, 80], [1, 130], [2, 180]]);
  assert.strictEqual(link.counters.queue_dropped, 17);
  assert.strictEqual(link.counters.offered_bytes, 10000);
  assert.strictEqual(link.counters.passed_bytes, 1500);
  // Once drained it admits again; a rate the sender keeps to loses nothing.
  for (let i = 0; i < 10; i++) {
    link.inbound(Buffer.alloc(250), () => delivered.push([100 + i, time.now()]));
    time.advance(25);
  }
  time.advance(1000);
  assert.strictEqual(delivered.length, 13);
  assert.strictEqual(link.counters.queue_dropped, 17);
});

test('loss and delay act both ways; a clean link passes everything at once', () => {
  const cases = [
    { name: 'clean', options: {}, lost: 0, delay: 0 },
    { name: 'loss and delay', options: { lossFraction: 0.05, delayMs: 50 }, lost: 0.05, delay: 50 },
  ];
  for (const c of cases) {
    const time = manualTime();
    let seed = 7;
    const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const link = new Link({ ...c.options, random, ...time });
    const inAt = [];
    const outAt = [];
    const n = 20000;
    for (let i = 0; i < n; i++) {
      link.inbound(Buffer.alloc(100), () => inAt.push(time.now()));
      link.outbound(() => outAt.push(time.now()));
    }
    time.advance(1000);
    for (const [got, lost] of [[inAt.length, link.counters.lost_in], [outAt.length, link.counters.lost_out]]) {
      assert.strictEqual(got + lost, n, c.name);
      assert.ok(Math.abs(lost / n - c.lost) < 0.01, `${c.name}: lost ${lost} of ${n}`);
    }
    assert.ok(inAt.every((t) => t === c.delay) && outAt.every((t) => t === c.delay), c.name);
  }
});

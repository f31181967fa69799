'use strict';
// Reading the join from the signalling URL: v0 query keys, v1 join request (plain or gzip).
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('node:zlib');
const { loadProtocol } = require('../lib/proto');
const { parseJoin, JoinError } = require('../lib/join');
const { joinUrl } = require('./support/client');

const pathOf = (url) => { const u = new URL(url); return u.pathname + u.search; };

test('join URLs', async (t) => {
  const protocol = await loadProtocol();

  await t.test('v0 query keys', () => {
    const j = parseJoin(pathOf(joinUrl(protocol, 'ws://h', { v1: false, reconnect: true, sid: 'PA_x' })), protocol);
    assert.strictEqual(j.version, 'v0');
    assert.strictEqual(j.sdk, 'cpp');
    assert.strictEqual(j.protocol, 17);
    assert.strictEqual(j.deviceModel, 'test rig');
    assert.deepStrictEqual(j.capabilities, ['1', '2']);
    assert.strictEqual(j.autoSubscribe, true);
    assert.strictEqual(j.adaptiveStream, false);
    assert.strictEqual(j.reconnect, true);
    assert.strictEqual(j.participantSid, 'PA_x');
    assert.strictEqual(j.offer, null);
  });

  await t.test('v1 join request, gzip-wrapped and plain', () => {
    const offer = { sdp: `v=0\r\n${'a=x\r\n'.repeat(200)}` };
    for (const gzip of [true, false]) {
      const j = parseJoin(pathOf(joinUrl(protocol, 'ws://h', { offer, gzip })), protocol);
      assert.strictEqual(j.version, 'v1');
      assert.strictEqual(j.compressed, gzip);
      assert.strictEqual(j.offer.sdp, offer.sdp);
      assert.strictEqual(j.offer.type, 'offer');
      assert.strictEqual(j.protocol, 17);
      assert.deepStrictEqual(j.capabilities, [1, 2]);
      assert.strictEqual(j.autoSubscribe, true);
      assert.strictEqual(j.reconnect, false);
    }
  });

  await t.test('bad joins are refused with a status', () => {
    const wrap = (w) => `/rtc/v1?join_request=${encodeURIComponent(Buffer.from(protocol.encode('JoinRequestWrapper', w)).toString('base64url'))}`;
    const cases = [
      ['/rtc/v2', 404, /not found/],
      ['/rtc/v1', 400, /missing join_request/],
      ['/rtc/v1?join_request=a+b', 400, /not base64url/],
      [wrap({ compression: 1, join_request: Buffer.from('not gzip') }), 400, /bad gzip/],
      [wrap({ compression: 2, join_request: Buffer.from([]) }), 400, /unknown join request compression 2/],
      [wrap({ join_request: Buffer.from([0x0a, 0x05]) }), 400, /bad join request/],
      [wrap({ compression: 1, join_request: zlib.gzipSync(Buffer.alloc(2 << 20)) }), 400, /bad gzip/],
    ];
    for (const [path, status, text] of cases) {
      assert.throws(() => parseJoin(path, protocol), (e) => e instanceof JoinError && e.status === status && text.test(e.message), path);
    }
  });
});

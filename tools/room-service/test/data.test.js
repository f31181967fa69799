'use strict';
// The service writes the sender of a forwarded data packet and keeps every other byte.
const test = require('node:test');
const assert = require('node:assert');
const { loadProtocol } = require('../lib/proto');
const { rewriteSender, fields } = require('../lib/data');

test('the sender of a data packet is replaced, the rest kept', async () => {
  const proto = await loadProtocol();
  const packet = {
    kind: 1, participant_identity: 'forged', participant_sid: 'PA_forged', destination_identities: ['x', 'y'],
    user: { payload: Buffer.from([0, 1, 2, 255]), topic: 't' }, sequence: 7,
  };
  const bytes = Buffer.from(proto.encode('DataPacket', packet));
  // A field this service does not know (number 99, a varint) must pass as well.
  const withUnknown = Buffer.concat([bytes, Buffer.from([0x98, 0x06, 0x2a])]);
  const out = rewriteSender(withUnknown, { identity: 'ana', sid: 'PA_ana' });
  const back = proto.decode('DataPacket', out);
  assert.strictEqual(back.participant_identity, 'ana');
  assert.strictEqual(back.participant_sid, 'PA_ana');
  assert.deepStrictEqual(back.destination_identities, ['x', 'y']);
  assert.deepStrictEqual([...back.user.payload], [0, 1, 2, 255]);
  assert.strictEqual(back.sequence, 7);
  assert.ok(fields(out).some(([no]) => no === 99), 'the unknown field is kept');
  assert.strictEqual(fields(out).filter(([no]) => no === 4).length, 1);
});

test('a truncated or malformed data packet is refused', () => {
  for (const bad of [[0x22, 0x05, 0x61], [0x08], [0x0b], [0x00, 0x00]]) {
    assert.throws(() => rewriteSender(Buffer.from(bad), { identity: 'a', sid: 'b' }), Error, JSON.stringify(bad));
  }
});

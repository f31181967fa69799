'use strict';
// The bad input that `inject` sends is bad in the way its name says, read with the protocol's own
// definitions: undecodable, of no known kind, or a known kind with a payload that does not parse.
const test = require('node:test');
const assert = require('node:assert');
const { loadProtocol } = require('../lib/proto');
const { INJECTIONS } = require('../lib/faults');

test('each injection is the fault it names', async () => {
  const proto = await loadProtocol();
  const make = (name) => INJECTIONS[name](proto);
  assert.throws(() => proto.decodeResponse(make('garbage').bytes));
  assert.throws(() => proto.decodeResponse(make('truncated').bytes));
  assert.strictEqual(typeof make('text').text, 'string');
  assert.deepStrictEqual(proto.decodeResponse(make('unknown_kind').bytes), { kind: null, value: null });
  const answer = proto.decodeResponse(make('bad_sdp_answer').bytes);
  assert.strictEqual(answer.kind, 'answer');
  assert.doesNotMatch(answer.value.sdp, /^v=0\r\no=/);
  const trickle = proto.decodeResponse(make('bad_candidate').bytes);
  assert.strictEqual(trickle.kind, 'trickle');
  assert.throws(() => JSON.parse(trickle.value.candidate_init));
});

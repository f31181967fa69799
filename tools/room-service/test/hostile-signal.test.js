'use strict';
// The hostile service's message of empty records is what its name says, read with the protocol's own
// definitions: one participant update, every two bytes of it one empty participant record.
const test = require('node:test');
const assert = require('node:assert');
const { loadProtocol } = require('../lib/proto');
const { emptyRecordsUpdate } = require('../lib/hostile-signal');

test('an update of empty records is one record every two bytes', async () => {
  const proto = await loadProtocol();
  const bytes = emptyRecordsUpdate(4096);
  assert.ok(bytes.length <= 4096 && bytes.length > 4080, `${bytes.length} bytes`);
  const update = proto.decodeResponse(bytes);
  assert.strictEqual(update.kind, 'update');
  assert.strictEqual(update.value.participants.length, (4096 - 8) / 2);
  assert.strictEqual(update.value.participants[0].identity || '', '');
});

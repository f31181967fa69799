'use strict';
// The packets of each hostile attack are the stream packets their names say, read with the protocol's
// own definitions, and their compressed content inflates to what they claim.
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('node:zlib');
const { loadProtocol } = require('../lib/proto');
const { ATTACKS } = require('../lib/hostile');

test('each attack is the stream its name says', async () => {
  const proto = await loadProtocol();
  let serial = 0;
  const ids = { next: (what) => `${what}-${++serial}` };
  const make = (kind, args) => ATTACKS[kind](args, ids).map((v) => proto.decode('DataPacket', proto.encode('DataPacket', v)));

  const call = make('rpc_request', { chunks: 2, method: 'echo' });
  assert.strictEqual(call.length, 3);
  const h = call[0].stream_header;
  assert.strictEqual(h.topic, 'vx.rpc_request');
  assert.strictEqual(h.compression, 1);
  assert.strictEqual(h.attributes['vx.rpc_request_method'], 'echo');
  assert.strictEqual(h.attributes['vx.rpc_request_version'], '2');
  assert.deepStrictEqual(call.slice(1).map((p) => [p.stream_chunk.stream_id, p.stream_chunk.chunk_index]), [[h.stream_id, 0], [h.stream_id, 1]]);
  // Two pieces of one deflate stream, not yet ended.
  const two = Buffer.concat(call.slice(1).map((p) => p.stream_chunk.content));
  assert.strictEqual(zlib.inflateRawSync(two, { finishFlush: zlib.constants.Z_SYNC_FLUSH }).length, 30000000);
  assert.ok(two.length < 40000);

  const [inline] = make('inline', { pieces: 2 });
  assert.strictEqual(zlib.inflateRawSync(inline.stream_header.inline_content).length, 30000000);

  const open = make('open_streams', { streams: 3, senders: 2 });
  assert.deepStrictEqual(open.map((p) => p.participant_identity), ['hostile-0', 'hostile-0', 'hostile-1', 'hostile-1', 'hostile-0', 'hostile-0']);
  const headers = open.filter((p) => p.stream_header).map((p) => p.stream_header);
  assert.strictEqual(new Set(headers.map((h) => h.stream_id)).size, 3);
  assert.ok(headers.every((h) => h.compression === 1));
  const firsts = open.filter((p) => p.stream_chunk).map((p) => p.stream_chunk);
  assert.deepStrictEqual(firsts.map((c) => [c.stream_id, c.chunk_index]), headers.map((h) => [h.stream_id, 0]));
  assert.strictEqual(zlib.inflateRawSync(firsts[0].content, { finishFlush: zlib.constants.Z_SYNC_FLUSH }).length, 64 * 1024);
  assert.ok(firsts[0].content.length < 100);

  const unread = make('unread_chunks', { chunks: 3 });
  assert.strictEqual(unread[0].stream_header.topic, 'hostile');
  assert.strictEqual(unread[0].stream_header.total_length, undefined);
  assert.strictEqual(unread.length, 4);
  assert.throws(() => ATTACKS.unread_chunks({ chunks: 0 }, ids), RangeError);

  // The oversized message is sent as it is: a data packet of nothing but empty destination identities.
  const [oversized] = ATTACKS.oversized_message({ bytes: 1000 }, ids);
  assert.strictEqual(oversized.length, 1000);
  assert.deepStrictEqual(proto.decode('DataPacket', oversized).destination_identities, Array(500).fill(''));
  assert.throws(() => ATTACKS.oversized_message({ bytes: 1 }, ids), RangeError);
});

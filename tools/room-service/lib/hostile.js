'use strict';
// Hostile data for tests of a client's bounds: crafted stream packets that the service sends to one
// participant on its "_reliable" channel, as a participant that keeps none of the rules (or the
// service itself) could, each attack a few hundred kilobytes that would make a careless client
// inflate or hold far more. The control op `hostile`, merged into those of lib/control.js; see
// README.md.
const zlib = require('node:zlib');

const LETTERS = 15 * 1000 * 1000;
const PROBE_LIMIT_MS = 27000;  // from the start of the sending, within the control client's 30 s
// What may wait in the channel's send queue before sending pauses (werift takes each message off the
// front of an array, so a queue of thousands of messages costs time by the square of its length).
const QUEUE_HIGH = 64 * 1024;
const QUEUE_LOW = 16 * 1024;

// The sync-flushed raw deflate of 15 MB of one letter (about 15 KB): a piece of a deflate stream
// that can be sent again and again, each copy another 15 MB once inflated.
let piece = null;
function letterPiece() {
  if (!piece) piece = zlib.deflateRawSync(Buffer.alloc(LETTERS, 'a'), { finishFlush: zlib.constants.Z_SYNC_FLUSH });
  return piece;
}
// The last block of a deflate stream: empty, fixed codes, final.
const FINAL_BLOCK = Buffer.from([0x03, 0x00]);

// The DataPacket values of each attack, by name; `args` are the op's arguments.
const ATTACKS = {
  // A call request of version 2 (for a method that may or may not be registered) whose text never
  // ends: compressed chunks and no trailer.
  rpc_request: (args, ids) => {
    const id = ids.next('call');
    const packets = [header({
      stream_id: id, topic: 'vx.rpc_request', compression: 1,
      attributes: {
        'vx.rpc_request_id': id, 'vx.rpc_request_method': String(args.method ?? 'hostile'),
        'vx.rpc_request_response_timeout_ms': '15000', 'vx.rpc_request_version': '2',
      },
    })];
    for (let i = 0; i < count(args.chunks, 60); i += 1) packets.push(chunk(id, i, letterPiece()));
    return packets;
  },
  // One header whose inline content is a whole deflate stream of the pieces (about 250 MB once
  // inflated), as large as the client's data channel takes.
  inline: (args, ids) => {
    const n = count(args.pieces, 17);
    const content = Buffer.concat([...Array(n).fill(letterPiece()), FINAL_BLOCK]);
    return [header({ stream_id: ids.next('inline'), topic: 'hostile', compression: 1, inline_content: content })];
  },
  // Streams that never end, from `senders` identities in turn: compressed headers, each followed by
  // one chunk of a few hundred bytes that inflates to 64 KiB (the receiver's inflater window filled
  // and 64 KiB for its reader) and no trailer.
  open_streams: (args, ids) => {
    const senders = count(args.senders, 1);
    const start = zlib.deflateRawSync(Buffer.alloc(64 * 1024, 'a'), { finishFlush: zlib.constants.Z_SYNC_FLUSH });
    const packets = [];
    for (let i = 0; i < count(args.streams, 1000); i += 1) {
      const id = ids.next('open');
      const from = { participant_identity: `hostile-${i % senders}` };
      packets.push({ ...header({ stream_id: id, topic: 'hostile', compression: 1 }), ...from });
      packets.push({ ...chunk(id, 0, start), ...from });
    }
    return packets;
  },
  // A stream on an ordinary topic whose compressed chunks (no declared length, no trailer) each
  // inflate to 15 MB, for a reader that does not read.
  unread_chunks: (args, ids) => {
    const id = ids.next('unread');
    const packets = [header({ stream_id: id, topic: 'hostile', compression: 1 })];
    for (let i = 0; i < count(args.chunks, 60); i += 1) packets.push(chunk(id, i, letterPiece()));
    return packets;
  },
  // One message of `bytes` (16 MiB) far over what the client announces it takes: a data packet made
  // only of empty destination identities (two bytes each), sent as the bytes it is.
  oversized_message: (args) => {
    const size = args.bytes == null ? 16 << 20 : Number(args.bytes);
    if (!Number.isInteger(size) || size < 2 || size > 64 << 20) throw new RangeError('"bytes" must be a whole number from 2 to 67108864');
    const bytes = Buffer.alloc(size & ~1);
    for (let i = 0; i < bytes.length; i += 2) bytes[i] = 0x2a;
    return [bytes];
  },
};

function count(value, fallback) {
  const n = value == null ? fallback : Number(value);
  if (!Number.isInteger(n) || n < 1 || n > 1000000) throw new RangeError('counts must be whole numbers from 1 to 1000000');
  return n;
}

function header(fields) {
  return { stream_header: { timestamp: Date.now(), mime_type: 'text/plain', text_header: {}, ...fields } };
}

function chunk(id, index, content) {
  return { stream_chunk: { stream_id: id, chunk_index: index, content } };
}

// A call request of version 2 that the client answers with an acknowledgement: the client handles
// its stream inputs in order, so the acknowledgement tells that everything sent before was handled.
function probe(id) {
  return header({
    stream_id: id, topic: 'vx.rpc_request', inline_content: Buffer.alloc(0), total_length: 0,
    attributes: { 'vx.rpc_request_id': id, 'vx.rpc_request_method': 'probe', 'vx.rpc_request_version': '2' },
  });
}

async function drained(dc) {
  while (dc.bufferedAmount > QUEUE_LOW && dc.readyState === 'open') await new Promise((r) => setTimeout(r, 1));
}

function hostileOps(service, { ControlError, pick }) {
  let serial = 0;
  const ids = { next: (what) => `${what}-${++serial}` };
  const acked = (p, id, since) => service.data.some((r) => r.seq > since && r.participant === p.sid && r.packet
    && r.packet.rpc_ack && r.packet.rpc_ack.request_id === id);
  return {
    // Sends the attack `kind` to the participant, then a probe, and answers once the participant has
    // acknowledged the probe (or 27 s after it began): {packets, bytes, acked, sent_ms, ms}.
    hostile: async (args) => {
      const make = ATTACKS[args.kind];
      if (!make) throw new ControlError(400, `"kind" must be one of ${Object.keys(ATTACKS).join(', ')}`);
      const p = pick(args);
      const dc = p.channels.get('_reliable');
      if (!dc || dc.readyState !== 'open') throw new ControlError(409, `participant ${p.identity} has no open _reliable channel`);
      let values;
      try {
        values = make(args, ids);
      } catch (e) {
        throw new ControlError(400, e.message);
      }
      const started = Date.now();
      const since = service.dataSeq;
      let bytes = 0;
      for (const v of values) {
        const packet = Buffer.isBuffer(v) ? v : service.protocol.encode('DataPacket', { participant_identity: 'hostile', ...v });
        bytes += packet.length;
        // A message over the client's announced maximum goes out all the same (the channel's own
        // check of it is set aside for this one).
        const announced = dc.sctp.remoteMaxMessageSize;
        if (packet.length > announced) dc.sctp.remoteMaxMessageSize = 0;
        try {
          dc.send(packet);
        } finally {
          dc.sctp.remoteMaxMessageSize = announced;
        }
        if (dc.bufferedAmount > QUEUE_HIGH) await drained(dc);
      }
      const sentMs = Date.now() - started;
      const probeId = ids.next('probe');
      dc.send(service.protocol.encode('DataPacket', { participant_identity: 'hostile', ...probe(probeId) }));
      service.log(`${p.identity}: hostile ${args.kind}: ${values.length} packets, ${bytes} bytes`);
      while (!acked(p, probeId, since) && Date.now() - started < PROBE_LIMIT_MS) await new Promise((r) => setTimeout(r, 20));
      return { packets: values.length, bytes, acked: acked(p, probeId, since), sent_ms: sentMs, ms: Date.now() - started };
    },
  };
}

module.exports = { hostileOps, ATTACKS, letterPiece };

'use strict';
// Data packets pass through the service as they came, except that the service writes the sender:
// the top-level fields participant_identity (4) and participant_sid (17) are replaced. Every other
// field, known to this service or not, keeps its bytes.
const IDENTITY = 4;
const SID = 17;

function readVarint(buf, pos) {
  let value = 0n;
  let shift = 0n;
  for (;;) {
    if (pos >= buf.length) throw new Error('truncated varint');
    const b = buf[pos++];
    value |= BigInt(b & 0x7f) << shift;
    if (!(b & 0x80)) return [value, pos];
    shift += 7n;
    if (shift > 63n) throw new Error('varint too long');
  }
}

function writeVarint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
}

function stringField(no, text) {
  const bytes = Buffer.from(text, 'utf8');
  return Buffer.concat([writeVarint((no << 3) | 2), writeVarint(bytes.length), bytes]);
}

// The top-level fields of a message as [number, start, end] byte ranges; throws on bad input.
function fields(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    const start = pos;
    let key;
    [key, pos] = readVarint(buf, pos);
    const no = Number(key >> 3n);
    const type = Number(key & 7n);
    if (no === 0) throw new Error('field number 0');
    if (type === 0) [, pos] = readVarint(buf, pos);
    else if (type === 1) pos += 8;
    else if (type === 5) pos += 4;
    else if (type === 2) {
      let len;
      [len, pos] = readVarint(buf, pos);
      pos += Number(len);
    } else throw new Error(`wire type ${type}`);
    if (pos > buf.length) throw new Error('truncated field');
    out.push([no, start, pos]);
  }
  return out;
}

function rewriteSender(bytes, { identity, sid }) {
  const kept = fields(bytes).filter(([no]) => no !== IDENTITY && no !== SID).map(([, a, b]) => bytes.subarray(a, b));
  return Buffer.concat([...kept, stringField(IDENTITY, identity), stringField(SID, sid)]);
}

module.exports = { rewriteSender, fields };

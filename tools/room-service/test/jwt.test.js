'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const jwt = require('../lib/jwt');

const secret = jwt.generateSecret();
const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
const hs256 = (s, text) => crypto.createHmac('sha256', s).update(text).digest('base64url');

test('a signed token verifies to its room and identity', () => {
  const token = jwt.sign(secret, { room: 'demo', identity: 'alice', name: 'Alice' });
  assert.deepStrictEqual(jwt.verify(secret, token), { identity: 'alice', name: 'Alice', room: 'demo' });
  assert.strictEqual(jwt.bearer(`Bearer ${token}`), token);
  assert.strictEqual(jwt.bearer(`bearer ${token}`), null);
  assert.strictEqual(jwt.bearer(undefined), null);
});

test('tokens that must be refused', async (t) => {
  const good = jwt.sign(secret, { room: 'demo', identity: 'alice' });
  const [h, c] = good.split('.');
  const now = Math.floor(Date.now() / 1000);
  const forged = (header, claims, key = secret) => `${b64(header)}.${b64(claims)}.${hs256(key, `${b64(header)}.${b64(claims)}`)}`;
  const claims = { sub: 'alice', video: { room: 'demo', roomJoin: true }, exp: now + 60 };
  const cases = [
    ['missing', '', /missing access token/],
    ['two parts', `${h}.${c}`, /malformed token/],
    ['other secret', jwt.sign(jwt.generateSecret(), { room: 'demo', identity: 'alice' }), /invalid token signature/],
    ['claims changed', `${h}.${b64({ ...claims, sub: 'mallory' })}.${good.split('.')[2]}`, /invalid token signature/],
    ['alg none', `${b64({ alg: 'none' })}.${b64(claims)}.`, /unsupported token algorithm/],
    ['alg HS512', forged({ alg: 'HS512' }, claims), /unsupported token algorithm/],
    ['expired', jwt.sign(secret, { room: 'demo', identity: 'alice', ttlSeconds: 10, now: Date.now() - 20000 }), /token expired/],
    ['no exp', forged({ alg: 'HS256' }, { ...claims, exp: undefined }), /token expired/],
    ['not yet valid', forged({ alg: 'HS256' }, { ...claims, nbf: now + 60 }), /not valid yet/],
    ['no room join', forged({ alg: 'HS256' }, { ...claims, video: { room: 'demo' } }), /grants no room join/],
    ['no identity', forged({ alg: 'HS256' }, { ...claims, sub: '' }), /no identity/],
    ['not JSON', `${h}.bm90IGpzb24.${hs256(secret, `${h}.bm90IGpzb24`)}`, /malformed token/],
  ];
  for (const [name, token, error] of cases) {
    await t.test(name, () => assert.throws(() => jwt.verify(secret, token), (e) => e instanceof jwt.TokenError && error.test(e.message)));
  }
});

test('there is no usable short or missing secret', () => {
  assert.throws(() => jwt.sign('short', { room: 'r', identity: 'i' }), /at least 32 bytes/);
  assert.throws(() => jwt.verify(undefined, 'x.y.z'), /at least 32 bytes/);
});

'use strict';
// Access tokens: HS256 JSON web tokens signed with the secret the service was started with.
// Claims: "sub" the participant identity, "name" its display name, "video": {"room", "roomJoin"},
// "iat", "nbf", "exp" in seconds since the epoch.
const crypto = require('node:crypto');

const MIN_SECRET_BYTES = 32;

const b64url = (buf) => Buffer.from(buf).toString('base64url');

function checkSecret(secret) {
  if (typeof secret !== 'string' || Buffer.byteLength(secret) < MIN_SECRET_BYTES) {
    throw new Error(`the token secret must be at least ${MIN_SECRET_BYTES} bytes`);
  }
}

// A fresh random secret, for tests and scripts/run (one per run).
function generateSecret() {
  return crypto.randomBytes(32).toString('hex');
}

function sign(secret, { room, identity, name = '', ttlSeconds = 3600, now = Date.now() }) {
  checkSecret(secret);
  if (!room || !identity) throw new Error('a token needs a room and an identity');
  const iat = Math.floor(now / 1000);
  const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const claims = b64url(JSON.stringify({
    sub: identity, name, video: { room, roomJoin: true }, iat, nbf: iat - 5, exp: iat + ttlSeconds,
  }));
  const mac = crypto.createHmac('sha256', secret).update(`${header}.${claims}`).digest();
  return `${header}.${claims}.${b64url(mac)}`;
}

class TokenError extends Error {}

// Returns { identity, name, room } of a valid token; throws TokenError with the reason otherwise.
function verify(secret, token, { now = Date.now() } = {}) {
  checkSecret(secret);
  if (typeof token !== 'string' || token.length === 0) throw new TokenError('missing access token');
  const parts = token.split('.');
  if (parts.length !== 3) throw new TokenError('malformed token');
  let header;
  let claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch (e) {
    throw new TokenError('malformed token');
  }
  // Only HS256: a token must never choose its own (weaker or absent) check.
  if (!header || header.alg !== 'HS256') throw new TokenError('unsupported token algorithm');
  const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    throw new TokenError('invalid token signature');
  }
  if (!claims || typeof claims !== 'object') throw new TokenError('malformed token');
  const seconds = now / 1000;
  if (typeof claims.exp !== 'number' || seconds >= claims.exp) throw new TokenError('token expired');
  if (typeof claims.nbf === 'number' && seconds < claims.nbf) throw new TokenError('token not valid yet');
  const video = claims.video || {};
  if (video.roomJoin !== true || typeof video.room !== 'string' || !video.room) {
    throw new TokenError('token grants no room join');
  }
  if (typeof claims.sub !== 'string' || !claims.sub) throw new TokenError('token has no identity');
  return { identity: claims.sub, name: typeof claims.name === 'string' ? claims.name : '', room: video.room };
}

// The token of an "Authorization: Bearer <token>" header value, or null.
function bearer(header) {
  if (typeof header !== 'string') return null;
  const m = /^Bearer (.+)$/.exec(header);
  return m ? m[1] : null;
}

module.exports = { sign, verify, bearer, generateSecret, checkSecret, TokenError };

'use strict';
// Reads what a client says about itself when it opens the signalling WebSocket: the v0 query keys
// on the path "rtc", or the join request on the path "rtc/v1".
const zlib = require('node:zlib');

const MAX_JOIN_BYTES = 1 << 20;

class JoinError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The path form of a request path: "v0" for /rtc, "v1" for /rtc/v1, null for anything else.
// `suffix` (e.g. "/validate") is what must follow the signalling path.
function pathVersion(pathname, suffix = '') {
  if (pathname === `/rtc${suffix}`) return 'v0';
  if (pathname === `/rtc/v1${suffix}`) return 'v1';
  return null;
}

const flag = (v) => v === '1' || v === 'true';

function parseV0(query) {
  return {
    version: 'v0',
    sdk: query.get('sdk') || '',
    sdkVersion: query.get('version'),
    protocol: Number(query.get('protocol') || 0),
    clientProtocol: Number(query.get('client_protocol') || 0),
    os: query.get('os') || '',
    osVersion: query.get('os_version') || '',
    deviceModel: query.get('device_model') || '',
    autoSubscribe: flag(query.get('auto_subscribe')),
    adaptiveStream: flag(query.get('adaptive_stream')),
    capabilities: (query.get('capabilities') || '').split(',').filter(Boolean),
    reconnect: flag(query.get('reconnect')),
    participantSid: query.get('sid') || '',
    offer: null,
  };
}

function parseV1(query, protocol) {
  const text = query.get('join_request');
  if (text == null) throw new JoinError(400, 'missing join_request');
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) throw new JoinError(400, 'join_request is not base64url');
  const wrapperBytes = Buffer.from(text, 'base64url');
  let wrapper;
  try {
    wrapper = protocol.decode('JoinRequestWrapper', wrapperBytes);
  } catch (e) {
    throw new JoinError(400, `bad join request wrapper: ${e.message}`);
  }
  let body = wrapper.join_request || Buffer.alloc(0);
  if (wrapper.compression === 1) {
    try {
      body = zlib.gunzipSync(body, { maxOutputLength: MAX_JOIN_BYTES });
    } catch (e) {
      throw new JoinError(400, `bad gzip in join request: ${e.message}`);
    }
  } else if (wrapper.compression !== 0) {
    throw new JoinError(400, `unknown join request compression ${wrapper.compression}`);
  }
  let req;
  try {
    req = protocol.decode('JoinRequest', body);
  } catch (e) {
    throw new JoinError(400, `bad join request: ${e.message}`);
  }
  const info = req.client_info || {};
  const settings = req.connection_settings || {};
  return {
    version: 'v1',
    compressed: wrapper.compression === 1,
    sdk: info.sdk,
    sdkVersion: info.version,
    protocol: info.protocol,
    clientProtocol: info.client_protocol,
    os: info.os,
    osVersion: info.os_version,
    deviceModel: info.device_model,
    autoSubscribe: !!settings.auto_subscribe,
    adaptiveStream: !!settings.adaptive_stream,
    capabilities: info.capabilities || [],
    reconnect: !!req.reconnect,
    participantSid: req.participant_sid || '',
    offer: req.publisher_offer && req.publisher_offer.sdp ? req.publisher_offer : null,
    request: req,
  };
}

// `url` is the request URL (path and query). Throws JoinError for a path or join it cannot read.
function parseJoin(url, protocol, suffix = '') {
  const u = new URL(url, 'http://127.0.0.1');
  const version = pathVersion(u.pathname, suffix);
  if (!version) throw new JoinError(404, 'not found');
  return version === 'v0' ? parseV0(u.searchParams) : parseV1(u.searchParams, protocol);
}

module.exports = { parseJoin, pathVersion, JoinError };

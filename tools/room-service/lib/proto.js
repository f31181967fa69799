'use strict';
// The protocol's messages, loaded from the project's .proto file with protobufjs. Types are found
// by their simple names wherever the file's package puts them; the kinds of the two signalling
// envelopes are addressed by field number, so this code does not depend on how the choice is named.
const path = require('node:path');
const protobuf = require('protobufjs');

const DEFAULT_PROTO = path.join(__dirname, '..', '..', '..', 'tests', 'protocol', 'velmora.proto');

// Field numbers of the kinds this service sends and receives.
const RESPONSE = {
  join: 1, answer: 2, offer: 3, trickle: 4, update: 5, track_published: 6, leave: 8, mute: 9, speakers_changed: 10,
  room_update: 11, connection_quality: 12, stream_state_update: 13, subscribed_quality_update: 14,
  subscription_permission_update: 15, refresh_token: 16, track_unpublished: 17, pong: 18, reconnect: 19, pong_resp: 20,
  subscription_response: 21, request_response: 22, track_subscribed: 23, room_moved: 24, media_sections_requirement: 25,
  publish_data_track_response: 27, unpublish_data_track_response: 28, data_track_subscriber_handles: 29,
};
const REQUEST = {
  offer: 1, answer: 2, trickle: 3, add_track: 4, mute: 5, subscription: 6, track_settings: 7, leave: 8, update_layers: 10,
  subscription_permission: 11, sync_state: 12, option_choice: 13, ping: 14, update_metadata: 15, ping_req: 16,
  update_audio_track: 17, update_video_track: 18, publish_data_track: 19, unpublish_data_track: 20,
  update_data_subscription: 21, store_data_blob: 22, get_data_blob: 23,
};

class Protocol {
  constructor(root) {
    this.root = root;
    this.types = new Map();
    this.enums = new Map();
    const walk = (ns) => {
      for (const obj of ns.nestedArray) {
        if (obj instanceof protobuf.Type) {
          if (!this.types.has(obj.name)) this.types.set(obj.name, obj);
          walk(obj);
        } else if (obj instanceof protobuf.Enum) {
          if (!this.enums.has(obj.name)) this.enums.set(obj.name, obj);
        } else if (obj instanceof protobuf.Namespace) {
          walk(obj);
        }
      }
    };
    walk(root);
    this.request = this.type('SignalRequest');
    this.response = this.type('SignalResponse');
    this.requestKinds = kindNames(this.request, REQUEST);
    this.responseKinds = kindNames(this.response, RESPONSE);
  }

  type(name) {
    const t = this.types.get(name);
    if (!t) throw new Error(`the .proto file has no message ${name}`);
    return t;
  }

  // The number of an enumeration value given by number or by name; names match without regard to
  // case or underscores and may leave out the enumeration's prefix ("ROOM_CLOSED", "RoomClosed").
  enumValue(enumName, value) {
    if (typeof value === 'number' && Number.isInteger(value)) return value;
    if (typeof value === 'string' && /^-?\d+$/.test(value)) return Number(value);
    const e = this.enums.get(enumName);
    const norm = (s) => String(s).toLowerCase().replace(/_/g, '');
    if (e && typeof value === 'string' && value) {
      const entries = Object.entries(e.values);
      const exact = entries.find(([name]) => norm(name) === norm(value));
      if (exact) return exact[1];
      const prefixed = entries.filter(([name]) => norm(name).endsWith(norm(value)));
      if (prefixed.length === 1) return prefixed[0][1];
    }
    throw new Error(`${JSON.stringify(value)} is no value of ${enumName}`);
  }

  encodeResponse(kind, value) { return encodeKind(this.response, this.responseKinds, kind, value); }
  encodeRequest(kind, value) { return encodeKind(this.request, this.requestKinds, kind, value); }

  // Decode one envelope; return { kind, value } (kind null when no known kind is set).
  decodeRequest(bytes) { return decodeKind(this.request, this.requestKinds, bytes); }
  decodeResponse(bytes) { return decodeKind(this.response, this.responseKinds, bytes); }

  decode(typeName, bytes) {
    const t = this.type(typeName);
    return t.toObject(t.decode(bytes), TO_OBJECT);
  }

  encode(typeName, value) {
    const t = this.type(typeName);
    return t.encode(t.fromObject(value)).finish();
  }
}

const TO_OBJECT = { longs: Number, enums: Number, bytes: Buffer, defaults: true };

function encodeKind(type, kinds, kind, value) {
  const field = kinds[kind];
  if (!field) throw new Error(`${type.name} has no kind ${kind}`);
  return type.encode(type.fromObject({ [field]: value })).finish();
}

function decodeKind(type, kinds, bytes) {
  const msg = type.decode(bytes);
  const obj = type.toObject(msg, TO_OBJECT);
  for (const [kind, field] of Object.entries(kinds)) {
    if (field && Object.prototype.hasOwnProperty.call(msg, field)) return { kind, value: obj[field] };
  }
  return { kind: null, value: null };
}

function kindNames(type, numbers) {
  const byNumber = new Map(type.fieldsArray.map((f) => [f.id, f.name]));
  const out = {};
  for (const [kind, no] of Object.entries(numbers)) out[kind] = byNumber.get(no) || null;
  return out;
}

async function loadProtocol(file = DEFAULT_PROTO) {
  const root = new protobuf.Root();
  await root.load(file, { keepCase: true });
  root.resolveAll();
  return new Protocol(root);
}

module.exports = { loadProtocol, DEFAULT_PROTO };

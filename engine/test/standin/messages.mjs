// The messages the stand-in sends and reads, by their field numbers.

import { asInt32, asInt64, asUint, fieldMap, Writer } from './wire.mjs';

// PlayerState: name, field number, kind. The names are the ones the
// stand-in's log of sent states uses.
export const PLAYER_STATE_FIELDS = [
  ['id', 1, 'int64'],
  ['worldTime', 2, 'int64'],
  ['distance', 3, 'int32'],
  ['roadTime', 4, 'int32'],
  ['laps', 5, 'int32'],
  ['speed', 6, 'uint32'],
  ['roadPosition', 8, 'int32'],
  ['cadenceUHz', 9, 'int32'],
  ['heartrate', 11, 'int32'],
  ['power', 12, 'int32'],
  ['heading', 13, 'int64'],
  ['lean', 14, 'int64'],
  ['climbing', 15, 'int32'],
  ['time', 16, 'int32'],
  ['f19', 19, 'uint32'],
  ['aux3', 20, 'uint32'],
  ['progress', 21, 'uint32'],
  ['customizationId', 22, 'int64'],
  ['justWatching', 23, 'bool'],
  ['calories', 24, 'int32'],
  ['x', 25, 'float'],
  ['y_altitude', 26, 'float'],
  ['z', 27, 'float'],
  ['watchingRiderId', 28, 'int64'],
  ['groupId', 29, 'int64'],
  ['sport', 31, 'int32'],
  ['dist_lat', 34, 'float'],
  ['world', 35, 'int32'],
  ['canSteer', 38, 'bool'],
  ['route', 39, 'int32'],
];

function put(w, kind, field, v) {
  if (kind === 'float') w.float(field, v);
  else if (kind === 'bool') w.bool(field, v);
  else w.varint(field, v);
}

// Extra fields with numbers no table names: { field, wire: 'varint' |
// 'fixed32' | 'fixed64' | 'bytes', value } (bytes as hex text).
function putUnknown(w, unknown) {
  for (const u of unknown ?? []) {
    if (u.wire === 'varint') w.varint(u.field, BigInt(u.value));
    else if (u.wire === 'fixed32') w.fixed32(u.field, u.value);
    else if (u.wire === 'fixed64') w.fixed64(u.field, BigInt(u.value));
    else w.bytes(u.field, Buffer.from(u.value, 'hex'));
  }
}

// `state` holds values under the names above (those absent are left out)
// and `unknown`, a list of extra fields.
export function encodePlayerState(state) {
  const w = new Writer();
  for (const [name, field, kind] of PLAYER_STATE_FIELDS) {
    if (state[name] !== undefined) put(w, kind, field, state[name]);
  }
  putUnknown(w, state.unknown);
  return w.finish();
}

function relayAddress(a) {
  return new Writer().varint(1, a.realm).varint(2, a.course).string(3, a.ip).varint(4, a.port);
}

function tcpAddress(a) {
  return new Writer().string(1, a.ip).varint(2, a.port).varint(3, a.realm).varint(4, a.course);
}

export function encodeTcpConfig(addresses) {
  const w = new Writer();
  for (const a of addresses) w.message(1, tcpAddress(a));
  return w;
}

// ServerToClient. `states` are encoded PlayerStates; `statesField` 8 or 28;
// `udpAddresses`/`tcpAddresses`: [{ realm, course, ip, port }].
export function encodeServerToClient(m) {
  const w = new Writer();
  w.varint(1, m.realm ?? 1);
  w.varint(2, m.playerId);
  w.varint(3, m.worldTime);
  w.varint(4, m.seqno ?? 0);
  for (const s of m.states ?? []) w.bytes(m.statesField === 28 ? 28 : 8, s);
  for (const u of m.updates ?? []) {
    const a = new Writer().varint(2, u.realm ?? 1).varint(3, u.type).bytes(4, u.payload).varint(5, u.bornAt);
    if (u.expireAt !== undefined) a.varint(9, u.expireAt);
    w.message(9, a);
  }
  if (m.zwifters !== undefined) w.varint(14, m.zwifters);
  if (m.numMsgs !== undefined) {
    w.varint(18, m.numMsgs);
    w.varint(19, m.msgnum);
  }
  if (m.hasSimultLogin) w.bool(20, true);
  if (m.udpAddresses) {
    const cfg = new Writer();
    for (const a of m.udpAddresses) cfg.message(1, relayAddress(a));
    w.message(24, cfg);
    const vod = new Writer();
    for (const a of m.udpAddresses) {
      vod.message(1, new Writer().varint(1, a.realm).varint(2, a.course).message(3, relayAddress(a)));
    }
    vod.varint(2, m.udpAddresses[0]?.port ?? 0);
    w.message(25, vod);
  }
  if (m.expungeReason !== undefined) w.varint(26, m.expungeReason);
  if (m.tcpAddresses) w.message(29, encodeTcpConfig(m.tcpAddresses));
  putUnknown(w, m.unknown);
  return w.finish();
}

// ClientToServer, the fields the stand-in looks at. Throws WireError on a
// malformed message.
export function decodeClientToServer(buf) {
  const m = fieldMap(buf);
  const out = {
    realm: m.has(1) ? asInt64(m.get(1)) : null,
    playerId: m.has(2) ? asInt64(m.get(2)) : null,
    worldTime: m.has(3) ? asInt64(m.get(3)) : null,
    seqno: m.has(4) ? asUint(m.get(4)) : null,
    hasLastUpdate: m.has(10),
    hasLastPlayerUpdate: m.has(12),
    state: null,
  };
  if (m.has(7)) {
    const s = fieldMap(m.get(7));
    out.state = {
      id: s.has(1) ? asInt64(s.get(1)) : null,
      worldTime: s.has(2) ? asInt64(s.get(2)) : null,
      roadTime: s.has(4) ? asInt32(s.get(4)) : null,
      justWatching: s.has(23) ? s.get(23) !== 0n : null,
      watchingRiderId: s.has(28) ? asInt64(s.get(28)) : null,
    };
  }
  return out;
}

// LoginRequest: the client's key (field 2), or null.
export function decodeLoginRequest(buf) {
  const m = fieldMap(buf);
  return m.has(2) && Buffer.isBuffer(m.get(2)) ? Buffer.from(m.get(2)) : null;
}

export function encodeLoginResponse({ state, relayUrl, time, tcpAddresses, sessionId, expiration }) {
  const info = new Writer().string(1, relayUrl).varint(3, time).message(4, encodeTcpConfig(tcpAddresses));
  return new Writer().string(1, state).message(2, info).varint(3, sessionId).varint(4, expiration).finish();
}

export function encodeRelayRefresh({ sessionId, expiration }) {
  return new Writer().varint(1, sessionId).varint(2, expiration).finish();
}

// PlayerProfile: id, first_name, last_name, is_male, weight_in_grams, ftp,
// country_code, height_in_millimeters; absent members are left out.
export function encodeProfile(p) {
  const w = new Writer().varint(1, p.id);
  if (p.firstName !== undefined) w.string(4, p.firstName);
  if (p.lastName !== undefined) w.string(5, p.lastName);
  if (p.isMale !== undefined) w.bool(6, p.isMale);
  if (p.weightInGrams !== undefined) w.varint(9, p.weightInGrams);
  if (p.ftp !== undefined) w.varint(10, p.ftp);
  if (p.countryCode !== undefined) w.varint(34, p.countryCode);
  if (p.heightInMillimeters !== undefined) w.varint(42, p.heightInMillimeters);
  return w;
}

export function encodeProfiles(list) {
  const w = new Writer();
  for (const p of list) w.message(1, encodeProfile(p));
  return w.finish();
}

// The layout of a player state in the capture's "states" records: which
// member each field of Zwift's PlayerState becomes and in which unit. Both
// the decoder of real states and the simulated race take their member names
// from here, so a simulated and a real capture cannot drift apart.
//
// The rest of the system reads `athleteId`, `worldTime`, `distance` (or
// `eventDistance`) in metres, `speed` in km/h, `power` in W, `heartrate`
// in bpm, `cadence` in rpm, `altitude` in metres and `eventSubgroupId`.

import { convert, decodeMessage, DecodeError, readFields, unknownValue, WIRE } from './protobuf.mjs';

// Name of this layout, written into every capture's start record.
export const STATES_FORMAT = 'experimental-sauce-states-v1';

// Revision of our own decoding: which fields become which members and how
// they are converted. Change it whenever a member, a field number or a
// conversion below changes, so a recording says which decoding made it.
export const DECODING_REVISION = 'vantor-state-decoding-3';

const SPORTS = ['cycling', 'running', 'rowing'];

// PlayerState fields: number → [member, wire type, conversion to the
// capture's unit (absent: as it comes)]. Members are written in this order.
export const PLAYER_STATE_FIELDS = Object.freeze({
  1: ['athleteId', 'int64'],
  2: ['worldTime', 'int64'], // ms of the world clock
  3: ['distance', 'int32'], // m since the rider started riding
  4: ['roadTime', 'int32'], // position along the road (0: not riding); game units
  5: ['laps', 'int32'],
  6: ['speed', 'uint32', (v) => v / 1e6], // mm/h → km/h
  8: ['roadPosition', 'int32'],
  9: ['cadence', 'int32', (v) => (v * 60) / 1e6], // µHz → rpm
  11: ['heartrate', 'int32'], // bpm
  12: ['power', 'int32'], // W
  13: ['heading', 'int64'], // game units
  14: ['lean', 'int64'], // game units
  15: ['climbing', 'int32'], // m
  16: ['time', 'int32', (v) => v * 1000], // s → ms
  19: ['f19', 'uint32'], // flags, see below
  20: ['aux3', 'uint32'], // see below
  21: ['progress', 'uint32'], // game units
  22: ['customizationId', 'int64'],
  23: ['justWatching', 'bool'],
  24: ['calories', 'int32'],
  25: ['x', 'float'], // world position, game units
  26: ['y', 'float'],
  27: ['z', 'float'],
  28: ['watchingAthleteId', 'int64'],
  29: ['eventSubgroupId', 'int64'], // 0 outside events
  31: ['sport', 'int32', (v) => SPORTS[v] ?? v],
  34: ['distLat', 'float'],
  35: ['world', 'int32'],
  38: ['canSteer', 'bool'],
  39: ['routeId', 'uint32'], // route ids run past 2^31: read unsigned, as the simulated race writes them
});

// Members worked out from the bit fields: `courseId` (f19 bits 16-23),
// `reverse` (f19 bit 2 clear: riding against the road's direction) and
// `roadId` (aux3 bits 8-15).
export const DERIVED_MEMBERS = Object.freeze(['courseId', 'reverse', 'roadId']);

// Members that only the simulated race writes: what the simulation knows
// of a rider beyond what Zwift sends (the distance since the event's start,
// the drafting gain, energy, altitude, gradient, the place on the road).
export const SIMULATED_MEMBERS = Object.freeze([
  'realm',
  'eventDistance',
  'draft',
  'kj',
  'avgPower',
  'altitude',
  'gradient',
  'roadCompletion',
  'roadLocation',
  'lanePosition',
  'groupId',
  'powerUp',
  'turning',
]);

// The members that stand for fields nobody named: { "<field number>":
// [value, …] }, each value tagged with its wire type (see protobuf.mjs).
export const UNKNOWN_MEMBER = 'unknownFields';

const FIELD_BY_MEMBER = new Map(Object.entries(PLAYER_STATE_FIELDS).map(([n, [name]]) => [name, Number(n)]));
const ALL_MEMBERS = new Set([...FIELD_BY_MEMBER.keys(), ...DERIVED_MEMBERS, ...SIMULATED_MEMBERS, UNKNOWN_MEMBER]);

// The JSON key text of `member` ("\"name\""): throws for a name the layout
// does not have, so a writer of states cannot invent one.
export function stateKey(member) {
  if (!ALL_MEMBERS.has(member)) throw new RangeError(`"${member}" is not a member of the states layout`);
  return JSON.stringify(member);
}

export function isStateMember(member) {
  return ALL_MEMBERS.has(member);
}

// The field number a member comes from, or undefined.
export function fieldOf(member) {
  return FIELD_BY_MEMBER.get(member);
}

// Decodes one PlayerState message into a capture state object. Throws
// DecodeError when the message is malformed or has no usable rider id.
export function decodePlayerState(buf) {
  const out = {};
  let unknown = null;
  for (const { field, wire, value } of readFields(buf)) {
    const known = PLAYER_STATE_FIELDS[field];
    let v;
    if (known !== undefined) v = convert(known[1], wire, value);
    if (v === undefined) {
      unknown ??= {};
      (unknown[field] ??= []).push(unknownValue(wire, value));
      continue;
    }
    out[known[0]] = known[2] !== undefined && typeof v === 'number' ? known[2](v) : v;
  }
  if (typeof out.athleteId !== 'number' || !Number.isSafeInteger(out.athleteId)) {
    throw new DecodeError('player state without a rider id');
  }
  // Written in the layout's order, the derived members after their sources.
  const state = {};
  for (const n in PLAYER_STATE_FIELDS) {
    const name = PLAYER_STATE_FIELDS[n][0];
    if (out[name] === undefined) continue;
    state[name] = out[name];
    if (name === 'f19') {
      state.courseId = (out.f19 >>> 16) & 0xff;
      state.reverse = (out.f19 & 0x4) === 0;
    } else if (name === 'aux3') {
      state.roadId = (out.aux3 >>> 8) & 0xff;
    }
  }
  if (unknown !== null) state[UNKNOWN_MEMBER] = unknown;
  return state;
}

export { DecodeError, WIRE, decodeMessage };

// The Zwift messages the engine reads and writes, by field number.

import { DecodeError, decodeMessage, ProtoWriter } from './protobuf.mjs';
import { decodePlayerState } from './state_layout.mjs';

const TCP_ADDRESS = { 1: ['ip', 'string'], 2: ['port', 'int32'], 3: ['lbRealm', 'int32'], 4: ['lbCourse', 'int32'] };
const TCP_CONFIG = { 1: ['nodes', TCP_ADDRESS, { repeated: true }] };
const PER_SESSION_INFO = { 1: ['relayUrl', 'string'], 3: ['time', 'uint64'], 4: ['nodes', TCP_CONFIG] };

export const LOGIN_RESPONSE = {
  1: ['sessionState', 'string'],
  2: ['info', PER_SESSION_INFO],
  3: ['relaySessionId', 'uint32'],
  4: ['expiration', 'uint32'],
};

export const RELAY_SESSION_REFRESH_RESPONSE = { 1: ['relaySessionId', 'uint32'], 2: ['expiration', 'uint32'] };

const RELAY_ADDRESS = { 1: ['lbRealm', 'int32'], 2: ['lbCourse', 'int32'], 3: ['ip', 'string'], 4: ['port', 'int32'] };
const UDP_CONFIG = { 1: ['relayAddresses', RELAY_ADDRESS, { repeated: true }] };
const RELAY_ADDRESSES_VOD = {
  1: ['lbRealm', 'int32'],
  2: ['lbCourse', 'int32'],
  3: ['relayAddresses', RELAY_ADDRESS, { repeated: true }],
};
const UDP_CONFIG_VOD = { 1: ['relayAddressesVod', RELAY_ADDRESSES_VOD, { repeated: true }], 2: ['port', 'int32'] };
const WORLD_ATTRIBUTE = {
  2: ['serverRealm', 'int64'],
  3: ['waType', 'int32'],
  4: ['payload', 'bytes'],
  5: ['worldTimeBorn', 'int64'],
  9: ['worldTimeExpire', 'int64'],
};

// ServerToClient, with the player states (fields 8 and 28) left as bytes:
// each is decoded on its own, so one bad state does not cost the others.
const SERVER_TO_CLIENT = {
  1: ['serverRealm', 'int64'],
  2: ['playerId', 'int64'],
  3: ['worldTime', 'int64'],
  4: ['seqno', 'int32'],
  8: ['states', 'bytes', { repeated: true }],
  9: ['updates', WORLD_ATTRIBUTE, { repeated: true }],
  14: ['zwifters', 'int32'],
  17: ['ctsLatency', 'int64'],
  18: ['numMsgs', 'int32'],
  19: ['msgnum', 'int32'],
  20: ['hasSimultLogin', 'bool'],
  24: ['udpConfig', UDP_CONFIG],
  25: ['udpConfigVod', UDP_CONFIG_VOD],
  28: ['playerStates', 'bytes', { repeated: true }],
  29: ['tcpConfig', TCP_CONFIG],
};

export const PLAYER_PROFILE = {
  1: ['id', 'int64'],
  4: ['firstName', 'string'],
  5: ['lastName', 'string'],
  6: ['male', 'bool'],
  9: ['weightInGrams', 'uint32'],
  10: ['ftp', 'uint32'],
  34: ['countryCode', 'int32'],
  42: ['heightInMillimeters', 'uint32'],
};
export const PLAYER_PROFILES = { 1: ['profiles', PLAYER_PROFILE, { repeated: true }] };

export function decodeLoginResponse(buf) {
  return decodeMessage(LOGIN_RESPONSE, buf);
}

export function decodeRelaySessionRefresh(buf) {
  return decodeMessage(RELAY_SESSION_REFRESH_RESPONSE, buf);
}

export function decodeProfile(buf) {
  return decodeMessage(PLAYER_PROFILE, buf);
}

export function decodeProfiles(buf) {
  return decodeMessage(PLAYER_PROFILES, buf).profiles ?? [];
}

// Decodes a ServerToClient. Returns the message's members with
//   states       the decoded player states of fields 8 and 28 together
//   badStates    how many of them did not decode
//   expunged     true when the server ended the session (field 26)
// Throws DecodeError when the message itself is malformed.
export function decodeServerToClient(buf) {
  const msg = decodeMessage(SERVER_TO_CLIENT, buf);
  const states = [];
  let badStates = 0;
  for (const list of [msg.states, msg.playerStates]) {
    if (list === undefined) continue;
    for (const bytes of list) {
      try {
        states.push(decodePlayerState(bytes));
      } catch (e) {
        if (!(e instanceof DecodeError)) throw e;
        badStates++;
      }
    }
  }
  msg.stateField = msg.playerStates !== undefined && msg.states === undefined ? 28 : 8;
  delete msg.playerStates;
  msg.states = states;
  msg.badStates = badStates;
  msg.expunged = msg.unknownFields?.[26] !== undefined;
  return msg;
}

// The watcher's own PlayerState: `watching` the rider it follows,
// `justWatching` and `roadTime` 0, so it does not count as riding.
export function watcherState({ playerId, worldTime, watching }) {
  const w = new ProtoWriter().varint(1, playerId).varint(2, worldTime);
  if (watching !== undefined) w.varint(4, 0).bool(23, true).varint(28, watching);
  return w;
}

// ClientToServer: `state` a ProtoWriter of the own PlayerState.
export function encodeClientToServer({ realm = 1, playerId, worldTime, seqno, state, largWaTime }) {
  return new ProtoWriter()
    .varint(1, realm)
    .varint(2, playerId)
    .varint(3, worldTime)
    .varint(4, seqno)
    .message(7, state)
    .varint(10, 0)
    .varint(12, 0)
    .varint(13, largWaTime)
    .finish();
}

export function encodeLoginRequest(key) {
  return new ProtoWriter().bytes(2, key).finish();
}

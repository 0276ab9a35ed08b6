// Relay packets, the same layout over TCP and UDP:
//
//   flags (1) | [relay session id: 4] | [connection id: 2] | [sequence: 4] | ciphertext | tag (4)
//
// sealed with AES-128-GCM under the key the client chose at login, with a
// 4-byte tag and the header bytes as additional authenticated data. The IV
// is 00 00, device type (1: relay), channel type, connection id, sequence.

import crypto from 'node:crypto';

export const FLAG_RELAY_SESSION = 0x04;
export const FLAG_CONNECTION = 0x02;
export const FLAG_SEQUENCE = 0x01;

export const CHANNEL = Object.freeze({ UDP_TO_SERVER: 1, UDP_TO_CLIENT: 2, TCP_TO_SERVER: 3, TCP_TO_CLIENT: 4 });

const DEVICE_RELAY = 1;
const TAG_BYTES = 4;

// A packet whose header is malformed or whose tag does not verify.
export class SealError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SealError';
  }
}

export function relayIv(channel, connectionId, sequence) {
  const iv = Buffer.alloc(12);
  iv.writeUInt16BE(DEVICE_RELAY, 2);
  iv.writeUInt16BE(channel, 4);
  iv.writeUInt16BE(connectionId, 6);
  iv.writeUInt32BE(sequence >>> 0, 8);
  return iv;
}

// Seals `plaintext` for `channel`. `connectionId` and `sequence` make the
// IV; the header carries `relaySessionId` when given, the connection id when
// `sendConnectionId` and the sequence when `sendSequence`.
export function seal(key, channel, { connectionId, sequence, relaySessionId, sendConnectionId, sendSequence }, plaintext) {
  let flags = 0;
  let size = 1;
  if (relaySessionId !== undefined) {
    flags |= FLAG_RELAY_SESSION;
    size += 4;
  }
  if (sendConnectionId) {
    flags |= FLAG_CONNECTION;
    size += 2;
  }
  if (sendSequence) {
    flags |= FLAG_SEQUENCE;
    size += 4;
  }
  const header = Buffer.alloc(size);
  header[0] = flags;
  let at = 1;
  if (flags & FLAG_RELAY_SESSION) at = header.writeUInt32BE(relaySessionId >>> 0, at);
  if (flags & FLAG_CONNECTION) at = header.writeUInt16BE(connectionId, at);
  if (flags & FLAG_SEQUENCE) header.writeUInt32BE(sequence >>> 0, at);
  const cipher = crypto.createCipheriv('aes-128-gcm', key, relayIv(channel, connectionId, sequence), {
    authTagLength: TAG_BYTES,
  });
  cipher.setAAD(header);
  const body = cipher.update(plaintext);
  cipher.final();
  return Buffer.concat([header, body, cipher.getAuthTag()]);
}

// Reads the clear header of `packet`: { flags, relaySessionId?,
// connectionId?, sequence?, headerBytes }. Throws SealError when the packet
// is too short for its header and tag or has flags the layout lacks.
export function readHeader(packet) {
  if (packet.length < 1 + TAG_BYTES) throw new SealError('packet too short');
  const flags = packet[0];
  if (flags & ~0x07) throw new SealError(`unknown header flags 0x${flags.toString(16)}`);
  let at = 1;
  const out = { flags };
  if (flags & FLAG_RELAY_SESSION) {
    if (packet.length < at + 4) throw new SealError('packet too short');
    out.relaySessionId = packet.readUInt32BE(at);
    at += 4;
  }
  if (flags & FLAG_CONNECTION) {
    if (packet.length < at + 2) throw new SealError('packet too short');
    out.connectionId = packet.readUInt16BE(at);
    at += 2;
  }
  if (flags & FLAG_SEQUENCE) {
    if (packet.length < at + 4) throw new SealError('packet too short');
    out.sequence = packet.readUInt32BE(at);
    at += 4;
  }
  if (packet.length < at + TAG_BYTES) throw new SealError('packet too short');
  out.headerBytes = at;
  return out;
}

// Opens a packet from the server. The IV takes the header's connection id
// and sequence when it has them, else `connectionId` (ours for the channel)
// and `sequence` (the count of packets received so far). Returns
// { plaintext, header }; throws SealError when the tag does not verify.
export function open(key, channel, packet, { connectionId, sequence }) {
  const header = readHeader(packet);
  const iv = relayIv(channel, header.connectionId ?? connectionId, header.sequence ?? sequence);
  const decipher = crypto.createDecipheriv('aes-128-gcm', key, iv, { authTagLength: TAG_BYTES });
  decipher.setAAD(packet.subarray(0, header.headerBytes));
  decipher.setAuthTag(packet.subarray(packet.length - TAG_BYTES));
  const plaintext = decipher.update(packet.subarray(header.headerBytes, packet.length - TAG_BYTES));
  try {
    decipher.final();
  } catch {
    throw new SealError('authentication tag does not verify');
  }
  return { plaintext, header };
}

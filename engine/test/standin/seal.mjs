// Sealing and opening relay packets:
//
//   flags | [relay session id: 4] | [connection id: 2] | [sequence: 4] | ciphertext | tag: 4
//
// AES-128-GCM with the client's login key, a 4-byte tag, the header (flags
// and the fields that follow them) as additional authenticated data, and
// the IV 00 00 | device type | channel type | connection id | sequence.

import crypto from 'node:crypto';

export const FLAG_SESSION = 0x04;
export const FLAG_CONNECTION = 0x02;
export const FLAG_SEQUENCE = 0x01;

export const DEVICE_RELAY = 1;
export const CHANNEL = Object.freeze({ UDP_CLIENT: 1, UDP_SERVER: 2, TCP_CLIENT: 3, TCP_SERVER: 4 });

const TAG_BYTES = 4;

export function relayIv(channel, connectionId, sequence) {
  const iv = Buffer.alloc(12);
  iv.writeUInt16BE(DEVICE_RELAY, 2);
  iv.writeUInt16BE(channel, 4);
  iv.writeUInt16BE(connectionId, 6);
  iv.writeUInt32BE(sequence >>> 0, 8);
  return iv;
}

// The header of a packet with the fields present that `sessionId`,
// `connectionId` and `sequence` give (null or undefined: left out).
export function relayHeader({ sessionId = null, connectionId = null, sequence = null }) {
  let flags = 0;
  let size = 1;
  if (sessionId !== null) {
    flags |= FLAG_SESSION;
    size += 4;
  }
  if (connectionId !== null) {
    flags |= FLAG_CONNECTION;
    size += 2;
  }
  if (sequence !== null) {
    flags |= FLAG_SEQUENCE;
    size += 4;
  }
  const h = Buffer.alloc(size);
  h[0] = flags;
  let p = 1;
  if (sessionId !== null) p = h.writeUInt32BE(sessionId >>> 0, p);
  if (connectionId !== null) p = h.writeUInt16BE(connectionId, p);
  if (sequence !== null) h.writeUInt32BE(sequence >>> 0, p);
  return h;
}

// A sealed packet. `header` names what goes into the header; the IV always
// takes `ivConnectionId` and `ivSequence` (which the header may leave out).
export function seal(key, channel, { header, ivConnectionId, ivSequence }, plaintext) {
  const head = relayHeader(header);
  const cipher = crypto.createCipheriv('aes-128-gcm', key, relayIv(channel, ivConnectionId, ivSequence), { authTagLength: TAG_BYTES });
  cipher.setAAD(head);
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([head, body, cipher.getAuthTag()]);
}

// The header of a received packet: { flags, sessionId, connectionId,
// sequence, headerLength } (absent fields are null), or null when the
// packet is too short for its header and a tag.
export function parseHeader(packet) {
  if (packet.length < 1) return null;
  const flags = packet[0];
  let p = 1;
  const need = 1 + (flags & FLAG_SESSION ? 4 : 0) + (flags & FLAG_CONNECTION ? 2 : 0) + (flags & FLAG_SEQUENCE ? 4 : 0);
  if (packet.length < need + TAG_BYTES) return null;
  let sessionId = null;
  let connectionId = null;
  let sequence = null;
  if (flags & FLAG_SESSION) {
    sessionId = packet.readUInt32BE(p);
    p += 4;
  }
  if (flags & FLAG_CONNECTION) {
    connectionId = packet.readUInt16BE(p);
    p += 2;
  }
  if (flags & FLAG_SEQUENCE) {
    sequence = packet.readUInt32BE(p);
    p += 4;
  }
  return { flags, sessionId, connectionId, sequence, headerLength: p };
}

// The plaintext of a packet whose header is `head` (from parseHeader), or
// null when its tag does not verify.
export function open(key, channel, packet, head, ivConnectionId, ivSequence) {
  const decipher = crypto.createDecipheriv('aes-128-gcm', key, relayIv(channel, ivConnectionId, ivSequence), { authTagLength: TAG_BYTES });
  decipher.setAAD(packet.subarray(0, head.headerLength));
  decipher.setAuthTag(packet.subarray(packet.length - TAG_BYTES));
  const body = decipher.update(packet.subarray(head.headerLength, packet.length - TAG_BYTES));
  try {
    return Buffer.concat([body, decipher.final()]);
  } catch {
    return null;
  }
}

// The two relay channels. TCP: length-prefixed packets, the client's hello
// first, then the server's messages (the UDP configuration, keep-alives,
// world updates). UDP: the watcher sends its own state, the server answers
// each packet with the states of the riders around the watched one.
//
// Both hand every packet they receive to `onPacket(result)`, where result
// is { ok: true, message, source } for a message that decoded, or
// { ok: false, source, reason, detail } for one that did not (a tag that
// does not verify, a malformed message): such a packet is counted and
// reported, never decoded and never fatal.

import crypto from 'node:crypto';
import dgram from 'node:dgram';
import net from 'node:net';
import { decodeServerToClient, encodeClientToServer, watcherState } from './messages.mjs';
import { DecodeError } from './protobuf.mjs';
import { CHANNEL, open, seal, SealError } from './relay_packet.mjs';

const MAX_TCP_PACKET = 65535;

// A connection id for one channel, 1..32767.
export function freshConnectionId() {
  return 1 + crypto.randomInt(32767);
}

function openPacket(key, channel, packet, expect, source) {
  let plaintext;
  try {
    ({ plaintext } = open(key, channel, packet, expect));
  } catch (e) {
    if (!(e instanceof SealError)) throw e;
    return { ok: false, source, reason: 'tag', detail: e.message, bytes: packet.length };
  }
  try {
    return { ok: true, source, message: decodeServerToClient(plaintext) };
  } catch (e) {
    if (!(e instanceof DecodeError)) throw e;
    return { ok: false, source, reason: 'decode', detail: e.message, bytes: packet.length };
  }
}

// The TCP channel. `session`: { key, relaySessionId, playerId };
// `onPacket(result)`; `onClose(error)` once when the connection ends.
export class RelayTcp {
  constructor({ host, port, session, worldTime, onPacket, onClose }) {
    this.session = session;
    this.onPacket = onPacket;
    this.onClose = onClose;
    this.connectionId = freshConnectionId();
    this.sent = 0;
    this.received = 0;
    this.pending = Buffer.alloc(0);
    this.closed = false;
    this.socket = net.connect({ host, port });
    // No TCP keep-alive option: under Wine it makes the connect fail, and a
    // dead relay shows anyway as UDP without answers.
    this.socket.setNoDelay(true);
    this.socket.on('connect', () => this.hello(worldTime()));
    this.socket.on('data', (chunk) => this.take(chunk));
    this.socket.on('error', (e) => this.close(e));
    this.socket.on('close', () => this.close(null));
  }

  hello(worldTime) {
    const { key, relaySessionId, playerId } = this.session;
    const body = encodeClientToServer({
      playerId,
      worldTime,
      seqno: 0,
      state: watcherState({ playerId }),
      largWaTime: 0,
    });
    this.send(Buffer.concat([Buffer.from([0x01, 0x00]), body]), relaySessionId);
  }

  send(plaintext, relaySessionId) {
    const first = this.sent === 0;
    const packet = seal(
      this.session.key,
      CHANNEL.TCP_TO_SERVER,
      {
        connectionId: this.connectionId,
        sequence: this.sent,
        relaySessionId: first ? relaySessionId : undefined,
        sendConnectionId: first,
      },
      plaintext,
    );
    this.sent++;
    const frame = Buffer.alloc(2 + packet.length);
    frame.writeUInt16BE(packet.length, 0);
    packet.copy(frame, 2);
    this.socket.write(frame);
  }

  take(chunk) {
    this.pending = this.pending.length === 0 ? chunk : Buffer.concat([this.pending, chunk]);
    let at = 0;
    while (!this.closed && this.pending.length - at >= 2) {
      const len = this.pending.readUInt16BE(at);
      if (this.pending.length - at - 2 < len) break;
      const packet = this.pending.subarray(at + 2, at + 2 + len);
      at += 2 + len;
      // The server's TCP packets carry no sequence: each counts one.
      const sequence = this.received++;
      this.onPacket(openPacket(this.session.key, CHANNEL.TCP_TO_CLIENT, packet, { connectionId: this.connectionId, sequence }, 'tcp'));
    }
    this.pending = at === this.pending.length ? Buffer.alloc(0) : Buffer.from(this.pending.subarray(at));
    if (this.pending.length > MAX_TCP_PACKET + 2) this.close(new Error('TCP framing lost'));
  }

  close(error) {
    if (this.closed) return;
    this.closed = true;
    this.socket.destroy();
    this.onClose(error);
  }

  // Ends the channel without a report.
  destroy() {
    this.closed = true;
    this.socket.destroy();
  }
}

// The UDP channel to one relay address. `poll(watching)` sends one watcher
// packet; the server's answers arrive through `onPacket`.
export class RelayUdp {
  constructor({ host, port, session, worldTime, onPacket, onError }) {
    this.host = host;
    this.port = port;
    this.session = session;
    this.worldTime = worldTime;
    this.onPacket = onPacket;
    this.connectionId = freshConnectionId();
    this.sent = 0;
    this.received = 0;
    this.answered = false;
    this.closed = false;
    this.socket = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
    this.socket.on('message', (packet) => this.take(packet));
    this.socket.on('error', (e) => {
      if (!this.closed) onError(e);
    });
  }

  poll(watching) {
    if (this.closed) return;
    const { key, relaySessionId, playerId } = this.session;
    const worldTime = this.worldTime();
    const body = encodeClientToServer({
      playerId,
      worldTime,
      seqno: this.sent,
      state: watcherState({ playerId, worldTime, watching }),
    });
    // Until the server has answered, every packet names the session and
    // the connection (the first one may be lost).
    const full = !this.answered;
    const packet = seal(
      key,
      CHANNEL.UDP_TO_SERVER,
      {
        connectionId: this.connectionId,
        sequence: this.sent,
        relaySessionId: full ? relaySessionId : undefined,
        sendConnectionId: full,
        sendSequence: true,
      },
      Buffer.concat([Buffer.from([0x01]), body]),
    );
    this.sent++;
    this.socket.send(packet, this.port, this.host);
  }

  take(packet) {
    if (this.closed) return;
    const sequence = this.received++;
    const result = openPacket(this.session.key, CHANNEL.UDP_TO_CLIENT, packet, { connectionId: this.connectionId, sequence }, 'udp');
    if (result.ok) this.answered = true;
    this.onPacket(result);
  }

  destroy() {
    if (this.closed) return;
    this.closed = true;
    try {
      this.socket.close();
    } catch {
      // already closed
    }
  }
}

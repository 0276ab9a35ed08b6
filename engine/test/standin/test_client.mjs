// A small client of the stand-in's own tests: just enough of a Zwift client
// to sign in, say hello on the TCP relay and watch a rider over UDP, with
// the answers decoded by field number. It checks the stand-in; it is not
// the engine.

import crypto from 'node:crypto';
import dgram from 'node:dgram';
import https from 'node:https';
import net from 'node:net';
import { CHANNEL, open, parseHeader, seal } from './seal.mjs';
import { API_HOST, SIGN_IN_HOST } from './server.mjs';
import { asInt32, asInt64, asUint, fieldMap, Writer } from './wire.mjs';

// One HTTPS request to `host` (resolved to the stand-in's address, the
// certificate checked against the test CA): { status, headers, body }.
export function request(s, host, method, path, { headers = {}, body = null } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: s.o.address, servername: host, port: s.ports.https, method, path, ca: s.certs.ca, headers: { Host: host, ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.end(body ?? undefined);
  });
}

export async function signIn(s, { username = s.account.username, password = s.account.password } = {}) {
  const form = new URLSearchParams({ grant_type: 'password', client_id: 'Zwift_Mobile_Link', username, password });
  return request(s, SIGN_IN_HOST, 'POST', '/auth/realms/zwift/protocol/openid-connect/token', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: form.toString(),
  });
}

export function api(s, token, method, path, { body = null, accept = 'application/x-protobuf-lite' } = {}) {
  const headers = { Authorization: `Bearer ${token}`, Accept: accept };
  if (body) headers['Content-Type'] = 'application/x-protobuf-lite';
  return request(s, API_HOST, method, path, { headers, body });
}

// Signs in and logs in to the relay: { token, key, sessionId, expiration, nodes }.
export async function relayLogin(s) {
  const t = JSON.parse((await signIn(s)).body.toString('utf8'));
  const key = crypto.randomBytes(16);
  const r = await api(s, t.access_token, 'POST', '/api/users/login', { body: new Writer().bytes(2, key).finish() });
  if (r.status !== 200) throw new Error(`login answered ${r.status}`);
  const m = fieldMap(r.body);
  const info = fieldMap(m.get(2));
  const nodes = fieldMap(info.get(4)).all(1).map((n) => {
    const a = fieldMap(n);
    return { ip: a.get(1).toString(), port: asInt32(a.get(2)), realm: asInt32(a.get(3)), course: asInt32(a.get(4)) };
  });
  return { token: t.access_token, refresh: t.refresh_token, key, sessionId: asUint(m.get(3)), expiration: asUint(m.get(4)), nodes };
}

export function clientToServer({ playerId, worldTime = 0, seqno = 0, state }) {
  const st = new Writer().varint(1, playerId);
  if (state.worldTime !== undefined) st.varint(2, state.worldTime);
  if (state.roadTime !== undefined) st.varint(4, state.roadTime);
  if (state.justWatching !== undefined) st.bool(23, state.justWatching);
  if (state.watchingRiderId !== undefined) st.varint(28, state.watchingRiderId);
  return new Writer().varint(1, 1).varint(2, playerId).varint(3, worldTime).varint(4, seqno).message(7, st).varint(10, 0).varint(12, 0).finish();
}

// A decoded ServerToClient: the fields the tests look at, the states of
// field 8 or 28 with every field by number.
export function decodeServerToClient(plain) {
  const m = fieldMap(plain);
  const states = [...m.all(8).map((b) => ({ field: 8, b })), ...m.all(28).map((b) => ({ field: 28, b }))].map(({ field, b }) => {
    const f = fieldMap(b);
    const byNumber = {};
    for (const x of f.fields) byNumber[x.field] = x.value;
    return { field, byNumber, id: asInt64(f.get(1)) };
  });
  const udpConfig = m.has(24)
    ? fieldMap(m.get(24)).all(1).map((a) => {
        const r = fieldMap(a);
        return { realm: asInt32(r.get(1)), course: asInt32(r.get(2)), ip: r.get(3).toString(), port: asInt32(r.get(4)) };
      })
    : null;
  return {
    playerId: asInt64(m.get(2)),
    worldTime: asInt64(m.get(3)),
    seqno: m.has(4) ? asInt32(m.get(4)) : null,
    states,
    updates: m.all(9).map((u) => ({ type: asInt32(fieldMap(u).get(3)), payload: fieldMap(u).get(4) })),
    numMsgs: m.has(18) ? asInt32(m.get(18)) : null,
    msgnum: m.has(19) ? asInt32(m.get(19)) : null,
    hasSimultLogin: m.has(20) ? m.get(20) !== 0n : false,
    expungeReason: m.has(26) ? asInt32(m.get(26)) : null,
    udpConfig,
    fieldNumbers: [...new Set(m.fields.map((x) => x.field))],
  };
}

// A queue of incoming items with a promise for the next one.
class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
  }

  put(item) {
    const w = this.waiters.shift();
    if (w) w(item);
    else this.items.push(item);
  }

  next(ms = 3000) {
    if (this.items.length > 0) return Promise.resolve(this.items.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(done), 1);
        reject(new Error('nothing arrived'));
      }, ms);
      const done = (item) => {
        clearTimeout(timer);
        resolve(item);
      };
      this.waiters.push(done);
    });
  }
}

// The TCP relay: sends the hello and collects the server's packets, each
// { raw, plain } with `plain` null when its tag does not verify.
export async function tcpHello(s, login, { ip = s.o.address, connectionId = 777, playerId = s.account.playerId } = {}) {
  const sock = net.connect(s.ports.tcp, ip);
  await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
  const inbox = new Inbox();
  let buf = Buffer.alloc(0);
  let serverSeq = 0;
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 2 && buf.length >= 2 + buf.readUInt16BE(0)) {
      const raw = buf.subarray(2, 2 + buf.readUInt16BE(0));
      buf = buf.subarray(2 + raw.length);
      const head = parseHeader(raw);
      const plain = head ? open(login.key, CHANNEL.TCP_SERVER, raw, head, connectionId, serverSeq) : null;
      serverSeq++;
      inbox.put({ raw, plain });
    }
  });
  const closed = new Promise((resolve) => sock.on('close', resolve));
  sock.on('error', () => {});
  const hello = Buffer.concat([Buffer.from([1, 0]), clientToServer({ playerId, state: {} })]);
  const packet = seal(login.key, CHANNEL.TCP_CLIENT, { header: { sessionId: login.sessionId, connectionId }, ivConnectionId: connectionId, ivSequence: 0 }, hello);
  const len = Buffer.alloc(2);
  len.writeUInt16BE(packet.length);
  sock.write(Buffer.concat([len, packet]));
  return { sock, inbox, closed, close: () => sock.destroy() };
}

// The UDP relay: `watch(target)` sends one watching state and collects
// what comes back.
export async function udpWatcher(s, login, { ip = s.o.address, connectionId = 1234, playerId = s.account.playerId } = {}) {
  const sock = dgram.createSocket('udp4');
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  const inbox = new Inbox();
  sock.on('message', (raw) => {
    const head = parseHeader(raw);
    const plain = head && head.sequence !== null ? open(login.key, CHANNEL.UDP_SERVER, raw, head, connectionId, head.sequence) : null;
    inbox.put({ raw, head, plain, message: plain ? decodeServerToClient(plain) : null });
  });
  let seq = 0;
  return {
    inbox,
    send(plain, { first = seq === 0 } = {}) {
      const header = first ? { sessionId: login.sessionId, connectionId, sequence: seq } : { sequence: seq };
      const packet = seal(login.key, CHANNEL.UDP_CLIENT, { header, ivConnectionId: connectionId, ivSequence: seq }, plain);
      seq++;
      sock.send(packet, s.ports.udp, ip);
    },
    watch(target, extra = {}) {
      const state = { roadTime: 0, justWatching: true, watchingRiderId: target, ...extra };
      this.send(Buffer.concat([Buffer.from([1]), clientToServer({ playerId, seqno: seq, state })]));
    },
    // The answers to one watching packet: every message of it, by msgnum.
    async answer(ms) {
      const first = await inbox.next(ms);
      const all = [first];
      const total = first.message?.numMsgs ?? 1;
      while (all.length < total) all.push(await inbox.next(ms));
      return all;
    },
    close: () => sock.close(),
  };
}

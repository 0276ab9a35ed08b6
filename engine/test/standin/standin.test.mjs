// The Zwift stand-in: its sealing against known answers worked out with
// another AES-GCM implementation, and its services as a small client of
// our own sees them.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { decodeClientToServer, encodePlayerState, encodeServerToClient, PLAYER_STATE_FIELDS } from './messages.mjs';
import { CHANNEL, open, parseHeader, seal } from './seal.mjs';
import { startStandin } from './server.mjs';
import { api, relayLogin, request, signIn, tcpHello, udpWatcher } from './test_client.mjs';
import { asInt32, asInt64, asUint, fieldMap } from './wire.mjs';
import { Random } from '../../src/random.mjs';

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');
const KEY = hex('000102030405060708090a0b0c0d0e0f');
const TARGET = 2851123;

const KNOWN = [
  {
    what: 'UDP client to server',
    channel: CHANNEL.UDP_CLIENT,
    header: { sessionId: 42, connectionId: 1234, sequence: 0 },
    connectionId: 1234,
    sequence: 0,
    plain: '01080110e90718818ff9819a0b20003a1308e90710818ff9819a0b2000b80101e001d20f50006000',
    packet:
      '070000002a04d2000000009164147747aa793c518f65ae2ebe9630092b906329f3a1242610eece1a98645ca7e638bedd3a5dc210e0c57c',
  },
  {
    what: 'UDP server to client',
    channel: CHANNEL.UDP_SERVER,
    header: { sequence: 5 },
    connectionId: 1234,
    sequence: 5,
    plain:
      '080110e90718b093f9819a0b2005424708d20f10cc92f9819a0b18b96030a0f6a71348e0c65b589701609f02782a8001880e9801848018a001800acd0100509a' +
      '44d50100004942dd0100409cc6e001d20fe801e1ee9e02',
    packet:
      '0100000005acabbe42003f544290a95ac9b6e581c3fe17a9abd8bbbe8e19b9446c7184afadbfbb27568e40c2ad04d3096fd45c413fa1aa1d823cfd1092d63ebb' +
      '4aad053a71d9337e2cd0c7cd83f53db164e810901144418ad0a2097ee6a70fe5',
  },
  {
    what: 'TCP hello',
    channel: CHANNEL.TCP_CLIENT,
    header: { sessionId: 42, connectionId: 777 },
    connectionId: 777,
    sequence: 0,
    plain: '0100080110e90718818ff9819a0b20003a0308e907500060006800',
    packet: '060000002a03091886cbf684ddd57e7e61e3ace348a69cd290407a8c567c7a5b22056c6d85e7',
  },
];

test('relay packets are sealed and opened exactly as the known answers', () => {
  for (const k of KNOWN) {
    const packet = seal(KEY, k.channel, { header: k.header, ivConnectionId: k.connectionId, ivSequence: k.sequence }, hex(k.plain));
    assert.equal(packet.toString('hex'), k.packet, k.what);
    const head = parseHeader(packet);
    assert.deepEqual(open(KEY, k.channel, packet, head, k.connectionId, k.sequence), hex(k.plain), k.what);
    // A changed tag, header byte, key, channel or sequence does not open.
    const bad = Buffer.from(packet);
    bad[bad.length - 1] ^= 1;
    assert.equal(open(KEY, k.channel, bad, head, k.connectionId, k.sequence), null, k.what);
    const badHead = Buffer.from(packet);
    badHead[1] ^= 1;
    assert.equal(open(KEY, k.channel, badHead, parseHeader(badHead), k.connectionId, k.sequence), null, k.what);
    const otherKey = Buffer.from(KEY);
    otherKey[0] ^= 1;
    assert.equal(open(otherKey, k.channel, packet, head, k.connectionId, k.sequence), null, k.what);
    assert.equal(open(KEY, k.channel + 1, packet, head, k.connectionId, k.sequence), null, k.what);
    assert.equal(open(KEY, k.channel, packet, head, k.connectionId, k.sequence + 1), null, k.what);
  }
  assert.equal(parseHeader(hex('07000000')), null, 'a packet shorter than its header and tag');
});

test('messages encode and decode to the known plaintexts', () => {
  const state = {
    id: 2002,
    worldTime: 384940525900,
    distance: 12345,
    speed: 40500000,
    cadenceUHz: 1500000,
    heartrate: 151,
    power: 287,
    climbing: 42,
    time: 1800,
    f19: 393220,
    aux3: 1280,
    x: 1234.5,
    y_altitude: 50.25,
    z: -20000,
    watchingRiderId: 2002,
    groupId: 4700001,
  };
  const plain = encodeServerToClient({ realm: 1, playerId: 1001, worldTime: 384940526000, seqno: 5, states: [encodePlayerState(state)] });
  assert.equal(plain.toString('hex'), KNOWN[1].plain);

  const udp = decodeClientToServer(hex(KNOWN[0].plain).subarray(1));
  assert.deepEqual(udp, {
    realm: 1,
    playerId: 1001,
    worldTime: 384940525441,
    seqno: 0,
    hasLastUpdate: true,
    hasLastPlayerUpdate: true,
    state: { id: 1001, worldTime: 384940525441, roadTime: 0, justWatching: true, watchingRiderId: 2002 },
  });
  const hello = decodeClientToServer(hex(KNOWN[2].plain).subarray(2));
  assert.equal(hello.playerId, 1001);
  assert.deepEqual(hello.state, { id: 1001, worldTime: null, roadTime: null, justWatching: null, watchingRiderId: null });
});

// A decoded state field in the units of the log.
function wireValue(kind, v) {
  if (kind === 'float') return v.readFloatLE(0);
  if (kind === 'bool') return v !== 0n;
  if (kind === 'int32') return asInt32(v);
  if (kind === 'uint32') return asUint(v);
  return asInt64(v);
}

function assertSameState(decoded, logged) {
  const seen = {};
  for (const [name, field, kind] of PLAYER_STATE_FIELDS) {
    if (decoded.byNumber[field] !== undefined) seen[name] = wireValue(kind, decoded.byNumber[field]);
  }
  const { unknown, ...named } = logged;
  assert.deepEqual(seen, named);
}

async function started(t, options) {
  const s = await startStandin({ clock: 'manual', penAt: 0, ...options });
  t.after(() => s.close());
  return s;
}

test('a watcher signs in, says hello and receives each state of the field once', async (t) => {
  const s = await started(t, { blankNames: 1 });
  assert.equal((await signIn(s, { password: 'fel' })).status, 401);
  const login = await relayLogin(s);
  assert.deepEqual(
    login.nodes.map((n) => [n.ip, n.port, n.course]),
    [['127.0.0.1', 3023, 0], ['127.0.0.1', 3023, 6], ['127.0.0.2', 3023, 13]],
  );
  assert.equal(login.expiration, 60);

  const me = await api(s, login.token, 'GET', '/api/profiles/me');
  assert.equal(asInt64(fieldMap(me.body).get(1)), 1001);
  assert.equal((await api(s, 'not-a-token', 'GET', '/api/profiles/me')).status, 401);

  // Profiles by batch, in protobuf and JSON.
  const field = s.profiles();
  const ids = [field[0].id, field[5].id, 999];
  const query = `/api/profiles?${ids.map((id) => `id=${id}`).join('&')}`;
  const pb = fieldMap((await api(s, login.token, 'GET', query)).body).all(1).map((b) => {
    const p = fieldMap(b);
    return { id: asInt64(p.get(1)), first: p.get(4).toString(), last: p.get(5).toString(), grams: p.has(9) ? asUint(p.get(9)) : undefined };
  });
  assert.deepEqual(pb, [field[0], field[5]].map((f) => ({ id: f.id, first: f.firstName, last: f.lastName, grams: f.weightInGrams })));
  const js = JSON.parse((await api(s, login.token, 'GET', query, { accept: 'application/json' })).body);
  assert.deepEqual(js.map((p) => [p.id, p.firstName, p.weight]), [field[0], field[5]].map((f) => [f.id, f.firstName, f.weightInGrams]));
  assert.equal((await api(s, login.token, 'GET', '/api/profiles/999')).status, 404);
  const blank = JSON.parse((await api(s, login.token, 'GET', `/api/profiles/${field.at(-1).id}`, { accept: 'application/json' })).body);
  assert.deepEqual([blank.firstName, blank.lastName], ['', ' ']);

  // The TCP hello is answered with the UDP relays.
  const tcp = await tcpHello(s, login);
  t.after(() => tcp.close());
  const helloAnswer = await tcp.inbox.next();
  assert.notEqual(helloAnswer.plain, null);
  const hello = fieldMap(helloAnswer.plain);
  assert.ok(hello.has(24) && hello.has(25) && hello.has(29));
  const vod = fieldMap(hello.get(25));
  assert.equal(asInt32(vod.get(2)), 3022);
  assert.deepEqual(vod.all(1).map((b) => asInt32(fieldMap(b).get(2))), [0, 6, 13]);

  const udp = await udpWatcher(s, login);
  t.after(() => udp.close());
  s.advance(1000);
  udp.watch(TARGET);
  const first = await udp.answer();
  // 24 riders at 1 Hz: each renewed once a second, sent as two numbered messages.
  assert.deepEqual(first.map((p) => [p.message.msgnum, p.message.numMsgs]), [[1, 2], [2, 2]]);
  const states = first.flatMap((p) => p.message.states);
  assert.equal(states.length, 24);
  assert.ok(states.some((st) => st.id === TARGET));
  const log = s.sentStates();
  assert.equal(log.length, 24);
  states.forEach((st, i) => {
    assert.equal(st.field, 8);
    assertSameState(st, log[i].state);
    assert.equal(log[i].transport, 'udp');
    assert.equal(log[i].sessionId, login.sessionId);
  });
  assert.deepEqual(
    first.map((p) => p.head.sequence),
    [...new Set(log.map((e) => e.packetSequence))],
  );

  // Nothing new: an answer without states; then the next second's states.
  udp.watch(TARGET);
  assert.deepEqual((await udp.answer()).map((p) => p.message.states.length), [0]);
  s.advance(1000);
  udp.watch(TARGET);
  assert.equal((await udp.answer()).flatMap((p) => p.message.states).length, 24);
  const keys = s.sentStates().map((e) => `${e.state.id}@${e.state.worldTime}`);
  assert.equal(new Set(keys).size, 48);
  assert.equal(s.statesMade, 48);
  assert.deepEqual(
    s.targetStates().map((x) => x.worldTime),
    s.sentStates().filter((e) => e.state.id === TARGET).map((e) => e.state.worldTime),
  );

  assert.equal(s.stats.sequenceSkips, 0);
  assert.ok(s.events('http').every((e) => e.accept !== undefined));
  const watch = s.events('watch');
  assert.deepEqual(watch.map((w) => [w.watchingRiderId, w.justWatching, w.roadTime, w.leadingByte]), [[TARGET, true, 0, 1]]);
  assert.deepEqual(helloAnswer.plain && decodeUdpConfig(helloAnswer.plain), [
    { ip: '127.0.0.1', port: 3022, course: 0 },
    { ip: '127.0.0.1', port: 3022, course: 6 },
    { ip: '127.0.0.2', port: 3022, course: 13 },
  ]);
});

function decodeUdpConfig(plain) {
  return fieldMap(fieldMap(plain).get(24)).all(1).map((a) => {
    const r = fieldMap(a);
    return { ip: r.get(3).toString(), port: asInt32(r.get(4)), course: asInt32(r.get(2)) };
  });
}

async function watching(t, options) {
  const s = await started(t, options);
  const login = await relayLogin(s);
  const udp = await udpWatcher(s, login);
  t.after(() => udp.close());
  const step = async (ms = 1000, target = TARGET) => {
    s.advance(ms);
    udp.watch(target);
    return udp.answer();
  };
  return { s, login, udp, step };
}

test('the relay sends what it is told: field 28, unknown fields, a second login elsewhere', async (t) => {
  const { s, step } = await watching(t, { faults: { statesField: 28, unknownFields: true, simultLogin: true } });
  const answer = await step();
  const states = answer.flatMap((p) => p.message.states);
  assert.equal(states.length, 24);
  for (const p of answer) {
    assert.ok(p.message.hasSimultLogin);
    assert.ok(p.message.fieldNumbers.includes(30) && p.message.fieldNumbers.includes(47));
    assert.ok(!p.message.fieldNumbers.includes(8));
  }
  const log = s.sentStates();
  states.forEach((st, i) => {
    assert.equal(st.field, 28);
    assert.equal(log[i].field, 28);
    assert.equal(asUint(st.byNumber[40]), 7);
    assert.equal(st.byNumber[42].toString('hex'), 'c0ffee');
    assert.deepEqual(log[i].state.unknown.map((u) => u.field), [40, 41, 42, 43]);
    assertSameState(st, log[i].state);
  });
  s.control({ statesField: 8, unknownFields: false, simultLogin: false });
  const plain = (await step()).flatMap((p) => p.message.states);
  assert.ok(plain.every((st) => st.field === 8 && st.byNumber[40] === undefined));
});

test('bad packets come before the good answer and never carry states', async (t) => {
  const { s, udp, step } = await watching(t, {});
  s.control({ badPackets: [{ kind: 'tag' }, { kind: 'short' }, { kind: 'random' }] });
  s.advance(1000);
  udp.watch(TARGET);
  const junk = [await udp.inbox.next(), await udp.inbox.next(), await udp.inbox.next()];
  assert.ok(junk[0].head !== null && junk[0].plain === null, 'wrong tag: a whole packet that does not open');
  assert.ok(junk[1].raw.length <= 3 && junk[1].head === null, 'cut short');
  assert.ok(junk[2].plain === null, 'random bytes');
  const good = await udp.answer();
  assert.equal(good.flatMap((p) => p.message.states).length, 24);
  assert.equal(s.sentStates().length, 24);
  assert.deepEqual(s.events('junk_sent').map((e) => e.kind), ['tag', 'short', 'random']);
  assert.equal((await step()).flatMap((p) => p.message.states).length, 24);
});

test('the target leaves, returns, enters the pen and changes course', async (t) => {
  const { s, login, step } = await watching(t, { penAt: Infinity });
  const target = (answer) => answer.flatMap((p) => p.message.states).find((st) => st.id === TARGET);
  // Riding alone far from the pen, outside the event.
  let st = target(await step());
  assert.equal(asInt64(st.byNumber[29]), 0);
  s.control({ targetLeaves: true });
  assert.deepEqual((await step()).flatMap((p) => p.message.states), []);
  s.control({ targetReturns: true, enterPen: true });
  st = target(await step());
  assert.equal(asInt64(st.byNumber[29]), s.subgroup);
  assert.equal(asUint(st.byNumber[19]) >>> 16, 6);

  // Another course: the old relay shows the target there for a while,
  // the relay of the new course from the change on.
  s.control({ targetCourse: 13 });
  st = target(await step());
  assert.equal(asUint(st.byNumber[19]) >>> 16, 13);
  const other = await udpWatcher(s, login, { ip: '127.0.0.2', connectionId: 99 });
  t.after(() => other.close());
  s.advance(1000);
  other.watch(TARGET);
  const there = (await other.answer()).flatMap((p) => p.message.states);
  assert.deepEqual(there.map((x) => x.id), [TARGET]);
  assert.equal(s.sentStates().at(-1).relay, '127.0.0.2');
  s.advance(6000);
  assert.deepEqual((await step(0)).flatMap((p) => p.message.states), []);
});

test('sign-in and API faults', async (t) => {
  const s = await started(t, { faults: { httpStatus: { status: 503, count: 2 } } });
  assert.equal((await signIn(s)).status, 503);
  assert.equal((await signIn(s)).status, 503);
  assert.equal((await signIn(s)).status, 200);

  s.control({ httpStatus: { status: 429, count: 1, path: '/api/' } });
  const t1 = JSON.parse((await signIn(s)).body);
  const limited = await api(s, t1.access_token, 'GET', '/api/profiles/me');
  assert.equal(limited.status, 429);
  assert.equal(limited.headers['retry-after'], '1');
  assert.equal((await api(s, t1.access_token, 'GET', '/api/profiles/me')).status, 200);

  s.control({ redirect: { count: 1, location: 'https://example.com/login' } });
  const moved = await signIn(s);
  assert.equal(moved.status, 302);
  assert.equal(moved.headers.location, 'https://example.com/login');

  s.control({ refuseLogin: true });
  assert.equal((await signIn(s)).status, 401);
  s.control({ refuseLogin: false });

  s.control({ unreachableMs: 60000 });
  await assert.rejects(signIn(s));
  s.control({ unreachableMs: 0, httpStatus: { status: 502, forMs: 60000 } });
  assert.equal((await signIn(s)).status, 502);
  assert.equal((await signIn(s)).status, 502);
  s.control({ httpStatus: null });

  // Tokens expire; the refresh grant gives new ones once per refresh token.
  s.control({ tokenLifetimeS: 1 });
  const t2 = JSON.parse((await signIn(s)).body);
  assert.equal(t2.expires_in, 1);
  s.control({ expireTokensNow: true });
  assert.equal((await api(s, t2.access_token, 'GET', '/api/profiles/me')).status, 401);
  const refresh = (token) =>
    request(s, 'secure.zwift.com', 'POST', '/auth/realms/zwift/protocol/openid-connect/token', {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ grant_type: 'refresh_token', client_id: 'Zwift_Mobile_Link', refresh_token: token }).toString(),
    });
  const t3 = JSON.parse((await refresh(t2.refresh_token)).body);
  assert.equal((await api(s, t3.access_token, 'GET', '/api/profiles/me')).status, 200);
  assert.equal((await refresh(t2.refresh_token)).status, 400);

  // The sign-in host does not serve the API, nor the API host the sign-in.
  assert.equal((await request(s, 'secure.zwift.com', 'GET', '/api/profiles/me', { headers: { Authorization: `Bearer ${t3.access_token}` } })).status, 404);
  assert.deepEqual(
    s.events('token').map((e) => [e.grant, e.clientId]),
    [['password', 'Zwift_Mobile_Link'], ['password', 'Zwift_Mobile_Link'], ['password', 'Zwift_Mobile_Link'], ['refresh_token', 'Zwift_Mobile_Link']],
  );
});

test('relay sessions: renewal, expiry, a dropped connection and an expunged session', async (t) => {
  const s = await started(t, { faults: { relayExpiration: 1 } });
  const login = await relayLogin(s);
  assert.equal(login.expiration, 1);
  const renewed = await api(s, login.token, 'POST', '/relay/session/refresh');
  assert.equal(asUint(fieldMap(renewed.body).get(1)), login.sessionId);

  let tcp = await tcpHello(s, login);
  await tcp.inbox.next();
  s.control({ dropTcp: true });
  await tcp.closed;

  tcp = await tcpHello(s, login);
  await tcp.inbox.next();
  s.control({ expungeNow: 4 });
  const packet = await tcp.inbox.next();
  assert.equal(fieldMap(packet.plain).get(26), 4n);
  await tcp.closed;
  // The session is over: neither relay takes it.
  const again = await tcpHello(s, login);
  await again.closed;

  const fresh = await relayLogin(s);
  tcp = await tcpHello(s, fresh);
  await tcp.inbox.next();
  s.control({ expireRelayNow: true });
  await tcp.closed;
  assert.deepEqual(
    s.events('relay_session_ended').map((e) => e.why),
    ['expunged', 'expired'],
  );
});

test('states pushed over TCP go to the watcher once, whichever way', async (t) => {
  const { s, login, udp, step } = await watching(t, { faults: { push: true } });
  const tcp = await tcpHello(s, login);
  t.after(() => tcp.close());
  await tcp.inbox.next();
  await step(0);
  s.advance(1000);
  const pushed = [];
  while (pushed.length < 24) {
    const p = await tcp.inbox.next();
    pushed.push(...fieldMap(p.plain).all(8));
  }
  udp.watch(TARGET);
  assert.deepEqual((await udp.answer()).flatMap((p) => p.message.states), []);
  const log = s.sentStates();
  assert.deepEqual(log.map((e) => e.transport), Array(24).fill('tcp'));
});

test('the program prints its settings, takes controls and ends with its input', async () => {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');
  const child = spawn(process.execPath, [script, '--clock', '50', '--seed', '5', '--riders', '20', '--hz', '4'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let wake = null;
  let buf = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    const parts = buf.split('\n');
    buf = parts.pop();
    lines.push(...parts);
    wake?.();
  });
  const line = async (n) => {
    while (lines.length <= n) await new Promise((resolve) => (wake = resolve));
    return JSON.parse(lines[n]);
  };
  const info = await line(0);
  assert.ok(info.ports.https > 0 && info.ports.tcp > 0 && info.ports.udp > 0 && info.ports.control > 0);
  assert.equal(info.env.VANTOR_ZWIFT_ADDRESS, '127.0.0.1');
  assert.equal(info.env.NODE_EXTRA_CA_CERTS, info.ca);
  child.stdin.write('{"simultLogin":true}\n');
  assert.deepEqual(await line(1), { ok: true });
  child.stdin.write('{"noSuchControl":1}\n');
  assert.match((await line(2)).error, /unknown control/);
  // The race runs on its own clock, 50 times real time.
  const status = () =>
    new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: info.ports.control, path: '/status' }, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve(JSON.parse(body)));
      }).on('error', reject);
    });
  while ((await status()).raceMs < 5000) await new Promise((resolve) => setTimeout(resolve, 20));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.end();
  assert.equal(await exited, 0);
});

test('relay outages: silence, refusals, an unreachable relay, a short session, expunged sessions', async (t) => {
  const { s, login, udp, step } = await watching(t, { keepaliveMs: 20 });
  await step();
  // Silent: read but not answered; the next answer is the first to come.
  s.control({ udpSilentMs: 60000 });
  const before = s.stats.udpIn;
  udp.watch(TARGET);
  while (s.stats.udpIn === before) await new Promise((resolve) => setTimeout(resolve, 5));
  s.control({ udpSilentMs: 0 });
  assert.equal((await step()).flatMap((p) => p.message.states).length, 24);

  let tcp = await tcpHello(s, login);
  await tcp.inbox.next();
  s.control({ relayUnreachableMs: 60000 });
  await tcp.closed;
  await (await tcpHello(s, login)).closed;
  const dropped = s.stats.udpIn;
  udp.watch(TARGET);
  while (s.stats.udpIn === dropped) await new Promise((resolve) => setTimeout(resolve, 5));
  s.control({ relayUnreachableMs: 0, tcpRefuseMs: 60000 });
  await (await tcpHello(s, login)).closed;
  s.control({ tcpRefuseMs: 0 });
  // The packet sent while unreachable got nothing: this answer is the next.
  assert.equal((await step()).flatMap((p) => p.message.states).length, 24);

  // A session that lives 300 ms whatever its expiration says.
  s.control({ relaySessionMs: 300 });
  const short = await relayLogin(s);
  assert.equal(short.expiration, 60);
  tcp = await tcpHello(s, short);
  await tcp.inbox.next();
  await tcp.closed;
  assert.equal(s.events('relay_session_ended').at(-1).why, 'expired');

  // Every session expunged after its hello.
  s.control({ relaySessionMs: null, expungeSessions: 7 });
  for (let i = 0; i < 2; i++) {
    tcp = await tcpHello(s, await relayLogin(s));
    let reason = null;
    while (reason === null) {
      const p = await tcp.inbox.next();
      if (fieldMap(p.plain).has(26)) reason = asInt32(fieldMap(p.plain).get(26));
    }
    assert.equal(reason, 7);
    await tcp.closed;
  }
  assert.equal(s.events('expunge').length, 2);
});

test('keep-alives carry world updates; bad TCP packets take a sequence number', async (t) => {
  const s = await started(t, { keepaliveMs: 20 });
  const login = await relayLogin(s);
  const tcp = await tcpHello(s, login);
  t.after(() => tcp.close());
  await tcp.inbox.next();
  s.control({ worldUpdate: { type: 131, payload: 'abcd' } });
  for (;;) {
    const p = await tcp.inbox.next();
    const u = fieldMap(p.plain).all(9).map((b) => fieldMap(b));
    if (u.length === 0) continue;
    assert.deepEqual([asInt32(u[0].get(3)), u[0].get(4).toString('hex')], [131, 'abcd']);
    break;
  }
  s.control({ badPackets: [{ kind: 'tag', transport: 'tcp' }, { kind: 'short', transport: 'tcp' }, { kind: 'random', transport: 'tcp' }] });
  let p = await tcp.inbox.next();
  while (p.plain !== null) p = await tcp.inbox.next();
  const junk = [p, await tcp.inbox.next(), await tcp.inbox.next()];
  assert.deepEqual(junk.map((j) => j.plain), [null, null, null]);
  assert.equal(junk[1].raw.length, 3);
  // The client counted the bad packets too, so the next one opens.
  assert.notEqual((await tcp.inbox.next()).plain, null);
});

test('random and mutated packets from a client never stop the stand-in', async (t) => {
  const { s, login, udp, step } = await watching(t, { secondAddress: null });
  assert.deepEqual(login.nodes.map((n) => [n.ip, n.course]), [['127.0.0.1', 0], ['127.0.0.1', 6]]);
  await step();
  const rng = new Random(7);
  const bytes = (n) => Buffer.from(Array.from({ length: n }, () => rng.int(0, 256)));
  const good = seal(login.key, CHANNEL.UDP_CLIENT, { header: { sessionId: login.sessionId, connectionId: 1234, sequence: 50 }, ivConnectionId: 1234, ivSequence: 50 },
    Buffer.concat([Buffer.from([1]), hex(KNOWN[0].plain).subarray(1)]));
  const raw = dgram.createSocket('udp4');
  t.after(() => raw.close());
  // In small batches, each read before the next, so that no datagram is
  // lost to a full receive buffer.
  const base = s.stats.udpIn;
  const readUpTo = async (n) => {
    while (s.stats.udpIn < base + n) await new Promise((resolve) => setTimeout(resolve, 2));
  };
  for (let i = 0; i < 300; i++) {
    if (i > 0 && i % 20 === 0) await readUpTo(i);
    let p;
    if (i % 3 === 0) p = bytes(rng.int(0, 80));
    else {
      p = Buffer.from(good);
      for (let k = rng.int(1, 4); k > 0; k--) p[rng.int(0, p.length)] ^= 1 << rng.int(0, 8);
      if (i % 3 === 2) p = p.subarray(0, rng.int(0, p.length));
    }
    await new Promise((resolve) => raw.send(p, s.ports.udp, '127.0.0.1', resolve));
  }
  await readUpTo(300);
  // TCP: frames of random bytes, then a stream cut in the middle of a frame.
  for (let i = 0; i < 20; i++) {
    const sock = net.connect(s.ports.tcp, '127.0.0.1');
    await new Promise((resolve) => sock.once('connect', resolve));
    const body = i % 2 ? bytes(rng.int(0, 60)) : seal(login.key, CHANNEL.TCP_CLIENT, { header: { sessionId: login.sessionId, connectionId: 5 }, ivConnectionId: 5, ivSequence: 0 }, bytes(rng.int(0, 30)));
    const len = Buffer.alloc(2);
    len.writeUInt16BE(body.length + (i % 4 === 3 ? 10 : 0));
    sock.end(Buffer.concat([len, body]));
    await new Promise((resolve) => sock.on('close', resolve).on('error', () => {}));
  }
  assert.ok(s.stats.badTagsIn > 0);

  // A connection id outside 1..32767 is refused; a sequence number that is
  // not the next is taken and counted.
  const sealed = (connectionId, sequence) =>
    seal(login.key, CHANNEL.UDP_CLIENT, { header: { sessionId: login.sessionId, connectionId, sequence }, ivConnectionId: connectionId, ivSequence: sequence },
      Buffer.concat([Buffer.from([1]), hex(KNOWN[0].plain).subarray(1)]));
  const counted = s.stats.udpIn;
  raw.send(sealed(0, 0), s.ports.udp, '127.0.0.1');
  raw.send(sealed(40000, 0), s.ports.udp, '127.0.0.1');
  raw.send(sealed(3, 9), s.ports.udp, '127.0.0.1');
  while (s.stats.udpIn < counted + 3) await new Promise((resolve) => setTimeout(resolve, 2));
  assert.deepEqual(s.events('udp_bad_connection_id').map((e) => e.connectionId).slice(-2), [0, 40000]);
  assert.deepEqual(s.events('udp_sequence').map((e) => [e.expected, e.got]), [[0, 9]]);
  const wide = await tcpHello(s, login, { connectionId: 32768 });
  await wide.closed;
  assert.equal(s.events('tcp_bad_connection_id').length, 1);

  // The watcher is still served.
  assert.equal((await step()).flatMap((p) => p.message.states).length, 24);
});

// A stand-in for Zwift's servers, for the engine's tests: sign-in and the
// API over HTTPS, the TCP and UDP relays with their sealing, and a race
// played from the simulator's race model. It keeps a log of every state it
// sends, and it can be told to misbehave in the ways real servers and
// networks do. See README.md beside this file.
//
// As a program: node server.mjs [options]; it prints one JSON line with its
// ports and the environment to give the engine, then serves until it is
// killed or its standard input closes.

import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { makeCertificates, ZWIFT_HOSTS } from './certs.mjs';
import {
  decodeClientToServer,
  decodeLoginRequest,
  encodeLoginResponse,
  encodePlayerState,
  encodeProfile,
  encodeProfiles,
  encodeRelayRefresh,
  encodeServerToClient,
} from './messages.mjs';
import { RacePlayback, TICK_MS } from './race.mjs';
import { CHANNEL, open, parseHeader, seal } from './seal.mjs';

export const SIGN_IN_HOST = ZWIFT_HOSTS[0];
export const API_HOST = ZWIFT_HOSTS[1];
const TOKEN_PATH = '/auth/realms/zwift/protocol/openid-connect/token';
const PROTOBUF = 'application/x-protobuf-lite';
// The ports the addresses handed out carry: the unencrypted ones.
const ADVERTISED_TCP_PORT = 3023;
const ADVERTISED_UDP_PORT = 3022;
const REALM = 1;
const NEAR_UNITS = 100000;
const MAX_IN_VIEW = 100;
// How long the relay of a course still shows a rider that has left for
// another course (race time), so that a watcher can see where it went.
export const COURSE_GRACE_MS = 5000;
const MAX_BODY = 1 << 20;

const DEFAULTS = {
  seed: 11,
  riders: 24,
  target: 2851123,
  hz: 1,
  clock: 1,
  penAt: 3,
  view: 'near',
  statesPerPacket: 12,
  maxProfileBatch: 100,
  username: 'ghost@example.com',
  password: 'hemligt lösen',
  playerId: 1001,
  address: '127.0.0.1',
  secondAddress: '127.0.0.2',
  ports: {},
  keepLog: true,
  sentLog: null,
  dir: null,
  keepaliveMs: 1000,
  blankNames: 0,
  faults: {},
};

// Controls that stay until changed.
const STANDING = {
  refuseLogin: false,
  tokenLifetimeS: 3600,
  refreshLifetimeS: 86400,
  relayExpiration: 60,
  relaySessionMs: null,
  statesField: 8,
  unknownFields: false,
  simultLogin: false,
  expungeSessions: 0,
  udpSilent: false,
  push: false,
  view: null,
  httpStatus: null,
  redirect: null,
  worldUpdate: null,
};

// Controls that act once, when given.
const ONE_SHOT = [
  'expireTokensNow',
  'expireRelayNow',
  'dropTcp',
  'expungeNow',
  'badPackets',
  'targetLeaves',
  'targetReturns',
  'targetCourse',
  'penAt',
  'enterPen',
  'unreachableMs',
  'relayUnreachableMs',
  'tcpRefuseMs',
  'udpSilentMs',
];

function randomToken() {
  return crypto.randomBytes(24).toString('base64url');
}

function nonZeroUint32() {
  let v = 0;
  while (v === 0) v = crypto.randomBytes(4).readUInt32BE(0);
  return v;
}

// Clients keep their connection ids in 1..32767.
function validConnectionId(id) {
  return id >= 1 && id <= 32767;
}

function distance(a, b) {
  return Math.hypot(a.state.x - b.state.x, a.state.y_altitude - b.state.y_altitude, a.state.z - b.state.z);
}

function roadOf(e) {
  return (e.state.aux3 >>> 8) & 0xff;
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const fail = (e) => reject(e);
    server.once('error', fail);
    server.listen(port, host, () => {
      server.off('error', fail);
      resolve(server.address().port);
    });
  });
}

function bindUdp(socket, port, host) {
  return new Promise((resolve, reject) => {
    const fail = (e) => reject(e);
    socket.once('error', fail);
    socket.bind(port, host, () => {
      socket.off('error', fail);
      resolve(socket.address().port);
    });
  });
}

export class Standin {
  constructor(options = {}) {
    this.o = { ...DEFAULTS, ...options, ports: { ...(options.ports ?? {}) } };
    this.c = { ...STANDING };
    this.log = [];
    this.eventLog = [];
    this.sentCount = 0;
    this.stats = { udpIn: 0, udpOut: 0, tcpIn: 0, tcpOut: 0, badTagsIn: 0, junkOut: 0, sequenceSkips: 0 };
    this.tokens = new Map();
    this.refreshTokens = new Map();
    this.sessions = new Map();
    this.watchers = new Map();
    this.udpChannels = new Map();
    this.tcpConns = new Set();
    this.pendingBad = [];
    this.pendingUpdates = [];
    this.unreachableUntil = 0;
    this.relayDownUntil = 0;
    this.tcpRefuseUntil = 0;
    this.udpSilentUntil = 0;
    this.timers = [];
    this.closed = false;
    this.account = { username: this.o.username, password: this.o.password, playerId: this.o.playerId };
  }

  // ---- starting and stopping ----------------------------------------------

  async start() {
    const o = this.o;
    this.madeDir = o.dir === null;
    this.dir = o.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-standin-'));
    // The race's course and every course no other relay serves on the
    // first address (listed for course 0 too, the default), course 13 on
    // the second (if any).
    this.relays = [{ ip: o.address, courses: [6], fallback: true }];
    if (o.secondAddress) this.relays.push({ ip: o.secondAddress, courses: [13], fallback: false });
    this.certs = makeCertificates(this.dir, this.relays.map((r) => r.ip));
    this.sentStream = o.sentLog ? fs.createWriteStream(o.sentLog, { flags: 'w' }) : null;
    this.race = new RacePlayback({
      seed: o.seed,
      riders: o.riders,
      target: o.target,
      hz: o.hz,
      penAtMs: Number.isFinite(o.penAt) ? o.penAt * 1000 : Infinity,
      worldStartMs: Date.now(),
    });
    this.field = this.race.profiles(this.o.blankNames);
    this.fieldById = new Map(this.field.map((p) => [p.id, p]));
    this.control(o.faults);

    this.https = https.createServer({ key: this.certs.key, cert: this.certs.cert }, (req, res) => this.onRequest(req, res));
    this.https.on('connection', (sock) => {
      if (Date.now() < this.unreachableUntil) sock.destroy();
    });
    this.https.on('tlsClientError', (e) => this.event('tls_error', { message: e.message }));
    this.ports = { https: await listen(this.https, o.ports.https ?? 0, o.address) };
    await this.bindRelays();
    if (o.ports.control !== undefined) {
      this.controlServer = http.createServer((req, res) => this.onControlRequest(req, res));
      this.ports.control = await listen(this.controlServer, o.ports.control, o.address);
    }

    this.keepalive = setInterval(() => this.keepaliveTick(), o.keepaliveMs);
    this.timers.push(this.keepalive);
    if (o.clock !== 'manual') {
      const scale = Number(o.clock);
      if (!(scale > 0)) throw new RangeError('clock must be a positive time scale or "manual"');
      const t0 = performance.now();
      // At most 20 ms of work at a time, so that a clock faster than the
      // machine can play still leaves the relays answering.
      const drive = setInterval(() => {
        const now = performance.now();
        this.advanceTo((now - t0) * scale, now + 20);
      }, Math.max(5, TICK_MS / scale));
      this.timers.push(drive);
    }
    return this;
  }

  // The relays of both addresses listen on the same two port numbers, as
  // the engine reaches every relay on the ports it is told.
  async bindRelays() {
    const o = this.o;
    for (let attempt = 0; ; attempt++) {
      const opened = [];
      try {
        let tcpPort = o.ports.tcp ?? 0;
        let udpPort = o.ports.udp ?? 0;
        for (const relay of this.relays) {
          relay.tcp = net.createServer((sock) => this.onTcpConnection(relay, sock));
          opened.push(relay.tcp);
          tcpPort = await listen(relay.tcp, tcpPort, relay.ip);
          relay.udp = dgram.createSocket('udp4');
          opened.push(relay.udp);
          relay.udp.on('message', (msg, rinfo) => this.onUdp(relay, msg, rinfo));
          relay.udp.on('error', (e) => this.event('udp_error', { message: e.message }));
          udpPort = await bindUdp(relay.udp, udpPort, relay.ip);
        }
        this.ports.tcp = tcpPort;
        this.ports.udp = udpPort;
        return;
      } catch (e) {
        for (const s of opened) s.close();
        const chosen = o.ports.tcp === undefined || o.ports.udp === undefined;
        if (e.code !== 'EADDRINUSE' || !chosen || attempt >= 20) throw e;
      }
    }
  }

  // What to give the engine: its test settings and the CA to trust.
  get env() {
    return {
      VANTOR_ZWIFT_ADDRESS: this.o.address,
      VANTOR_ZWIFT_HTTPS_PORT: String(this.ports.https),
      VANTOR_ZWIFT_TCP_PORT: String(this.ports.tcp),
      VANTOR_ZWIFT_UDP_PORT: String(this.ports.udp),
      NODE_EXTRA_CA_CERTS: this.certs.caPath,
      VANTOR_MONITOR_USERNAME: this.account.username,
      VANTOR_MONITOR_PASSWORD: this.account.password,
    };
  }

  get caPath() {
    return this.certs.caPath;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timers) clearInterval(t);
    for (const c of this.tcpConns) c.sock.destroy();
    const closing = [];
    const closeServer = (s) => closing.push(new Promise((resolve) => s.close(() => resolve())));
    this.https.closeAllConnections?.();
    closeServer(this.https);
    if (this.controlServer) {
      this.controlServer.closeAllConnections?.();
      closeServer(this.controlServer);
    }
    for (const r of this.relays) {
      if (r.tcp?.listening) closeServer(r.tcp);
      if (r.udp) closing.push(new Promise((resolve) => r.udp.close(() => resolve())));
    }
    if (this.sentStream) closing.push(new Promise((resolve) => this.sentStream.end(resolve)));
    await Promise.all(closing);
    if (this.madeDir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // ---- what the tests read -------------------------------------------------

  // Every state sent, in the order sent (from number `since` on).
  sentStates(since = 0) {
    return this.log.slice(since);
  }

  events(type) {
    return type === undefined ? this.eventLog.slice() : this.eventLog.filter((e) => e.type === type);
  }

  // The field as the profile service serves it.
  profiles() {
    return this.field.map((p) => ({ ...p }));
  }

  get subgroup() {
    return this.race.subgroup;
  }

  // Every state the race gave the target ({ raceMs, worldTime }), sent or
  // not, and the number of states made for the whole field.
  targetStates() {
    return this.race.targetMade.slice();
  }

  get statesMade() {
    return this.race.made;
  }

  get raceMs() {
    return this.race.simMs;
  }

  event(type, details = {}) {
    this.eventLog.push({ type, at: Date.now(), raceMs: this.race?.simMs ?? 0, ...details });
  }

  // ---- controls ------------------------------------------------------------

  control(changes = {}) {
    for (const [k, v] of Object.entries(changes)) {
      if (!(k in STANDING) && !ONE_SHOT.includes(k)) throw new Error(`unknown control: ${k}`);
    }
    const now = Date.now();
    for (const [k, v] of Object.entries(changes)) {
      if (k in STANDING) {
        // A copy: the stand-in counts down in it.
        this.c[k] = v !== null && typeof v === 'object' ? { ...v } : v;
        if (this.c[k]?.forMs !== undefined) this.c[k].until = now + this.c[k].forMs;
        continue;
      }
      if (k === 'expireTokensNow' && v) {
        for (const t of this.tokens.values()) t.expiresAt = 0;
      } else if (k === 'expireRelayNow' && v) {
        for (const s of this.sessions.values()) s.expiresAt = 0;
        this.endExpiredSessions();
      } else if (k === 'dropTcp' && v) {
        for (const c of [...this.tcpConns]) this.dropTcp(c, 'dropped');
      } else if (k === 'expungeNow') {
        for (const c of [...this.tcpConns]) if (c.helloDone) this.expunge(c.session, v);
      } else if (k === 'badPackets') {
        const list = Array.isArray(v) ? v : [v];
        for (const b of list) {
          if (!['tag', 'short', 'random'].includes(b.kind)) throw new Error(`unknown bad packet kind: ${b.kind}`);
          this.pendingBad.push({ kind: b.kind, count: b.count ?? 1, transport: b.transport ?? 'udp' });
        }
      } else if (k === 'targetLeaves' && v) {
        this.race.setTargetRiding(false);
        this.event('target_left');
      } else if (k === 'targetReturns' && v) {
        this.race.setTargetRiding(true);
        this.event('target_returned');
      } else if (k === 'targetCourse') {
        this.race.setCourse(this.o.target, v);
        this.event('target_course', { course: v });
      } else if (k === 'penAt') {
        this.race.setPenAt(v * 1000);
      } else if (k === 'enterPen' && v) {
        this.race.setPenAt(this.race.simMs);
      } else if (k === 'unreachableMs') {
        this.unreachableUntil = now + v;
        // Connections kept open for further requests go down with the rest.
        if (v > 0) this.https?.closeAllConnections();
      } else if (k === 'relayUnreachableMs') {
        this.relayDownUntil = now + v;
        for (const c of [...this.tcpConns]) this.dropTcp(c, 'unreachable');
      } else if (k === 'tcpRefuseMs') {
        this.tcpRefuseUntil = now + v;
      } else if (k === 'udpSilentMs') {
        this.udpSilentUntil = now + v;
      }
    }
  }

  // Moves a manual clock on by `ms` of race time.
  advance(ms) {
    this.advanceTo(this.race.simMs + ms);
  }

  advanceTo(simMs, deadline = Infinity) {
    if (this.closed) return;
    const before = this.race.simMs;
    this.race.advanceTo(simMs, deadline);
    if (this.race.simMs !== before && this.c.push) {
      for (const c of this.tcpConns) if (c.helloDone) this.sendTcpStates(c);
    }
  }

  // ---- HTTPS ---------------------------------------------------------------

  onRequest(req, res) {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= MAX_BODY) chunks.push(c);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'https://x');
      const host = (req.headers.host ?? '').replace(/:\d+$/, '').toLowerCase();
      const answer = (status, type, data, headers = {}) => {
        this.event('http', { method: req.method, host, path: url.pathname, query: url.search, accept: req.headers.accept ?? null, status });
        res.writeHead(status, { 'Content-Type': type, ...headers });
        res.end(data);
      };
      const json = (status, value, headers) => answer(status, 'application/json', JSON.stringify(value), headers);
      if (size > MAX_BODY) return json(413, { error: 'too large' });
      if (this.faultAnswer(url.pathname, answer)) return;
      try {
        this.route(req, url, host, body, answer, json);
      } catch (e) {
        json(500, { error: String(e?.message ?? e) });
      }
    });
  }

  // An HTTP fault that answers this request instead of the service.
  faultAnswer(pathname, answer) {
    const now = Date.now();
    const match = (f) => {
      if (!f || (f.count ?? 1) <= 0 || (f.path !== undefined && !pathname.startsWith(f.path))) return false;
      return f.until === undefined || now < f.until;
    };
    const r = this.c.redirect;
    if (match(r)) {
      if (r.count !== undefined) r.count--;
      answer(r.status ?? 302, 'text/plain', 'moved', { Location: r.location ?? 'https://example.com/elsewhere' });
      return true;
    }
    const f = this.c.httpStatus;
    if (match(f)) {
      if (f.count !== undefined) f.count--;
      const headers = f.status === 429 ? { 'Retry-After': String(f.retryAfter ?? 1) } : {};
      answer(f.status, 'text/plain', `status ${f.status}`, headers);
      return true;
    }
    return false;
  }

  route(req, url, host, body, answer, json) {
    const p = url.pathname;
    if (p === TOKEN_PATH) {
      if (host !== SIGN_IN_HOST) return json(404, { error: 'not here' });
      if (req.method !== 'POST') return json(405, { error: 'method' });
      return this.token(req, body, json);
    }
    if (host !== API_HOST || !(p.startsWith('/api/') || p.startsWith('/relay/'))) return json(404, { error: 'not found' });
    const auth = req.headers.authorization ?? '';
    const token = auth.startsWith('Bearer ') ? this.tokens.get(auth.slice(7)) : undefined;
    if (!token || token.expiresAt <= Date.now()) {
      this.event('unauthorized', { path: p, reason: token ? 'expired' : 'unknown' });
      return json(401, { error: 'unauthorized' });
    }
    const wantsJson = req.headers.accept === 'application/json';
    const profileAnswer = (status, value, encode) => {
      if (wantsJson) return json(status, value);
      return answer(status, PROTOBUF, encode());
    };
    if (req.method === 'GET' && p === '/api/profiles/me') {
      const me = { id: this.account.playerId, firstName: 'Spök', lastName: 'Konto', isMale: true };
      return profileAnswer(200, this.profileJson(me), () => encodeProfile(me).finish());
    }
    if (req.method === 'GET' && p === '/api/profiles') {
      const ids = url.searchParams.getAll('id');
      if (ids.length === 0 || ids.length > this.o.maxProfileBatch) return json(400, { error: 'ids' });
      const found = ids.map((id) => this.fieldById.get(Number(id))).filter(Boolean);
      this.event('profiles', { ids: ids.map(Number), found: found.length });
      return profileAnswer(200, found.map((f) => this.profileJson(f)), () => encodeProfiles(found));
    }
    const one = /^\/api\/profiles\/(\d+)$/.exec(p);
    if (req.method === 'GET' && one) {
      const found = this.fieldById.get(Number(one[1]));
      this.event('profiles', { ids: [Number(one[1])], found: found ? 1 : 0 });
      if (!found) return json(404, { error: 'no such profile' });
      return profileAnswer(200, this.profileJson(found), () => encodeProfile(found).finish());
    }
    if (req.method === 'POST' && p === '/api/users/login') return this.relayLogin(req, token, body, answer, json);
    if (req.method === 'POST' && p === '/relay/session/refresh') return this.relayRefresh(token, answer, json);
    return json(404, { error: 'not found' });
  }

  profileJson(p) {
    const out = { id: p.id };
    if (p.firstName !== undefined) out.firstName = p.firstName;
    if (p.lastName !== undefined) out.lastName = p.lastName;
    if (p.isMale !== undefined) out.male = p.isMale;
    if (p.weightInGrams !== undefined) out.weight = p.weightInGrams;
    if (p.ftp !== undefined) out.ftp = p.ftp;
    if (p.countryCode !== undefined) out.countryCode = p.countryCode;
    if (p.heightInMillimeters !== undefined) out.height = p.heightInMillimeters;
    return out;
  }

  token(req, body, json) {
    const form = new URLSearchParams(body.toString('utf8'));
    const grant = form.get('grant_type');
    const now = Date.now();
    if (grant === 'password') {
      const ok = !this.c.refuseLogin && form.get('username') === this.account.username && form.get('password') === this.account.password;
      if (!ok) {
        this.event('token_refused', { grant });
        return json(401, { error: 'invalid_grant', error_description: 'Invalid user credentials' });
      }
    } else if (grant === 'refresh_token') {
      const r = this.refreshTokens.get(form.get('refresh_token') ?? '');
      if (!r || r.expiresAt <= now) {
        this.event('token_refused', { grant });
        return json(400, { error: 'invalid_grant', error_description: 'Token is not active' });
      }
      this.refreshTokens.delete(form.get('refresh_token'));
    } else {
      return json(400, { error: 'unsupported_grant_type' });
    }
    const access = randomToken();
    const refresh = randomToken();
    const c = this.c;
    this.tokens.set(access, { expiresAt: now + c.tokenLifetimeS * 1000 });
    this.refreshTokens.set(refresh, { expiresAt: now + c.refreshLifetimeS * 1000 });
    this.event('token', { grant, clientId: form.get('client_id') });
    return json(200, {
      access_token: access,
      expires_in: c.tokenLifetimeS,
      refresh_expires_in: c.refreshLifetimeS,
      refresh_token: refresh,
      token_type: 'Bearer',
      'not-before-policy': 0,
      scope: '',
    });
  }

  relayTcpAddresses() {
    const out = [];
    for (const r of this.relays) {
      for (const course of r.fallback ? [0, ...r.courses] : r.courses) out.push({ ip: r.ip, port: ADVERTISED_TCP_PORT, realm: REALM, course });
    }
    return out;
  }

  relayUdpAddresses() {
    return this.relayTcpAddresses().map((a) => ({ ...a, port: ADVERTISED_UDP_PORT }));
  }

  relaySessionMs() {
    return this.c.relaySessionMs ?? this.c.relayExpiration * 60000;
  }

  relayLogin(req, token, body, answer, json) {
    const type = (req.headers['content-type'] ?? '').split(';')[0].trim();
    if (type !== PROTOBUF) return json(415, { error: 'content type' });
    let key;
    try {
      key = decodeLoginRequest(body);
    } catch {
      key = null;
    }
    if (!key || key.length !== 16) return json(400, { error: 'key' });
    const id = nonZeroUint32();
    const session = { id, key, playerId: this.account.playerId, expiresAt: Date.now() + this.relaySessionMs(), ended: false };
    this.sessions.set(id, session);
    this.event('relay_login', { sessionId: id });
    return answer(
      200,
      PROTOBUF,
      encodeLoginResponse({
        state: 'ok',
        relayUrl: `https://${API_HOST}/relay`,
        time: this.race.worldTimeAt(this.race.simMs),
        tcpAddresses: this.relayTcpAddresses(),
        sessionId: id,
        expiration: this.c.relayExpiration,
      }),
    );
  }

  relayRefresh(token, answer, json) {
    let latest = null;
    for (const s of this.sessions.values()) if (!s.ended && s.playerId === this.account.playerId) latest = s;
    if (!latest) return json(404, { error: 'no relay session' });
    latest.expiresAt = Date.now() + this.relaySessionMs();
    this.event('relay_refresh', { sessionId: latest.id });
    return answer(200, PROTOBUF, encodeRelayRefresh({ sessionId: latest.id, expiration: this.c.relayExpiration }));
  }

  liveSession(id) {
    const s = this.sessions.get(id);
    if (!s || s.ended) return null;
    if (s.expiresAt <= Date.now()) {
      this.endSession(s, 'expired');
      return null;
    }
    return s;
  }

  endSession(s, why) {
    if (s.ended) return;
    s.ended = true;
    this.event('relay_session_ended', { sessionId: s.id, why });
    for (const c of [...this.tcpConns]) if (c.session === s) this.dropTcp(c, why);
  }

  endExpiredSessions() {
    const now = Date.now();
    for (const s of this.sessions.values()) if (!s.ended && s.expiresAt <= now) this.endSession(s, 'expired');
  }

  watcher(playerId) {
    let w = this.watchers.get(playerId);
    if (!w) {
      w = { sent: new Map(), watching: null, seen: null };
      this.watchers.set(playerId, w);
    }
    return w;
  }

  // ---- what a watcher receives ---------------------------------------------

  serves(relay, course) {
    if (relay.courses.includes(course)) return true;
    return relay.fallback && !this.relays.some((r) => r.courses.includes(course));
  }

  visibleOn(relay, e) {
    if (this.serves(relay, e.course)) return true;
    return e.previousCourse !== null && this.race.simMs - e.changedAtMs < COURSE_GRACE_MS && this.serves(relay, e.previousCourse);
  }

  // The latest states of the riders around the watched rider that this
  // watcher has not had yet: same course, near in space or on the same
  // road, the nearest 100.
  statesFor(w, relay) {
    if (w.watching === null) return [];
    const all = this.race.current().filter((e) => this.visibleOn(relay, e));
    const t = all.find((e) => e.state.id === w.watching);
    if (!t) return [];
    const view = this.c.view ?? this.o.view;
    const near = [];
    for (const e of all) {
      if (e.course !== t.course) continue;
      const d = distance(e, t);
      if (view === 'all' || d <= NEAR_UNITS || roadOf(e) === roadOf(t)) near.push({ e, d });
    }
    near.sort((a, b) => a.d - b.d);
    const out = [];
    for (const { e } of near.slice(0, MAX_IN_VIEW)) if ((w.sent.get(e.state.id) ?? 0) < e.rev) out.push(e);
    return out;
  }

  // The ServerToClient messages that carry `entries`, split into several
  // numbered messages when long; each is { plain, entries }.
  composeStates(session, entries, extra = {}) {
    const c = this.c;
    const per = this.o.statesPerPacket;
    const chunks = [];
    for (let i = 0; i < entries.length; i += per) chunks.push(entries.slice(i, i + per));
    if (chunks.length === 0) chunks.push([]);
    return chunks.map((chunk, i) => {
      const states = chunk.map((e) => this.stateBytes(e));
      const m = {
        realm: REALM,
        playerId: session.playerId,
        worldTime: this.race.worldTimeAt(this.race.simMs),
        states: states.map((s) => s.bytes),
        statesField: c.statesField,
        hasSimultLogin: c.simultLogin,
        unknown: c.unknownFields ? [{ field: 30, wire: 'varint', value: 1 }, { field: 47, wire: 'bytes', value: '0102' }] : undefined,
        ...extra,
      };
      if (chunks.length > 1) {
        m.numMsgs = chunks.length;
        m.msgnum = i + 1;
      }
      return { m, states, entries: chunk };
    });
  }

  stateBytes(e) {
    if (!this.c.unknownFields) {
      if (e.bytes === undefined) e.bytes = encodePlayerState(e.state);
      return { bytes: e.bytes, logged: e.state };
    }
    const state = {
      ...e.state,
      unknown: [
        { field: 40, wire: 'varint', value: 7 },
        { field: 41, wire: 'fixed32', value: 123456 },
        { field: 42, wire: 'bytes', value: 'c0ffee' },
        { field: 43, wire: 'fixed64', value: '1234567890123' },
      ],
    };
    return { bytes: encodePlayerState(state), logged: state };
  }

  recordSent(session, w, composed, transport, relay, packetSequence) {
    const m = composed.m;
    for (let i = 0; i < composed.entries.length; i++) {
      const e = composed.entries[i];
      w.sent.set(e.state.id, e.rev);
      const entry = {
        n: this.sentCount++,
        at: Date.now(),
        raceMs: e.simMs,
        playerId: session.playerId,
        sessionId: session.id,
        transport,
        relay: relay.ip,
        packetSequence,
        msgnum: m.msgnum ?? null,
        numMsgs: m.numMsgs ?? null,
        field: m.statesField === 28 ? 28 : 8,
        state: composed.states[i].logged,
      };
      if (this.o.keepLog) this.log.push(entry);
      this.sentStream?.write(`${JSON.stringify(entry)}\n`);
    }
  }

  // ---- UDP -----------------------------------------------------------------

  onUdp(relay, msg, rinfo) {
    this.stats.udpIn++;
    if (this.closed || Date.now() < this.relayDownUntil) return;
    const head = parseHeader(msg);
    if (!head) {
      this.event('udp_malformed', { bytes: msg.length });
      return;
    }
    const key = `${relay.ip}|${rinfo.address}:${rinfo.port}`;
    let ch = this.udpChannels.get(key);
    if (head.sessionId !== null) {
      const session = this.liveSession(head.sessionId);
      if (!session) {
        this.event('udp_unknown_session', { sessionId: head.sessionId });
        return;
      }
      const connectionId = head.connectionId ?? ch?.connectionId ?? null;
      if (connectionId === null || !validConnectionId(connectionId)) {
        this.event('udp_bad_connection_id', { connectionId });
        return;
      }
      if (!ch || ch.session !== session || ch.connectionId !== connectionId) {
        ch = { session, connectionId, nextSeq: 0, serverSeq: 0 };
        this.udpChannels.set(key, ch);
        this.event('udp_channel', { sessionId: session.id, connectionId, relay: relay.ip });
      }
    } else if (!ch || ch.session.ended || !this.liveSession(ch.session.id)) {
      this.event('udp_no_session');
      return;
    }
    const seq = head.sequence ?? ch.nextSeq;
    const plain = open(ch.session.key, CHANNEL.UDP_CLIENT, msg, head, ch.connectionId, seq);
    if (!plain) {
      this.stats.badTagsIn++;
      this.event('udp_bad_tag', { sequence: seq });
      return;
    }
    if (seq !== ch.nextSeq) {
      this.stats.sequenceSkips++;
      this.event('udp_sequence', { expected: ch.nextSeq, got: seq });
    }
    ch.nextSeq = seq + 1;
    let cts;
    try {
      if (plain.length < 1) throw new Error('empty');
      cts = decodeClientToServer(plain.subarray(1));
    } catch (e) {
      this.event('udp_bad_message', { message: e.message });
      return;
    }
    const problem = this.checkClientMessage(ch.session, cts);
    if (problem) {
      this.event('udp_rejected', { reason: problem });
      return;
    }
    const w = this.watcher(ch.session.playerId);
    const s = cts.state;
    const seen = `${s.watchingRiderId}|${s.justWatching}|${s.roadTime}|${plain[0]}`;
    if (w.seen !== seen) {
      w.seen = seen;
      this.event('watch', {
        watchingRiderId: s.watchingRiderId,
        justWatching: s.justWatching,
        roadTime: s.roadTime,
        leadingByte: plain[0],
        relay: relay.ip,
      });
    }
    w.watching = s.watchingRiderId;
    if (this.c.udpSilent || Date.now() < this.udpSilentUntil) return;
    this.sendJunk('udp', (packet) => relay.udp.send(packet, rinfo.port, rinfo.address), () => ch.serverSeq++, ch);
    const extra = {};
    if (ch.session.expungePending !== undefined) {
      extra.expungeReason = ch.session.expungePending;
      delete ch.session.expungePending;
    }
    for (const composed of this.composeStates(ch.session, this.statesFor(w, relay), extra)) {
      const sequence = ch.serverSeq++;
      composed.m.seqno = sequence;
      const packet = seal(ch.session.key, CHANNEL.UDP_SERVER, { header: { sequence }, ivConnectionId: ch.connectionId, ivSequence: sequence },
        encodeServerToClient(composed.m));
      relay.udp.send(packet, rinfo.port, rinfo.address);
      this.stats.udpOut++;
      this.recordSent(ch.session, w, composed, 'udp', relay, sequence);
    }
  }

  // Why the server would not take this client message, or null.
  checkClientMessage(session, cts) {
    if (cts.realm !== REALM) return 'server_realm is not 1';
    if (cts.playerId !== session.playerId) return 'player_id is not the session\'s';
    if (cts.state === null) return 'no state';
    if (!cts.hasLastUpdate || !cts.hasLastPlayerUpdate) return 'no last_update or last_player_update';
    return null;
  }

  // Sends the bad packets asked for on this transport before a good one.
  sendJunk(transport, send, nextSequence, ch) {
    for (const b of this.pendingBad) {
      if (b.transport !== transport || b.count <= 0) continue;
      b.count--;
      const sequence = nextSequence();
      const plain = encodeServerToClient({ realm: REALM, playerId: ch.session.playerId, worldTime: this.race.worldTimeAt(this.race.simMs) });
      const header = transport === 'udp' ? { sequence } : {};
      let packet = seal(ch.session.key, transport === 'udp' ? CHANNEL.UDP_SERVER : CHANNEL.TCP_SERVER,
        { header, ivConnectionId: ch.connectionId, ivSequence: sequence }, plain);
      if (b.kind === 'tag') packet[packet.length - 1] ^= 0x5a;
      else if (b.kind === 'short') packet = packet.subarray(0, Math.min(packet.length - 1, 3));
      else packet = crypto.randomBytes(1 + crypto.randomInt(200));
      send(packet);
      this.stats.junkOut++;
      this.event('junk_sent', { kind: b.kind, transport, sequence });
    }
    this.pendingBad = this.pendingBad.filter((b) => b.count > 0);
  }

  // ---- TCP -----------------------------------------------------------------

  onTcpConnection(relay, sock) {
    const now = Date.now();
    if (this.closed || now < this.relayDownUntil || now < this.tcpRefuseUntil) {
      sock.destroy();
      return;
    }
    const c = { sock, relay, session: null, connectionId: null, clientSeq: 0, serverSeq: 0, helloDone: false, buf: Buffer.alloc(0) };
    this.tcpConns.add(c);
    this.event('tcp_connect', { relay: relay.ip });
    sock.setNoDelay(true);
    sock.on('data', (data) => {
      c.buf = c.buf.length === 0 ? data : Buffer.concat([c.buf, data]);
      while (c.buf.length >= 2 && !sock.destroyed) {
        const len = c.buf.readUInt16BE(0);
        if (c.buf.length < 2 + len) break;
        const frame = c.buf.subarray(2, 2 + len);
        c.buf = c.buf.subarray(2 + len);
        this.onTcpFrame(c, frame);
      }
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      if (this.tcpConns.delete(c)) this.event('tcp_closed', { relay: relay.ip, by: 'client' });
    });
  }

  dropTcp(c, why) {
    if (!this.tcpConns.delete(c)) return;
    this.event('tcp_closed', { relay: c.relay.ip, by: 'server', why });
    c.sock.destroy();
  }

  onTcpFrame(c, frame) {
    this.stats.tcpIn++;
    const head = parseHeader(frame);
    if (!head) {
      this.event('tcp_malformed', { bytes: frame.length });
      if (!c.helloDone) this.dropTcp(c, 'bad hello');
      return;
    }
    if (!c.session) {
      const session = head.sessionId !== null ? this.liveSession(head.sessionId) : null;
      if (!session) {
        this.event('tcp_unknown_session', { sessionId: head.sessionId });
        this.dropTcp(c, 'unknown session');
        return;
      }
      if (head.connectionId === null || !validConnectionId(head.connectionId)) {
        this.event('tcp_bad_connection_id', { connectionId: head.connectionId });
        this.dropTcp(c, 'bad connection id');
        return;
      }
      c.session = session;
      c.connectionId = head.connectionId;
    }
    const seq = head.sequence ?? c.clientSeq;
    const plain = open(c.session.key, CHANNEL.TCP_CLIENT, frame, head, c.connectionId, seq);
    if (!plain) {
      this.stats.badTagsIn++;
      this.event('tcp_bad_tag', { sequence: seq });
      if (!c.helloDone) this.dropTcp(c, 'bad hello');
      return;
    }
    if (seq !== c.clientSeq) {
      this.stats.sequenceSkips++;
      this.event('tcp_sequence', { expected: c.clientSeq, got: seq });
    }
    c.clientSeq = seq + 1;
    let cts;
    try {
      if (plain.length < 2) throw new Error('short');
      cts = decodeClientToServer(plain.subarray(2));
    } catch (e) {
      this.event('tcp_bad_message', { message: e.message });
      if (!c.helloDone) this.dropTcp(c, 'bad hello');
      return;
    }
    if (c.helloDone) return;
    const problem = plain[0] !== 0x01 || plain[1] !== 0x00 ? 'not a hello' : this.checkClientMessage(c.session, cts);
    if (problem) {
      this.event('tcp_rejected', { reason: problem });
      this.dropTcp(c, 'bad hello');
      return;
    }
    c.helloDone = true;
    this.event('tcp_hello', { sessionId: c.session.id, connectionId: c.connectionId, relay: c.relay.ip });
    this.sendTcp(c, { udpAddresses: this.relayUdpAddresses(), tcpAddresses: this.relayTcpAddresses() });
    if (this.c.expungeSessions) this.expunge(c.session, this.c.expungeSessions);
  }

  sendTcp(c, fields, composed = null) {
    if (c.sock.destroyed) return;
    this.sendJunk('tcp', (packet) => this.writeFrame(c, packet), () => c.serverSeq++, c);
    const m = composed?.m ?? {
      realm: REALM,
      playerId: c.session.playerId,
      worldTime: this.race.worldTimeAt(this.race.simMs),
      hasSimultLogin: this.c.simultLogin,
    };
    Object.assign(m, fields);
    const sequence = c.serverSeq++;
    m.seqno = sequence;
    const packet = seal(c.session.key, CHANNEL.TCP_SERVER, { header: {}, ivConnectionId: c.connectionId, ivSequence: sequence }, encodeServerToClient(m));
    this.writeFrame(c, packet);
    this.stats.tcpOut++;
    if (composed) this.recordSent(c.session, this.watcher(c.session.playerId), composed, 'tcp', c.relay, sequence);
  }

  writeFrame(c, packet) {
    const len = Buffer.alloc(2);
    len.writeUInt16BE(packet.length);
    c.sock.write(Buffer.concat([len, packet]));
  }

  // States pushed over TCP, on the server's own schedule.
  sendTcpStates(c) {
    const w = this.watcher(c.session.playerId);
    const entries = this.statesFor(w, c.relay);
    if (entries.length === 0) return;
    for (const composed of this.composeStates(c.session, entries)) this.sendTcp(c, {}, composed);
  }

  expunge(session, reason) {
    this.event('expunge', { sessionId: session.id, reason });
    session.expungePending = reason;
    for (const c of [...this.tcpConns]) {
      if (c.session === session && c.helloDone) this.sendTcp(c, { expungeReason: reason });
    }
    // The watcher's next UDP answer carries the reason too; then the
    // session is over.
    setTimeout(() => this.endSession(session, 'expunged'), 200).unref();
  }

  keepaliveTick() {
    this.endExpiredSessions();
    const updates = [];
    const u = this.c.worldUpdate;
    const now = Date.now();
    if (u && (u.lastAt === undefined || (u.everyMs !== undefined && now - u.lastAt >= u.everyMs))) {
      u.lastAt = now;
      const born = this.race.worldTimeAt(this.race.simMs);
      updates.push({ type: u.type, payload: Buffer.from(u.payload ?? '', 'hex'), bornAt: born, expireAt: born + 60000 });
      this.event('world_update', { type: u.type });
    }
    for (const c of [...this.tcpConns]) {
      if (!c.helloDone) continue;
      this.sendTcp(c, { udpAddresses: this.relayUdpAddresses(), updates });
    }
  }

  // ---- the control port of the program -------------------------------------

  onControlRequest(req, res) {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      try {
        if (req.method === 'POST' && url.pathname === '/control') {
          this.control(JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}'));
          return reply(200, { ok: true });
        }
        if (req.method === 'GET' && url.pathname === '/sent-states') return reply(200, this.sentStates(Number(url.searchParams.get('since') ?? 0)));
        if (req.method === 'GET' && url.pathname === '/events') return reply(200, this.events(url.searchParams.get('type') ?? undefined));
        if (req.method === 'GET' && url.pathname === '/profiles') return reply(200, this.profiles());
        if (req.method === 'GET' && url.pathname === '/status') {
          return reply(200, { raceMs: this.race.simMs, sent: this.sentCount, made: this.statesMade, subgroup: this.subgroup, stats: this.stats });
        }
        if (req.method === 'GET' && url.pathname === '/target-states') {
          return reply(200, this.targetStates());
        }
        return reply(404, { error: 'not found' });
      } catch (e) {
        return reply(400, { error: String(e?.message ?? e) });
      }
    });
  }
}

export async function startStandin(options = {}) {
  const s = new Standin(options);
  try {
    await s.start();
  } catch (e) {
    await s.close().catch(() => {});
    throw e;
  }
  return s;
}

// ---- the program -------------------------------------------------------------

const OPTIONS = {
  '--seed': ['seed', Number],
  '--riders': ['riders', Number],
  '--target': ['target', Number],
  '--hz': ['hz', Number],
  '--clock': ['clock', (v) => (v === 'manual' ? v : Number(v))],
  '--pen-at': ['penAt', (v) => (v === 'never' ? Infinity : Number(v))],
  '--view': ['view', String],
  '--states-per-packet': ['statesPerPacket', Number],
  '--username': ['username', String],
  '--password': ['password', String],
  '--player-id': ['playerId', Number],
  '--faults': ['faults', JSON.parse],
  '--dir': ['dir', String],
  '--sent-log': ['sentLog', String],
  '--no-keep-log': ['keepLog', () => false],
  '--blank-names': ['blankNames', Number],
  '--second-address': ['secondAddress', (v) => (v === 'none' ? null : v)],
  '--keepalive-ms': ['keepaliveMs', Number],
};
const PORTS = { '--https-port': 'https', '--tcp-port': 'tcp', '--udp-port': 'udp', '--control-port': 'control' };

export function parseArgs(argv) {
  const o = { ports: { control: 0 } };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--no-keep-log') {
      o.keepLog = false;
      continue;
    }
    if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
    const v = argv[++i];
    if (a in PORTS) o.ports[PORTS[a]] = Number(v);
    else if (a in OPTIONS) o[OPTIONS[a][0]] = OPTIONS[a][1](v);
    else throw new Error(`unknown option: ${a}`);
  }
  return o;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(2);
  }
  const s = await startStandin(options);
  const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;
  process.stdout.write(
    `${JSON.stringify({ ports: s.ports, ca: s.caPath, caWindows: windowsPath(s.caPath), subgroup: s.subgroup, target: options.target ?? DEFAULTS.target, env: s.env })}\n`,
  );
  let closing = false;
  const stop = async () => {
    if (closing) return;
    closing = true;
    await s.close();
    process.exit(0);
  };
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (line.trim() === '') return;
    try {
      s.control(JSON.parse(line));
      process.stdout.write('{"ok":true}\n');
    } catch (e) {
      process.stdout.write(`${JSON.stringify({ error: String(e?.message ?? e) })}\n`);
    }
  });
  rl.on('close', stop);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();

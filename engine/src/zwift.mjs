// The engine's way into Zwift: signing in with the observer ("ghost")
// account, the login to the relay with a fresh AES key, the relay's TCP and
// UDP channels watching the target, and keeping all of it alive (token
// refresh, relay session renewal, reconnection with backoff, the relay of
// the target's course).
//
// The simulated race that VANTOR_ENGINE=simulate runs instead lives in
// simulation.mjs; its names are exported here too. The module has no side
// effects when imported.

import crypto from 'node:crypto';
import { RelayTcp, RelayUdp } from './relay.mjs';
import { AccessRefused, ServiceUnavailable, ZwiftApi } from './zwift_api.mjs';

export * from './simulation.mjs';
export { AccessRefused, ServiceUnavailable } from './zwift_api.mjs';

// Zwift's world time counts milliseconds from this Unix instant.
const WORLD_EPOCH = 1414016074400;
const REALM = 1;
// Waits between attempts after a failure: growing, then steady.
const BACKOFF_MS = [1000, 2000, 4000, 8000, 15000];
// How long the TCP channel may take to hand out the UDP relays.
const UDP_CONFIG_WAIT_MS = 10000;
// Without an answer over UDP for this long the UDP channel starts afresh,
// and for the longer time the connection counts as lost.
const UDP_RESTART_MS = 3000;
const UDP_LOST_MS = 10000;
// A relay that answers without the target for this long makes way for the
// next relay of the list (the target may ride on another course's relay).
const RELAY_SEARCH_MS = 3000;
// Watcher packets: how often by default, and the bounds when following the
// target's own rate (twice as often as it sends, since the server keeps only
// the latest state of each rider).
const POLL_MS = 200;
const MIN_POLL_MS = 50;
// Renewals happen when this share of a lifetime has passed.
const RENEW_AT = 0.75;

export function backoffMs(attempt) {
  const base = BACKOFF_MS[Math.min(attempt, BACKOFF_MS.length - 1)];
  return Math.round(base * (0.85 + 0.3 * Math.random()));
}

// The address of `list` (entries with lbRealm, lbCourse, ip, port) for the
// course: its own, else the realm's general one (course 0), else the first.
export function chooseRelay(list, courseId) {
  if (!Array.isArray(list) || list.length === 0) return null;
  const usable = list.filter((a) => typeof a.ip === 'string' && a.ip !== '');
  if (usable.length === 0) return null;
  const inRealm = usable.filter((a) => (a.lbRealm ?? REALM) === REALM || a.lbRealm === 0);
  const pool = inRealm.length > 0 ? inRealm : usable;
  if (courseId !== null) {
    const own = pool.find((a) => a.lbCourse === courseId);
    if (own) return own;
  }
  return pool.find((a) => !a.lbCourse) ?? pool[0];
}

class Lost extends Error {
  constructor(reason) {
    super(reason);
    this.name = 'Lost';
    this.reason = reason;
  }
}

// One connection to Zwift for one engine run. `handlers`:
//   progress(text)        a line for the user while connecting
//   connected(info)       the relay is up; info { first, connectCount }
//   message(msg, source)  a decoded ServerToClient ("udp" or "tcp")
//   badPacket(result)     a packet that did not open or decode
//   lost(reason)          the connection was lost; reconnecting follows
//   refused(error)        the account was refused (AccessRefused)
//   gaveUp(error)         no connection within the retry limit
// `retryLimitMs()` says how long an outage may last at that moment.
export class ZwiftLink {
  constructor({ settings, credentials, target, handlers, retryLimitMs }) {
    this.settings = settings;
    this.target = target;
    this.handlers = handlers;
    this.retryLimitMs = retryLimitMs;
    this.abort = new AbortController();
    this.api = new ZwiftApi({
      endpoint: { address: settings.address, httpsPort: settings.httpsPort },
      credentials,
      signal: this.abort.signal,
    });
    this.closed = false;
    this.timers = new Set();
    this.connectCount = 0;
    this.everConnected = false;
    this.playerId = null;
    this.session = null; // { key, relaySessionId, playerId, nodes, expiresMs }
    this.tcp = null;
    this.udp = null;
    this.udpRelays = [];
    this.udpAddress = null;
    this.tcpAddress = null;
    this.courseId = null;
    this.pollMs = POLL_MS;
    this.lastUdpAnswerMs = 0;
    this.channelsOpenedMs = 0;
    this.targetSeenMs = 0;
    this.pollTimer = null;
    this.udpStartedMs = 0;
    this.lostWaiter = null;
    this.state = 'connecting';
  }

  now() {
    return performance.now();
  }

  worldTime() {
    return Date.now() - WORLD_EPOCH;
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.closed) fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  sleep(ms) {
    return new Promise((resolve) => this.later(ms, resolve));
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.abort.abort();
    this.tcp?.destroy();
    this.udp?.destroy();
    this.api.close();
    this.lostWaiter?.(new Lost('closed'));
  }

  // ---- the connection's life ---------------------------------------------

  async run() {
    let attempt = 0;
    let outageStart = this.now();
    while (!this.closed) {
      let stage = 'signin';
      try {
        if (this.api.token === null) {
          await this.api.signIn();
          this.scheduleTokenRefresh();
        }
        stage = 'relay';
        if (this.playerId === null) this.playerId = (await this.api.profileMe()).id;
        if (this.session === null) await this.relayLogin();
        await this.openChannels();
        attempt = 0;
        const first = !this.everConnected;
        this.everConnected = true;
        this.state = 'connected';
        this.handlers.connected({ first, connectCount: this.connectCount });
        const reason = await new Promise((resolve) => {
          this.lostWaiter = (e) => resolve(e.reason);
        });
        this.lostWaiter = null;
        this.dropChannels();
        if (this.closed) return;
        this.state = 'reconnecting';
        // The outage began with the last answer that brought data.
        outageStart = Math.min(this.now(), Math.max(this.lastUdpAnswerMs, this.channelsOpenedMs));
        // Every new connection logs in to the relay afresh, with a new key:
        // whatever ended the last one may have ended its session too.
        this.session = null;
        this.handlers.lost(reason);
        if (this.now() - outageStart > this.retryLimitMs()) {
          this.handlers.gaveUp(new ServiceUnavailable('inga svar från Zwift'));
          return;
        }
        // A move to another course's relay needs no wait.
        if (reason !== 'course_change') await this.sleep(backoffMs(0));
      } catch (e) {
        this.dropChannels();
        if (this.closed) return;
        if (e instanceof AccessRefused) {
          if (stage === 'signin') {
            this.handlers.refused(e);
            return;
          }
          // The API no longer takes our token: sign in afresh.
          this.api.token = null;
        } else if (!(e instanceof ServiceUnavailable || e instanceof Lost)) {
          throw e;
        }
        this.session = null;
        const wait = Math.max(backoffMs(attempt), e.retryAfterMs ?? 0);
        attempt++;
        if (this.now() - outageStart + wait > this.retryLimitMs()) {
          this.handlers.gaveUp(e);
          return;
        }
        this.handlers.progress(`Ansluter till Zwift … ${e.message}; nytt försök om ${Math.ceil(wait / 1000)} s.`);
        await this.sleep(wait);
      }
    }
  }

  scheduleTokenRefresh() {
    const token = this.api.token;
    this.later(Math.max(500, token.expiresInMs * RENEW_AT), async () => {
      try {
        await this.api.refresh();
        this.scheduleTokenRefresh();
      } catch (e) {
        if (this.closed) return;
        if (e instanceof AccessRefused) {
          // Neither token nor password works any more.
          this.handlers.refused(e);
          return;
        }
        // Try again soon; an API call that meets an expired token signs in
        // again on its own.
        this.api.token = { ...token, expiresInMs: 4000 };
        this.scheduleTokenRefresh();
      }
    });
  }

  async relayLogin() {
    const key = crypto.randomBytes(16);
    const answer = await this.api.relayLogin(key);
    this.session = {
      key,
      relaySessionId: answer.relaySessionId,
      playerId: this.playerId,
      nodes: answer.info?.nodes?.nodes ?? [],
    };
    this.scheduleRelayRenewal(this.session, answer.expiration);
  }

  scheduleRelayRenewal(session, expirationMinutes) {
    if (!(expirationMinutes > 0)) return;
    this.later(Math.max(1000, expirationMinutes * 60000 * RENEW_AT), async () => {
      if (this.session !== session) return;
      try {
        const answer = await this.api.relayRefresh(session.relaySessionId);
        if (this.session !== session) return;
        if (typeof answer.relaySessionId === 'number' && answer.relaySessionId !== session.relaySessionId) {
          // A new session id: the channels must name it from their first packet.
          session.relaySessionId = answer.relaySessionId;
          this.scheduleRelayRenewal(session, answer.expiration ?? expirationMinutes);
          this.loseConnection('relay_renewed');
          return;
        }
        this.scheduleRelayRenewal(session, answer.expiration ?? expirationMinutes);
      } catch (e) {
        if (this.closed || this.session !== session) return;
        this.loseConnection('relay_session');
      }
    });
  }

  loseConnection(reason) {
    this.lostWaiter?.(new Lost(reason));
  }

  // Connects the TCP channel, waits for the UDP relays it hands out and
  // starts watching over UDP.
  async openChannels() {
    const node = chooseRelay(this.session.nodes, this.courseId);
    if (node === null) throw new ServiceUnavailable('reläinloggningen gav ingen reläadress');
    this.tcpAddress = node.ip;
    this.connectCount++;
    const session = this.session;
    await new Promise((resolve, reject) => {
      let settled = false;
      const timer = this.later(UDP_CONFIG_WAIT_MS, () => {
        settled = true;
        reject(new ServiceUnavailable('reläet skickade ingen UDP-konfiguration'));
      });
      this.tcp = new RelayTcp({
        host: node.ip,
        port: this.settings.tcpPort,
        session,
        worldTime: () => this.worldTime(),
        onPacket: (result) => {
          if (result.ok) this.takeConfig(result.message);
          this.deliver(result);
          if (!settled && this.udpRelays.length > 0) {
            settled = true;
            clearTimeout(timer);
            this.timers.delete(timer);
            resolve();
          }
        },
        onClose: (error) => {
          if (!settled) {
            settled = true;
            clearTimeout(timer);
            this.timers.delete(timer);
            reject(new ServiceUnavailable(`TCP-anslutningen till reläet stängdes${error?.code ? ` (${error.code})` : ''}`));
          } else {
            this.loseConnection('tcp_closed');
          }
        },
      });
    });
    this.channelsOpenedMs = this.now();
    this.startUdp();
    this.pollSoon();
  }

  takeConfig(msg) {
    const list = msg.udpConfig?.relayAddresses;
    if (Array.isArray(list) && list.length > 0) this.udpRelays = list;
    const vod = msg.udpConfigVod?.relayAddressesVod;
    if (this.udpRelays.length === 0 && Array.isArray(vod)) {
      const flat = [];
      for (const group of vod) {
        for (const a of group.relayAddresses ?? []) {
          flat.push({ lbRealm: group.lbRealm, lbCourse: group.lbCourse, ip: a.ip, port: a.port });
        }
      }
      if (flat.length > 0) this.udpRelays = flat;
    }
    const nodes = msg.tcpConfig?.nodes;
    if (Array.isArray(nodes) && nodes.length > 0 && this.session) this.session.nodes = nodes;
  }

  // Starts a fresh UDP channel to `address` (default: the relay of the
  // target's course).
  startUdp(address = chooseRelay(this.udpRelays, this.courseId)?.ip ?? this.tcpAddress) {
    this.udp?.destroy();
    this.udpAddress = address;
    this.udpStartedMs = this.now();
    this.udp = new RelayUdp({
      host: this.udpAddress,
      port: this.settings.udpPort,
      session: this.session,
      worldTime: () => this.worldTime(),
      onPacket: (result) => {
        if (result.ok) {
          this.lastUdpAnswerMs = this.now();
          if (result.message.states.some((st) => st.athleteId === this.target)) this.targetSeenMs = this.lastUdpAnswerMs;
        }
        this.deliver(result);
      },
      onError: () => {},
    });
  }

  dropChannels() {
    if (this.pollTimer) clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.tcp?.destroy();
    this.udp?.destroy();
    this.tcp = null;
    this.udp = null;
  }

  pollSoon() {
    this.pollTimer = this.later(0, () => this.pollTick());
  }

  pollTick() {
    if (this.udp === null) return;
    const now = this.now();
    if (now - Math.max(this.lastUdpAnswerMs, this.channelsOpenedMs) > UDP_LOST_MS) {
      this.loseConnection('udp_silent');
      return;
    }
    if (now - Math.max(this.lastUdpAnswerMs, this.udpStartedMs) > UDP_RESTART_MS) this.startUdp();
    else if (this.lastUdpAnswerMs > this.udpStartedMs && now - Math.max(this.targetSeenMs, this.udpStartedMs) > RELAY_SEARCH_MS) {
      // This relay answers but without the target: it may be on another
      // course's relay. Try the next one.
      const others = [...new Set(this.udpRelays.map((a) => a.ip).filter((ip) => typeof ip === 'string' && ip !== ''))];
      if (others.length > 1) this.startUdp(others[(others.indexOf(this.udpAddress) + 1) % others.length]);
    }
    this.udp.poll(this.target);
    this.pollTimer = this.later(this.pollMs, () => this.pollTick());
  }

  deliver(result) {
    if (this.closed) return;
    if (result.ok) this.handlers.message(result.message, result.source);
    else this.handlers.badPacket(result);
  }

  // The target's state interval as observed (ms between its world times):
  // watcher packets go out twice as often.
  followInterval(stepMs) {
    if (!(stepMs > 0)) return;
    this.pollMs = Math.max(MIN_POLL_MS, Math.min(POLL_MS, Math.round(stepMs / 2)));
  }

  // The target is on `courseId`: move to that course's relay when it has one.
  followCourse(courseId) {
    if (courseId === this.courseId || !Number.isInteger(courseId)) return;
    this.courseId = courseId;
    if (this.state !== 'connected') return;
    const tcp = chooseRelay(this.session?.nodes, courseId);
    if (tcp !== null && tcp.ip !== this.tcpAddress) {
      this.loseConnection('course_change');
      return;
    }
    const udp = chooseRelay(this.udpRelays, courseId);
    if (udp !== null && udp.ip !== this.udpAddress) this.startUdp();
  }
}

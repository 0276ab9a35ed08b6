// One engine run against Zwift: connect, watch the start pen or record at
// once, write every state received into the capture, report on standard
// output, obey REC and STOP, and end with the exit code that tells the
// window how it went.
//
// Pen watch (--auto-pen): recording starts at the first state of the target
// received during the watch that carries an event subgroup (field 29 not 0):
// the target has joined an event, which it does by entering the start pen.
// A watch that sees no such state within --seconds ends without a file.

import { abortCapture, captureWriteFailed, EXIT, finishCapture } from './capture_end.mjs';
import { CaptureFile } from './capture_file.mjs';
import { megabytes, seconds } from './format.mjs';
import { diagnosticLine, profilesLine, startLine, statesLine, statusLine, worldUpdatesLine } from './records.mjs';
import { Clock } from './session.mjs';
import { DECODING_REVISION } from './state_layout.mjs';
import { ZwiftLink } from './zwift.mjs';

const TICK_MS = 1000;
const REPORT_MS = 10000;
// A target unseen for longer than this is worth a warning.
const SILENCE_WARN_MS = 10000;
// No answer at all for this long means the feed itself has stalled.
const FEED_STALL_MS = 5000;
// Profile look-ups: at most this many riders per request, one request at a
// time and at most one every PROFILE_EVERY_MS.
const PROFILES_PER_REQUEST = 50;
const PROFILE_EVERY_MS = 2000;
// Diagnostics of bad packets: at most this many per report period; the
// rest are counted in the next one.
const BAD_PACKET_DIAGNOSTICS = 10;
const SIZE_LIMIT_BYTES = 4 * 1024 ** 3;
const SIZE_MARGIN_BYTES = 256 * 1024;

// A profile as the capture keeps it, or null for a rider without a name.
export function profileRecord(p) {
  const first = typeof p.firstName === 'string' ? p.firstName.trim() : '';
  const last = typeof p.lastName === 'string' ? p.lastName.trim() : '';
  const name = `${first} ${last}`.trim();
  if (typeof p.id !== 'number' || !Number.isSafeInteger(p.id) || name === '') return null;
  const out = { athleteId: p.id, name };
  if (p.firstName !== undefined) out.firstName = p.firstName;
  if (p.lastName !== undefined) out.lastName = p.lastName;
  if (p.weightInGrams > 0) out.weight_kg = p.weightInGrams / 1000;
  for (const [k, v] of Object.entries(p)) {
    if (!['id', 'firstName', 'lastName'].includes(k)) out[k] = v;
  }
  return out;
}

export class LiveSession {
  // `args`: the parsed command line; `zwift`: where Zwift is reached
  // (readZwiftSettings); `credentials`: { username, password }; `say`
  // writes one output line; `exit` is called once with the exit code.
  constructor({ args, zwift, credentials, say, exit, maxBytes = SIZE_LIMIT_BYTES }) {
    this.args = args;
    this.target = args.target;
    this.zwift = zwift;
    this.say = say;
    this.exitWith = exit;
    this.maxBytes = maxBytes;
    this.clock = new Clock(1);
    this.phase = 'connecting';
    this.done = false;
    this.pendingRec = false;
    this.capture = null;
    this.timers = new Set();
    this.statesCount = 0;
    this.ridersSeen = new Set();
    this.profileCache = new Map(); // id → record, or null when none
    this.profileQueue = new Set();
    this.profilesWritten = new Set();
    this.profileBusy = false;
    this.nextProfileMs = 0;
    this.lastTargetMs = null;
    this.lastTargetWorldTime = null;
    this.lastAnswerMs = null;
    this.lastTargetState = null;
    this.badPackets = { udp: 0, tcp: 0 };
    this.badReported = 0;
    this.badSuppressed = 0;
    this.unknownPayloads = new Set();
    this.multipleLoginsWarned = false;
    this.linkState = 'connecting';
    this.link = new ZwiftLink({
      settings: zwift,
      credentials,
      target: this.target,
      retryLimitMs: () => (this.phase === 'recording' ? zwift.recordingRetryMs : zwift.connectRetryMs),
      handlers: {
        progress: (text) => this.say(text),
        connected: (info) => this.guard(() => this.connected(info)),
        message: (msg, source) => this.guard(() => this.onMessage(msg, source)),
        badPacket: (result) => this.guard(() => this.onBadPacket(result)),
        lost: (reason) => this.guard(() => this.onLost(reason)),
        refused: (e) => this.guard(() => this.onRefused(e)),
        gaveUp: (e) => this.guard(() => this.onGaveUp(e)),
      },
    });
  }

  now() {
    return this.clock.elapsedMs();
  }

  stamp() {
    return this.clock.stamp(this.now());
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.done) this.guard(fn);
    }, ms);
    this.timers.add(t);
    return t;
  }

  every(ms, fn) {
    const t = setInterval(() => {
      if (!this.done) this.guard(fn);
    }, ms);
    this.timers.add(t);
    return t;
  }

  // Runs `work`; a failure to write the capture aborts the run, any other
  // error is a fault of the engine and is left uncaught.
  guard(work) {
    if (this.done) return;
    try {
      work();
      this.capture?.flush();
    } catch (e) {
      if (e && typeof e.syscall === 'string') this.writeFailed(e);
      else throw e;
    }
  }

  start() {
    this.say('Ansluter till Zwift med spökkontot …');
    this.every(TICK_MS, () => this.tick());
    this.link.run().catch((e) => {
      // An error of our own making: let it surface as the engine's fault.
      setImmediate(() => {
        throw e;
      });
    });
  }

  // ---- commands -------------------------------------------------------------

  command(line) {
    if (this.done) return;
    const cmd = line.trim();
    if (cmd === 'REC') this.guard(() => this.onRec());
    else if (cmd === 'STOP') this.guard(() => this.onStop());
  }

  onRec() {
    if (this.phase === 'watching') this.beginRecording('manual');
    else if (this.phase === 'connecting') this.pendingRec = true;
  }

  onStop() {
    if (this.phase === 'recording') {
      this.finish('user_stop', `Avslutat: inspelningen stoppades efter ${seconds(this.now() - this.recStartMs)} s.`);
    } else {
      this.end(EXIT.OK, 'Avslutat: stoppad innan inspelningen började. Ingen inspelning skapades.');
    }
  }

  controlClosed() {
    this.guard(() => {
      if (this.phase === 'recording') this.abort('control_closed', 'AVBRUTET – styrningen stängdes. Inspelningen avslutades.');
      else this.end(EXIT.ABORTED, 'AVBRUTET – styrningen stängdes. Ingen inspelning skapades.');
    });
  }

  interrupted(code) {
    this.guard(() => {
      if (this.phase === 'recording') {
        this.abort('interrupted', 'AVBRUTET – insamlaren avbröts. Inspelningen avslutades.', code);
      } else {
        this.end(code, 'AVBRUTET – insamlaren avbröts. Ingen inspelning skapades.');
      }
    });
  }

  // ---- the connection -------------------------------------------------------

  connected({ first, connectCount }) {
    this.linkState = 'connected';
    if (!first) {
      this.say(`Ansluten till Zwift igen (anslutning ${connectCount}).`);
      this.status(this.level(), 'reconnected');
      return;
    }
    this.watchStartMs = this.now();
    this.lastReportMs = this.watchStartMs;
    this.phase = 'watching';
    this.later(this.args.seconds * 1000, () => {
      if (this.phase === 'watching') {
        this.end(EXIT.OK, `Avslutat: ${this.target} gick inte in i fållan inom ${this.args.seconds} s. Ingen inspelning skapades.`);
      }
    });
    if (this.args.autoPen && !this.pendingRec) {
      this.say(`STARTAR bevakning av ${this.target} (Zwift).`);
      this.say(
        `ARMED: bevakar startfållan för ${this.target}. Inspelningen startar när ${this.target} går in i fållan ` +
          '(när tillståndet visar en eventgrupp).',
      );
      if (this.lastTargetState?.eventSubgroupId) this.beginRecording('pen_entry');
    } else {
      this.say(`STARTAR inspelning av ${this.target} (Zwift).`);
      this.beginRecording('manual');
    }
  }

  onLost(reason) {
    this.linkState = 'reconnecting';
    const why = {
      tcp_closed: 'TCP-anslutningen till reläet bröts',
      udp_silent: 'reläet slutade svara över UDP',
      relay_session: 'relässessionen gick inte att förnya',
      relay_renewed: 'relässessionen förnyades',
      course_change: `${this.target} bytte bana`,
    }[reason] ?? reason;
    if (reason === 'course_change') this.say(`Ansluter till Zwift … ${why}, byter relä.`);
    else this.say(`VARNING – ${why}. Ansluter igen …`);
    this.status(reason === 'course_change' ? this.level() : 'warning', 'reconnecting', { reason });
  }

  onRefused(e) {
    if (this.phase === 'recording') {
      this.abort(
        'connection_lost',
        `AVBRUTET – Zwift tog inte längre emot spökkontots inloggning (${e.message}). Inspelningen avslutades.`,
      );
    } else {
      this.end(
        EXIT.CREDENTIALS,
        `AVBRYT – spökkontot kunde inte logga in (${e.message}). Kontrollera användarnamn och lösenord i inställningarna.`,
      );
    }
  }

  onGaveUp(e) {
    if (this.phase === 'recording') {
      this.abort('connection_lost', `AVBRUTET – anslutningen till Zwift bröts (${e.message}). Inspelningen avslutades.`);
    } else {
      const limit = Math.round(this.zwift.connectRetryMs / 1000);
      this.end(EXIT.ABORTED, `AVBRUTET – Zwift gick inte att nå på ${limit} s (${e.message}). Ingen inspelning skapades.`);
    }
  }

  // ---- what arrives -------------------------------------------------------

  onMessage(msg, source) {
    const t = this.now();
    if (source === 'udp') this.lastAnswerMs = t;
    if (msg.hasSimultLogin || msg.expunged) this.multipleLogins(msg);
    if (this.done) return;
    if (msg.badStates > 0) this.badPacketRecord(source, { reason: 'state', badStates: msg.badStates });
    const states = msg.states;
    let targetState = null;
    for (const s of states) {
      const id = s.athleteId;
      if (!this.ridersSeen.has(id)) {
        this.ridersSeen.add(id);
        if (!this.profileCache.has(id)) this.profileQueue.add(id);
      }
      if (id === this.target) targetState = s;
    }
    if (targetState !== null) this.targetSeen(targetState, t);
    if (this.phase === 'watching' && this.args.autoPen && targetState?.eventSubgroupId) {
      this.beginRecording('pen_entry');
    }
    if (this.phase !== 'recording') return;
    if (states.length > 0) {
      this.capture.add(statesLine(this.clock.stamp(t), source, JSON.stringify(states), msg.unknownFields));
      this.statesCount += states.length;
    }
    if (Array.isArray(msg.updates) && msg.updates.length > 0) this.worldUpdates(msg.updates, source, t);
    this.checkSize();
  }

  targetSeen(s, t) {
    if (typeof s.worldTime === 'number' && this.lastTargetWorldTime !== null) {
      const step = s.worldTime - this.lastTargetWorldTime;
      if (step > 0 && step < 10000) {
        this.minStep = Math.min(this.minStep ?? Infinity, step);
        this.link.followInterval(this.minStep);
      }
    }
    if (typeof s.worldTime === 'number') this.lastTargetWorldTime = s.worldTime;
    this.lastTargetMs = t;
    this.lastTargetState = s;
    if (typeof s.courseId === 'number') this.link.followCourse(s.courseId);
  }

  worldUpdates(updates, source, t) {
    const list = updates.map((u) => {
      const out = { ...u };
      if (Buffer.isBuffer(u.payload)) out.payload = u.payload.toString('hex');
      return out;
    });
    this.capture.add(worldUpdatesLine(this.clock.stamp(t), source, list));
    for (const u of updates) {
      const type = u.waType ?? null;
      if (this.unknownPayloads.has(type)) continue;
      this.unknownPayloads.add(type);
      this.capture.add(diagnosticLine(this.clock.stamp(t), { category: 'unknown_payload', payloadType: type, source }));
    }
  }

  multipleLogins(msg) {
    // The flag may come with every message: one record when it first shows
    // in the recording (and for an ended session), then one a minute.
    const t = this.now();
    const due = msg.expunged || this.lastMultipleLoginsMs === undefined || t - this.lastMultipleLoginsMs >= 60000;
    if (this.phase === 'recording' && due) {
      this.lastMultipleLoginsMs = t;
      this.capture.add(
        diagnosticLine(this.stamp(), {
          category: 'multiple_logins',
          hasSimultLogin: msg.hasSimultLogin === true,
          expunged: msg.expunged === true,
        }),
      );
    }
    if (!this.multipleLoginsWarned) {
      this.multipleLoginsWarned = true;
      this.say(
        'VARNING – spökkontot är inloggat på annat håll samtidigt (Zwift eller Companion). ' +
          'Logga ut spökkontot där, eller använd ett spökkonto som bara inspelaren använder.',
      );
    }
    if (msg.expunged) {
      // The server ended the session: reconnecting would only push the
      // other login out, or be pushed out again.
      if (this.phase === 'recording') {
        this.abort('connection_lost', 'AVBRUTET – Zwift avslutade spökkontots session (inloggat på annat håll). Inspelningen avslutades.');
      } else {
        this.end(EXIT.ABORTED, 'AVBRUTET – Zwift avslutade spökkontots session (inloggat på annat håll). Ingen inspelning skapades.');
      }
    }
  }

  onBadPacket(result) {
    this.badPackets[result.source]++;
    this.badPacketRecord(result.source, { reason: result.reason, detail: result.detail, bytes: result.bytes });
  }

  badPacketRecord(source, fields) {
    if (this.phase !== 'recording') return;
    if (this.badReported >= BAD_PACKET_DIAGNOSTICS) {
      this.badSuppressed++;
      return;
    }
    this.badReported++;
    const extra = this.badSuppressed > 0 ? { suppressedBefore: this.badSuppressed } : {};
    this.badSuppressed = 0;
    this.capture.add(diagnosticLine(this.stamp(), { category: `${source}_decode`, ...fields, ...extra }));
  }

  // ---- the clock ------------------------------------------------------------

  tick() {
    const t = this.now();
    this.lookUpProfiles(t);
    if (this.phase === 'watching') {
      if (this.pendingRec) {
        this.beginRecording('manual');
        return;
      }
      if (t - this.watchStartMs >= this.args.seconds * 1000) {
        this.end(EXIT.OK, `Avslutat: ${this.target} gick inte in i fållan inom ${this.args.seconds} s. Ingen inspelning skapades.`);
        return;
      }
      if (t - this.lastReportMs >= REPORT_MS) {
        this.lastReportMs = t;
        const silence = this.silenceMs(t);
        if (silence > SILENCE_WARN_MS) this.say(`VARNING – ${this.silenceText(t, silence)} Väntar på fållan.`);
        else this.say(`ALL GOOD – ansluten, ${this.target} syns. Väntar på fållan.`);
      }
      return;
    }
    if (this.phase !== 'recording') return;
    if (t - this.recStartMs >= this.args.seconds * 1000) {
      this.finish('duration_complete', `Avslutat: inspelningstiden ${this.args.seconds} s är nådd.`);
      return;
    }
    this.healthCheck(t);
  }

  silenceMs(t) {
    return t - (this.lastTargetMs ?? this.recStartMs ?? this.watchStartMs);
  }

  // Why the target is not seen, as far as it can be told.
  silenceText(t, silence) {
    const since = `på ${seconds(silence)} s`;
    if (this.linkState !== 'connected') return `inga uppdateringar från ${this.target} ${since}: anslutningen till Zwift är bruten, ansluter igen.`;
    if (this.lastAnswerMs === null || t - this.lastAnswerMs > FEED_STALL_MS) {
      return `inga uppdateringar från ${this.target} ${since}: flödet från Zwift har stannat. Kontrollera nätverket.`;
    }
    const last = this.lastTargetState;
    if (last !== null && ((last.speed ?? 0) === 0 || last.roadTime === 0)) {
      return `inga uppdateringar från ${this.target} ${since}: ${this.target} cyklar inte just nu.`;
    }
    return `inga uppdateringar från ${this.target} ${since}: Zwift skickar andra ryttare men inte ${this.target}, som cyklar inte eller har lämnat banan.`;
  }

  level() {
    if (this.linkState !== 'connected') return 'warning';
    return this.silenceMs(this.now()) > SILENCE_WARN_MS ? 'warning' : 'ok';
  }

  healthCheck(t) {
    const silence = this.silenceMs(t);
    if (silence > SILENCE_WARN_MS && !this.silenceWarned) {
      this.silenceWarned = true;
      this.lastReportMs = t;
      this.status('warning');
      this.capture.add(diagnosticLine(this.clock.stamp(t), { category: 'feed_stall', silenceMs: Math.round(silence) }));
      this.say(`VARNING – ${this.silenceText(t, silence)}`);
      return;
    }
    // Seen again after a warning: say so at once.
    const recovered = this.silenceWarned && silence <= SILENCE_WARN_MS;
    if (recovered) this.silenceWarned = false;
    if (!recovered && t - this.lastReportMs < REPORT_MS) return;
    this.lastReportMs = t;
    this.badReported = 0;
    if (this.silenceWarned) {
      this.status('warning');
      this.say(`VARNING – fortfarande ${this.silenceText(t, silence)}`);
    } else {
      this.status(this.level(), recovered ? 'target_seen_again' : undefined);
      this.say(
        `ALL GOOD – ${this.target} syns${recovered ? ' igen' : ''}, ${this.ridersSeen.size} ryttare, ${this.statesCount} tillstånd, ` +
          `${megabytes(this.capture.size)} MB på ${seconds(t - this.recStartMs)} s.`,
      );
    }
  }

  status(level, phase = undefined, extra = {}) {
    if (this.phase !== 'recording') return;
    const t = this.now();
    const health = {
      level,
      targetSilenceMs: Math.round(this.silenceMs(t)),
      riders: this.ridersSeen.size,
      states: this.statesCount,
      captureBytes: this.capture.size,
      badPackets: { ...this.badPackets },
      ...extra,
    };
    if (phase !== undefined) health.phase = phase;
    const link = this.link;
    this.capture.add(
      statusLine(this.clock.stamp(t), {
        connectCount: link.connectCount,
        state: this.linkState,
        realm: 1,
        courseId: link.courseId,
        relay: link.udpAddress,
      }, health),
    );
  }

  checkSize() {
    const c = this.capture;
    if (c.size + SIZE_MARGIN_BYTES >= this.maxBytes) {
      this.abort('size_limit', `AVBRUTET – inspelningsfilen nådde storleksgränsen (${megabytes(c.size)} MB). Inspelningen avslutades.`);
    } else if (!this.sizeWarned && c.size >= (this.maxBytes - SIZE_MARGIN_BYTES) * 0.9) {
      this.sizeWarned = true;
      this.say(`VARNING – inspelningsfilen närmar sig storleksgränsen (${megabytes(c.size)} MB).`);
    }
  }

  // ---- profiles -------------------------------------------------------------

  lookUpProfiles(t) {
    if (this.profileBusy || this.profileQueue.size === 0 || t < this.nextProfileMs || this.linkState !== 'connected') return;
    const ids = [...this.profileQueue].slice(0, PROFILES_PER_REQUEST);
    this.profileBusy = true;
    this.nextProfileMs = t + PROFILE_EVERY_MS;
    this.link.api.profiles(ids).then(
      (profiles) => this.guard(() => {
        this.profileBusy = false;
        for (const id of ids) this.profileQueue.delete(id);
        for (const p of profiles) {
          if (typeof p.id === 'number') this.profileCache.set(p.id, profileRecord(p));
        }
        for (const id of ids) if (!this.profileCache.has(id)) this.profileCache.set(id, null);
        this.writeProfiles();
      }),
      (e) => {
        this.profileBusy = false;
        // Back off and ask again later; 429 and 5xx say how long.
        this.nextProfileMs = this.now() + Math.max(PROFILE_EVERY_MS * 5, e.retryAfterMs ?? 0);
      },
    );
  }

  writeProfiles() {
    if (this.phase !== 'recording') return;
    const fresh = [];
    for (const [id, record] of this.profileCache) {
      if (record === null || this.profilesWritten.has(id)) continue;
      this.profilesWritten.add(id);
      fresh.push(record);
    }
    for (let i = 0; i < fresh.length; i += PROFILES_PER_REQUEST) {
      this.capture.add(profilesLine(this.stamp(), fresh.slice(i, i + PROFILES_PER_REQUEST)));
    }
  }

  // ---- recording ------------------------------------------------------------

  beginRecording(trigger) {
    this.pendingRec = false;
    try {
      this.capture = new CaptureFile(this.args.out);
    } catch (e) {
      this.end(EXIT.ABORTED, `AVBRUTET – inspelningsfilen kunde inte skapas (${e.code ?? e.message}). Inget skrevs över.`);
      return;
    }
    this.phase = 'recording';
    const t = this.now();
    this.recStartMs = t;
    this.lastReportMs = t;
    this.silenceWarned = false;
    const c = this.capture;
    c.add(
      startLine(this.clock.stamp(t), {
        target: this.target,
        localPatch: { id: 'vantor-engine', mode: 'zwift', trigger },
        upstreamCommit: DECODING_REVISION,
      }),
    );
    this.status('ok', 'recording_started', { trigger });
    c.flush();
    this.later(this.args.seconds * 1000, () => {
      if (this.phase === 'recording') this.finish('duration_complete', `Avslutat: inspelningstiden ${this.args.seconds} s är nådd.`);
    });
    if (trigger === 'pen_entry') this.say(`REC_STARTED: pen_entry – ${this.target} gick in i startfållan. Inspelningen har startat.`);
    else this.say(`REC_STARTED: manual – inspelningen har startat (${this.args.out}).`);
    this.writeProfiles();
  }

  // ---- endings --------------------------------------------------------------

  // A clean end now: the end record, then the closing line; exit code 0.
  finish(reason, text) {
    finishCapture(this, this.stamp(), reason, text);
  }

  // An unclean end with an end record that says why.
  abort(reason, text, code = EXIT.ABORTED) {
    abortCapture(this, this.stamp(), reason, text, code);
  }

  writeFailed(e) {
    captureWriteFailed(this, e);
  }

  end(code, text) {
    if (this.done) return;
    this.done = true;
    this.phase = 'done';
    for (const t of this.timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    this.timers.clear();
    this.link.close();
    this.say(text);
    this.exitWith(code);
  }
}

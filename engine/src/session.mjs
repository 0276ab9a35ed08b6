// One engine run: connect, watch the start pen or record at once, write the
// capture, report on standard output, obey REC and STOP, and end with the
// exit code that tells the window how it went.
//
// Time is simulated time in milliseconds since the run began. It follows
// the real clock times the time scale, or runs as fast as the machine
// allows; the capture's `receivedAt` and `monotonicNs` are simulated times,
// so a race run ten times faster still reads as a race of normal length.

import path from 'node:path';
import { abortCapture, captureWriteFailed, EXIT, finishCapture } from './capture_end.mjs';
import { CaptureFile } from './capture_file.mjs';
import { megabytes, seconds } from './format.mjs';
import {
  diagnosticLine,
  profilesLine,
  restampedLine,
  startLine,
  statesLine,
  statusLine,
  UPSTREAM_COMMIT,
} from './records.mjs';
import { LoginRefused, login, SimulatedRace, TICK_MS } from './simulation.mjs';

export { EXIT };

const CONNECT_MS = 1500;
const HEALTH_CHECK_MS = 1000;
const HEALTH_REPORT_MS = 10000;
// A target silent for longer than this is a problem worth a warning.
const SILENCE_WARN_MS = 10000;
const PROFILES_AFTER_MS = 1000;
const PROFILES_PER_RECORD = 50;
const UNKNOWN_PAYLOAD_EVERY_MS = 45000;
// Room kept below the size limit for one more step and the end record.
const SIZE_MARGIN_BYTES = 256 * 1024;
// Longest stretch of work between two looks at standard input when running
// as fast as possible.
const FAST_SLICE_MS = 20;
const MIN_WAKE_MS = 5;

// Simulated time and its stamps.
export class Clock {
  constructor(timeScale) {
    this.timeScale = timeScale;
    this.wall0 = Date.now();
    this.mono0 = process.hrtime.bigint();
    this.cachedMs = NaN;
    this.cached = null;
  }

  // Simulated time that has passed by the real clock.
  elapsedMs() {
    return (Number(process.hrtime.bigint() - this.mono0) / 1e6) * this.timeScale;
  }

  // { receivedAt, monotonicNs } of simulated time `simMs`.
  stamp(simMs) {
    if (simMs !== this.cachedMs) {
      this.cachedMs = simMs;
      this.cached = {
        receivedAt: new Date(this.wall0 + Math.floor(simMs)).toISOString(),
        monotonicNs: (this.mono0 + BigInt(Math.round(simMs * 1e6))).toString(),
      };
    }
    return this.cached;
  }
}

export class Session {
  // `args`: the parsed command line; `settings`: the simulation settings;
  // `credentials`: { username, password }; `say`: writes one output line;
  // `source`: a ReplaySource, or null to simulate a race; `exit`: called
  // once with the exit code when the run is over.
  constructor({ args, settings, credentials, say, source, exit }) {
    this.args = args;
    this.settings = settings;
    this.credentials = credentials;
    this.say = say;
    this.source = source;
    this.exitWith = exit;
    this.clock = new Clock(settings.timeScale);
    this.fast = !Number.isFinite(settings.timeScale);
    this.phase = 'connecting';
    this.done = false;
    this.timer = null;
    this.nextTickMs = 0;
    this.lastTickMs = 0;
    this.pendingRec = false;
    this.capture = null;
    this.race = null;
    if (!source) {
      this.race = new SimulatedRace({
        target: args.target,
        fieldSize: settings.riders,
        seed: settings.seed,
        worldStartMs: this.clock.wall0,
        penDelayMs: settings.penDelayMs,
      });
    }
  }

  start() {
    this.say('Ansluter till Zwift med spökkontot …');
    if (this.fast) this.runFast();
    else this.schedule();
  }

  // ---- driving the clock --------------------------------------------------

  schedule() {
    const dueMs = (this.nextTickMs - this.clock.elapsedMs()) / this.clock.timeScale;
    this.timer = setTimeout(() => this.wake(), Math.max(dueMs, MIN_WAKE_MS));
  }

  // Catches the simulation up with the clock, in slices short enough that
  // standard input is read in between even at a very high time scale.
  wake() {
    this.timer = null;
    let behind = false;
    this.guard(() => {
      const target = this.clock.elapsedMs();
      const until = performance.now() + FAST_SLICE_MS;
      while (!this.done && this.nextTickMs <= target) {
        this.tickNext();
        if (performance.now() >= until) break;
      }
      behind = this.nextTickMs <= target;
      this.capture?.flush();
    });
    if (this.done) return;
    if (behind) this.timer = setTimeout(() => this.wake(), 0);
    else this.schedule();
  }

  async runFast() {
    while (!this.done) {
      const until = performance.now() + FAST_SLICE_MS;
      this.guard(() => {
        while (!this.done && performance.now() < until) {
          for (let k = 0; k < 16 && !this.done; k++) this.tickNext();
        }
        this.capture?.flush();
      });
      await new Promise((resolve) => setImmediate(resolve));
    }
  }

  runUntil(simMs) {
    while (!this.done && this.nextTickMs <= simMs) this.tickNext();
  }

  tickNext() {
    const t = this.nextTickMs;
    this.nextTickMs += TICK_MS;
    this.lastTickMs = t;
    this.tick(t);
  }

  // The current simulated time, after the simulation has caught up with it.
  now() {
    if (this.fast) return this.lastTickMs;
    const t = this.clock.elapsedMs();
    this.runUntil(t);
    return Math.max(t, this.lastTickMs);
  }

  // Runs `work`; a failure to write the capture aborts the run, any other
  // error is a fault of the engine and is left uncaught.
  guard(work) {
    try {
      work();
    } catch (e) {
      if (e && typeof e.syscall === 'string') this.writeFailed(e);
      else throw e;
    }
  }

  // ---- commands -------------------------------------------------------------

  command(line) {
    if (this.done) return;
    const cmd = line.trim();
    if (cmd === 'REC') this.guard(() => this.onRec());
    else if (cmd === 'STOP') this.guard(() => this.onStop());
  }

  onRec() {
    const t = this.now();
    if (this.done) return;
    if (this.phase === 'watching') this.beginRecording('manual', t);
    else if (this.phase === 'connecting') this.pendingRec = true;
  }

  onStop() {
    const t = this.now();
    if (this.done) return;
    if (this.phase === 'recording') {
      this.finish('user_stop', t, `Avslutat: inspelningen stoppades efter ${seconds(t - this.recStartMs)} s.`);
    } else {
      this.end(EXIT.OK, 'Avslutat: stoppad innan inspelningen började. Ingen inspelning skapades.');
    }
  }

  // Standard input closed: nobody is left to stop the run.
  controlClosed() {
    if (this.done) return;
    this.guard(() => {
      const t = this.now();
      if (this.done) return;
      if (this.phase === 'recording') {
        this.abort('control_closed', t, 'AVBRUTET – styrningen stängdes. Inspelningen avslutades.');
      } else {
        this.end(EXIT.ABORTED, 'AVBRUTET – styrningen stängdes. Ingen inspelning skapades.');
      }
    });
  }

  // SIGINT or SIGTERM.
  interrupted(code) {
    if (this.done) return;
    this.guard(() => {
      const t = this.now();
      if (this.done) return;
      if (this.phase === 'recording') {
        this.abort('interrupted', t, 'AVBRUTET – insamlaren avbröts. Inspelningen avslutades.', code);
      } else {
        this.end(code, 'AVBRUTET – insamlaren avbröts. Ingen inspelning skapades.');
      }
    });
  }

  // ---- one step -------------------------------------------------------------

  tick(t) {
    this.race?.step(t);
    if (this.phase === 'connecting') {
      if (t >= CONNECT_MS) this.connected(t);
      return;
    }
    if (this.phase === 'watching') this.watchTick(t);
    else if (this.phase === 'recording') this.recordTick(t);
  }

  connected(t) {
    try {
      this.connection = login(this.credentials, { refuse: this.settings.faults.has('login') });
    } catch (e) {
      if (!(e instanceof LoginRefused)) throw e;
      this.end(
        EXIT.CREDENTIALS,
        `AVBRYT – spökkontot kunde inte logga in (${e.message}). Kontrollera användarnamn och lösenord i inställningarna.`,
      );
      return;
    }
    const target = this.args.target;
    const what = this.source
      ? `uppspelning av ${path.basename(this.settings.replay)}`
      : `simulerat lopp med ${this.race.riderCount} ryttare`;
    if (this.source && this.source.original.target !== null && this.source.original.target !== target) {
      this.say(`VARNING – uppspelningsfilen följer ${this.source.original.target}, inte ${target}.`);
    }
    this.watchStartMs = t;
    this.lastWatchReportMs = t;
    if (this.args.autoPen && !this.pendingRec) {
      this.phase = 'watching';
      this.say(`STARTAR bevakning av ${target} (${what}).`);
      this.say(`ARMED: bevakar startfållan för ${target}. Inspelningen startar när ${target} går in i fållan.`);
    } else {
      this.phase = 'watching';
      this.say(`STARTAR inspelning av ${target} (${what}).`);
      this.beginRecording('manual', t);
    }
  }

  watchTick(t) {
    if (this.pendingRec) {
      this.beginRecording('manual', t);
      return;
    }
    const entered = this.race ? this.race.targetInPen() : t >= this.settings.penDelayMs;
    if (entered) {
      this.beginRecording('pen_entry', t);
      return;
    }
    if (t - this.watchStartMs >= this.args.seconds * 1000) {
      this.end(EXIT.OK, `Avslutat: ${this.args.target} gick inte in i fållan inom ${this.args.seconds} s. Ingen inspelning skapades.`);
      return;
    }
    if (t - this.lastWatchReportMs >= HEALTH_REPORT_MS) {
      this.lastWatchReportMs = t;
      this.say(`ALL GOOD – ansluten, ${this.args.target} syns. Väntar på fållan.`);
    }
  }

  beginRecording(trigger, t) {
    this.pendingRec = false;
    try {
      this.capture = new CaptureFile(this.args.out);
    } catch (e) {
      this.end(EXIT.ABORTED, `AVBRUTET – inspelningsfilen kunde inte skapas (${e.code ?? e.message}). Inget skrevs över.`);
      return;
    }
    this.phase = 'recording';
    this.recStartMs = t;
    this.lastTargetMs = t;
    this.lastHealthCheckMs = t;
    this.lastReportMs = t;
    this.lastUnknownPayloadMs = t;
    this.profilesWritten = !this.race;
    this.silenceWarned = false;
    this.sizeWarned = false;
    this.faultDone = false;
    this.gapUntilMs = -Infinity;
    this.statesCount = 0;
    this.ridersSeen = new Set();
    const c = this.capture;
    c.add(startLine(this.clock.stamp(t), { target: this.args.target, localPatch: this.localPatch(), upstreamCommit: this.upstreamCommit() }));
    c.add(statusLine(this.clock.stamp(t), this.connectionInfo(), { level: 'ok', phase: 'recording_started', trigger }));
    if (this.race) c.add(diagnosticLine(this.clock.stamp(t), { category: 'clock_sync', offsetMs: 0, source: 'simulation' }));
    c.flush();
    if (trigger === 'pen_entry') this.say(`REC_STARTED: pen_entry – ${this.args.target} gick in i startfållan. Inspelningen har startat.`);
    else this.say(`REC_STARTED: manual – inspelningen har startat (${this.args.out}).`);
    this.recordTick(t);
  }

  localPatch() {
    if (this.source) {
      return { id: 'vantor-simulator', mode: 'replay', replayOf: path.basename(this.settings.replay) };
    }
    const s = this.settings;
    return {
      id: 'vantor-simulator',
      mode: 'simulation',
      seed: s.seed,
      riders: s.riders,
      timeScale: Number.isFinite(s.timeScale) ? s.timeScale : 'max',
    };
  }

  upstreamCommit() {
    return this.source?.original.upstreamCommit ?? UPSTREAM_COMMIT;
  }

  connectionInfo() {
    return { connectCount: this.connection.connectCount, state: 'connected', realm: this.connection.realm, courseId: this.connection.courseId };
  }

  recordTick(t) {
    const rel = t - this.recStartMs;
    if (rel >= this.args.seconds * 1000) {
      this.finish('duration_complete', t, `Avslutat: inspelningstiden ${this.args.seconds} s är nådd.`);
      return;
    }
    const c = this.capture;
    if (c.size + SIZE_MARGIN_BYTES >= this.settings.maxBytes) {
      this.abort('size_limit', t, `AVBRUTET – inspelningsfilen nådde storleksgränsen (${megabytes(c.size)} MB). Inspelningen avslutades.`);
      return;
    }
    if (!this.sizeWarned && c.size >= (this.settings.maxBytes - SIZE_MARGIN_BYTES) * 0.9) {
      this.sizeWarned = true;
      this.say(`VARNING – inspelningsfilen närmar sig storleksgränsen (${megabytes(c.size)} MB).`);
    }
    if (!this.faultDone && this.settings.faults.size > 0 && rel >= this.settings.faultAtMs) {
      this.faultDone = true;
      if (this.injectFault(t)) return;
    }
    const inGap = t < this.gapUntilMs;
    if (this.race) {
      for (const msg of this.race.takeStates(t)) {
        if (inGap) continue;
        c.addAscii(statesLine(this.clock.stamp(t), msg.source, msg.text));
        this.statesCount += msg.count;
        if (msg.hasTarget) this.lastTargetMs = t;
      }
      if (!this.profilesWritten && rel >= PROFILES_AFTER_MS) {
        this.profilesWritten = true;
        const all = this.race.profiles();
        for (let i = 0; i < all.length; i += PROFILES_PER_RECORD) {
          c.add(profilesLine(this.clock.stamp(t), all.slice(i, i + PROFILES_PER_RECORD)));
        }
      }
      if (t - this.lastUnknownPayloadMs >= UNKNOWN_PAYLOAD_EVERY_MS) {
        this.lastUnknownPayloadMs = t;
        c.add(diagnosticLine(this.clock.stamp(t), { category: 'unknown_payload', payloadType: 131, bytes: 48 }));
      }
    } else if (this.replayTick(t, inGap)) {
      return;
    }
    if (t - this.lastHealthCheckMs >= HEALTH_CHECK_MS) {
      this.lastHealthCheckMs = t;
      this.healthCheck(t);
    }
  }

  // Writes the replayed records that are due by `t`; true when the replayed
  // capture has ended and so has the run.
  replayTick(t, inGap) {
    const c = this.capture;
    const target = this.args.target;
    for (let r = this.source.peek(); r !== null && this.recStartMs + r.offsetMs <= t; r = this.source.peek()) {
      this.source.take();
      const at = this.recStartMs + r.offsetMs;
      if (r.kind === 'end') {
        this.replayEnded(at);
        return true;
      }
      if (inGap) continue;
      c.add(restampedLine(r.text, this.clock.stamp(at)));
      if (r.kind === 'states' && Array.isArray(r.record.playerStates)) {
        for (const s of r.record.playerStates) {
          if (s === null || typeof s !== 'object') continue;
          this.statesCount++;
          this.ridersSeen.add(s.athleteId);
          if (s.athleteId === target) this.lastTargetMs = at;
        }
      }
    }
    if (this.source.peek() === null) {
      this.replayEnded(Math.max(t, this.recStartMs + this.source.lastOffsetMs));
      return true;
    }
    return false;
  }

  replayEnded(t) {
    if (this.source.skipped > 0) {
      this.say(`VARNING – ${this.source.skipped} oläsbara rader i uppspelningsfilen hoppades över.`);
    }
    const reason = this.source.endReason;
    if (reason === 'duration_complete' || reason === 'user_stop') {
      this.finish(reason, t, `Avslutat: uppspelningen är klar (${reason}).`);
    } else {
      this.abort(reason ?? 'replay_incomplete', t, 'AVBRUTET – uppspelningsfilen slutade utan giltigt avslut.');
    }
  }

  healthCheck(t) {
    const silence = t - this.lastTargetMs;
    const c = this.capture;
    const riders = this.race ? this.race.riderCount : this.ridersSeen.size;
    const health = (level) => ({
      level,
      targetSilenceMs: Math.round(silence),
      riders,
      states: this.statesCount,
      captureBytes: c.size,
    });
    if (silence > SILENCE_WARN_MS && !this.silenceWarned) {
      this.silenceWarned = true;
      this.lastReportMs = t;
      c.add(statusLine(this.clock.stamp(t), this.connectionInfo(), health('warning')));
      c.add(diagnosticLine(this.clock.stamp(t), { category: 'feed_stall', silenceMs: Math.round(silence) }));
      this.say(`VARNING – inga uppdateringar från ${this.args.target} på ${seconds(silence)} s. Kontrollera Zwift och nätverket.`);
      return;
    }
    if (silence <= SILENCE_WARN_MS) this.silenceWarned = false;
    if (t - this.lastReportMs < HEALTH_REPORT_MS) return;
    this.lastReportMs = t;
    if (this.silenceWarned) {
      c.add(statusLine(this.clock.stamp(t), this.connectionInfo(), health('warning')));
      this.say(`VARNING – fortfarande inga uppdateringar från ${this.args.target} (${seconds(silence)} s).`);
    } else {
      c.add(statusLine(this.clock.stamp(t), this.connectionInfo(), health('ok')));
      this.say(
        `ALL GOOD – ${this.args.target} syns, ${riders} ryttare, ${this.statesCount} tillstånd, ` +
          `${megabytes(c.size)} MB på ${seconds(t - this.recStartMs)} s.`,
      );
    }
  }

  // Strikes the injected faults; true when the run ended.
  injectFault(t) {
    const faults = this.settings.faults;
    if (faults.has('gap')) this.gapUntilMs = t + this.settings.gapMs;
    if (faults.has('malformed')) {
      this.capture.writeRaw(`{"kind":"states","source":"udp","playerStates":[{"athleteId":${this.args.target},"wor\n`);
      this.say('VARNING – en ofullständig rad skrevs i inspelningen (simulerat fel).');
    }
    if (faults.has('abort')) {
      this.abort('connection_lost', t, 'AVBRUTET – anslutningen till Zwift bröts (simulerat fel). Inspelningen avslutades.');
      return true;
    }
    if (faults.has('crash')) {
      // Everything up to here is on disk; then the engine dies of a bug.
      this.capture.flush();
      this.stopDriving();
      const lostConnection = {};
      setImmediate(() => lostConnection.socket.resume());
      return true;
    }
    return false;
  }

  // ---- endings --------------------------------------------------------------

  // A clean end at simulated time `t`: the end record, then the closing
  // line; exit code 0.
  finish(reason, t, text) {
    finishCapture(this, this.clock.stamp(t), reason, text);
  }

  // An unclean end with an end record that says why.
  abort(reason, t, text, code = EXIT.ABORTED) {
    abortCapture(this, this.clock.stamp(t), reason, text, code);
  }

  writeFailed(e) {
    captureWriteFailed(this, e);
  }

  stopDriving() {
    this.done = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  end(code, text) {
    this.stopDriving();
    this.phase = 'done';
    this.source?.close();
    this.say(text);
    this.exitWith(code);
  }
}

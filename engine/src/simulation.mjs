// The simulated race behind VANTOR_ENGINE=simulate. Signing in is checked
// locally and the states come from a simulated race: a field of 20 to 200
// riders with the target among them, riding a closed course with gradients, drafting and
// bunches, from the start pen through the race. Everything is decided by a
// seed, so one seed gives the same field and the same race every time; only
// the clock (world time) follows the run.
//
// The module has no side effects when imported.

import { Course } from './course.mjs';
import { CATEGORIES, COUNTRIES, FIRST_NAMES, LAST_NAMES, SPECIAL_NAMES, TEAMS } from './names.mjs';
import { fixed } from './format.mjs';
import { Random } from './random.mjs';
import { STATES_FORMAT, stateKey } from './state_layout.mjs';

// Layout of the "states" records that this engine writes.
export { STATES_FORMAT };
// Zwift's world time counts milliseconds from this Unix instant.
export const WORLD_EPOCH_MS = 1414016074400;
// The simulation advances in steps of this many milliseconds.
export const TICK_MS = 250;
// Fewest and most riders in a simulated field, the target included.
export const MIN_FIELD = 20;
export const MAX_FIELD = 200;
// Time between the target's entering the start pen and the start.
export const PEN_WAIT_MS = 40000;

// The key text of every member a simulated state has, from the states
// layout (which throws for a member it does not define).
const K = Object.fromEntries(
  ['altitude', 'athleteId', 'avgPower', 'cadence', 'climbing', 'courseId', 'distance', 'draft', 'eventDistance', 'eventSubgroupId', 'gradient', 'groupId', 'heading', 'heartrate', 'justWatching', 'kj', 'lanePosition', 'laps', 'lean', 'power', 'powerUp', 'progress', 'realm', 'reverse', 'roadCompletion', 'roadId', 'roadLocation', 'roadTime', 'routeId', 'speed', 'sport', 'time', 'turning', 'watchingAthleteId', 'worldTime', 'x', 'y', 'z'].map((m) => [m, stateKey(m)]),
);

const REALM = 1;
const COURSE_ID = 6;
const MAX_STATES_PER_RECORD = 24;
const FAR_METRES = 600;
const G = 9.81;
const RHO = 1.2;
const CRR = 0.004;

export class LoginRefused extends Error {
  constructor(message) {
    super(message);
    this.name = 'LoginRefused';
  }
}

// Signs in with the observer account. Both parts must be non-empty;
// `refuse` makes the sign-in fail as a wrong password would.
export function login(credentials, { refuse = false } = {}) {
  const username = credentials?.username ?? '';
  const password = credentials?.password ?? '';
  if (username === '' || password === '') {
    throw new LoginRefused('användarnamn eller lösenord saknas');
  }
  if (refuse) throw new LoginRefused('Zwift avvisade inloggningen');
  return { connectCount: 1, realm: REALM, courseId: COURSE_ID };
}

function clamp(v, lo, hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

function riderName(rng, i) {
  if (i > 0 && rng.chance(0.08)) return SPECIAL_NAMES[i % SPECIAL_NAMES.length];
  return `${rng.pick(FIRST_NAMES)} ${rng.pick(LAST_NAMES)}`;
}

class Rider {
  constructor(rng, id, index, isTarget, subgroup) {
    this.id = id;
    this.isTarget = isTarget;
    this.name = riderName(rng, index);
    this.weight = Math.round(rng.uniform(56, 96) * 10) / 10;
    this.height = rng.int(158, 201);
    this.ftp = Math.round(this.weight * rng.uniform(2.6, 4.6));
    this.cda = rng.uniform(0.29, 0.36);
    this.mass = this.weight + rng.uniform(7.5, 9.5);
    this.hrRest = rng.int(48, 66);
    this.hrMax = rng.int(172, 198);
    this.hr = this.hrRest + 25;
    this.baseIntensity = rng.uniform(0.8, 0.95);
    this.intensity = this.baseIntensity;
    this.lane = rng.uniform(-0.9, 0.9);
    this.lagMs = isTarget ? rng.int(40, 90) : rng.int(40, 420);
    this.periodMs = isTarget ? TICK_MS : rng.int(2, 9) * TICK_MS;
    this.nextSendMs = rng.int(0, this.periodMs / TICK_MS) * TICK_MS;
    this.warmUpMetres = rng.uniform(1500, 12000);
    this.rideMs = Math.round(rng.uniform(300, 1500) * 1000);
    this.pos = 0;
    this.v = 0;
    this.power = 0;
    this.shownPower = 0;
    this.cadence = 0;
    this.piece = 0;
    this.observedMs = 0;
    this.draftFactor = 0;
    this.draftWatts = 0;
    this.odometer = 0;
    this.kj = (this.ftp * rng.uniform(0.45, 0.65) * this.rideMs) / 1e6;
    this.climbing = rng.int(0, 120);
    this.lastAltitude = null;
    this.subgroup = subgroup;
    this.routeId = 3370000000 + rng.int(0, 9000000);
    this.groupId = rng.chance(0.8) ? 0 : rng.int(1, 4);
    this.lastText = null;
    // The parts of a state text that never change.
    this.statePrefix = `{${K.athleteId}:${id},${K.realm}:${REALM},${K.courseId}:${COURSE_ID},${K.worldTime}:`;
    const suffix = (subgroupId) =>
      `,${K.groupId}:${this.groupId},${K.watchingAthleteId}:${id},${K.sport}:"cycling",${K.eventSubgroupId}:${subgroupId},` +
      `${K.routeId}:${this.routeId},${K.powerUp}:null,${K.turning}:null,${K.justWatching}:false}`;
    this.eventSuffix = suffix(subgroup);
    this.freeSuffix = suffix(0);
    // Profile details
    this.male = rng.chance(0.78);
    this.country = rng.pick(COUNTRIES);
    this.level = rng.int(8, 100);
    this.category = rng.pick(CATEGORIES);
    this.team = rng.pick(TEAMS);
    this.weightStyle = rng.next();
  }
}

// A simulated race seen from the observer account. `penDelayMs` is when the
// target enters the start pen (Infinity: never); the rest of the field waits
// in the pen from the beginning and the start is `PEN_WAIT_MS` after the
// target's entry (or after the default delay when the target never comes).
export class SimulatedRace {
  constructor({ target, fieldSize, seed, worldStartMs, penDelayMs }) {
    if (!Number.isInteger(fieldSize) || fieldSize < MIN_FIELD || fieldSize > MAX_FIELD) {
      throw new RangeError(`field size must be ${MIN_FIELD}-${MAX_FIELD}`);
    }
    this.rng = new Random(seed);
    this.target = target;
    this.worldStartMs = worldStartMs;
    this.penDelayMs = penDelayMs;
    this.raceStartMs = (Number.isFinite(penDelayMs) ? penDelayMs : 20000) + PEN_WAIT_MS;
    this.course = new Course(this.rng);
    this.simMs = 0;
    const subgroup = 4500000 + this.rng.int(0, 90000);
    this.subgroup = subgroup;
    const used = new Set([target]);
    this.riders = [];
    for (let i = 0; i < fieldSize; i++) {
      let id = target;
      if (i > 0) {
        do id = this.rng.int(100000, 6300000);
        while (used.has(id));
        used.add(id);
      }
      this.riders.push(new Rider(this.rng, id, i, i === 0, subgroup));
    }
    this.targetRider = this.riders[0];
    this.order = this.riders.slice();
    // The field lines up in the pen, six abreast; the target rides freely
    // elsewhere on the course until it joins.
    this.gridPlace = 0;
    for (const r of this.riders) {
      if (r.isTarget) {
        r.phase = 'free';
        r.pos = this.course.length * 0.45;
        r.v = 7.5;
      } else {
        this.placeInPen(r);
      }
    }
  }

  get riderCount() {
    return this.riders.length;
  }

  targetInPen() {
    return this.targetRider.phase !== 'free';
  }

  placeInPen(r) {
    const row = Math.floor(this.gridPlace / 6);
    const col = this.gridPlace % 6;
    this.gridPlace++;
    r.phase = 'pen';
    r.pos = -1.5 - row * 2.2 - this.rng.uniform(0, 0.6);
    r.lane = -0.85 + col * 0.34 + this.rng.uniform(-0.05, 0.05);
    r.v = 0;
  }

  // Advances the simulation by one step, to `simMs` (a multiple of TICK_MS
  // after the last step).
  step(simMs) {
    const dt = (simMs - this.simMs) / 1000;
    this.simMs = simMs;
    if (dt <= 0) return;
    const rng = this.rng;
    const t = this.targetRider;
    if (t.phase === 'free' && simMs >= this.penDelayMs) this.placeInPen(t);
    const racing = simMs >= this.raceStartMs;
    if (racing) {
      for (const r of this.riders) if (r.phase === 'pen') r.phase = 'race';
    }
    // Wheels ahead: sort by position on the road, leaders first.
    const order = this.order;
    order.sort((a, b) => b.pos - a.pos);
    let ahead = null;
    for (const r of order) {
      const gap = ahead ? ahead.pos - r.pos : Infinity;
      if (r.phase === 'race' || r.phase === 'free') {
        this.ride(r, dt, gap, simMs, rng);
        ahead = r.phase === 'race' ? r : ahead;
      } else {
        this.waitInPen(r, dt, rng);
      }
      r.rideMs += dt * 1000;
    }
  }

  waitInPen(r, dt, rng) {
    r.v = 0;
    r.power = rng.chance(0.3) ? rng.uniform(40, 140) : 0;
    r.draftFactor = 0;
    r.kj += (r.power * dt) / 1000;
  }

  // One step of riding: the rider's power follows its intensity, the
  // terrain, the race situation and the wheel ahead; speed follows power,
  // gradient, rolling resistance and (drafted) air resistance. Only what
  // moves the rider is computed here; what a state merely shows is worked
  // out when the state is sent.
  ride(r, dt, gap, simMs, rng) {
    const course = this.course;
    let piece = r.piece;
    const folded = course.fold(r.pos);
    if (folded < course.start[piece] || folded >= course.start[piece] + course.pieceLength[piece]) {
      piece = course.piece(folded);
      r.piece = piece;
    }
    const grade = course.grade[piece];
    // Intensity drifts around the rider's own level (Ornstein-Uhlenbeck).
    r.intensity += ((r.baseIntensity - r.intensity) * dt) / 60 + 0.006 * rng.gauss();
    r.intensity = clamp(r.intensity, 0.6, 1.1);
    let target = r.ftp * r.intensity;
    if (r.phase === 'free') {
      target = r.ftp * 0.62;
    } else {
      const sinceStart = (simMs - this.raceStartMs) / 1000;
      if (sinceStart < 60) target *= 1.4 - (0.4 * sinceStart) / 60;
      if (gap >= 2 && gap < 30) target *= 1.12;
      else if (gap < 1.2) target *= 0.9;
    }
    if (grade > 0.02) target *= 1 + Math.min(0.25, (grade - 0.02) * 4);
    else if (grade < -0.02) target *= Math.max(0.25, 1 + (grade + 0.02) * 14);
    r.power = Math.min(target, r.ftp * (simMs - this.raceStartMs < 60000 ? 1.6 : 1.25));
    r.draftFactor = r.phase === 'race' ? (gap <= 1 ? 0.33 : gap < 12 ? (0.33 * (12 - gap)) / 11 : 0) : 0;
    const v = r.v;
    const resist = r.mass * G * (CRR + grade) + 0.5 * RHO * r.cda * (1 - r.draftFactor) * v * v;
    const accel = (r.power / (v > 1 ? v : 1) - resist) / (r.mass * 1.04);
    r.v = clamp(v + accel * dt, 0, 25);
    r.pos += r.v * dt;
    r.odometer += r.v * dt;
    r.kj += (r.power * dt) / 1000;
  }

  // What a state shows beyond the riding itself: measured power with its
  // jitter, cadence, heart rate (which lags the effort) and the line taken.
  observe(r, simMs) {
    const rng = this.rng;
    const dt = Math.min(30, (simMs - r.observedMs) / 1000);
    r.observedMs = simMs;
    r.shownPower = r.power > 0 ? Math.max(0, Math.round(r.power * (1 + 0.05 * rng.gauss()))) : 0;
    if (r.phase === 'pen') r.cadence = r.shownPower > 0 ? Math.round(rng.uniform(60, 85)) : 0;
    else r.cadence = r.shownPower > 30 ? Math.round(clamp(88 + 6 * Math.sin(simMs / 7000 + r.id) + 3 * rng.gauss(), 55, 125)) : 0;
    const effort = r.phase === 'pen' ? 0.3 : clamp(0.35 + (0.62 * r.power) / r.ftp, 0.3, 1.02);
    const hrTarget = r.hrRest + (r.hrMax - r.hrRest) * effort;
    r.hr += (hrTarget - r.hr) * (1 - Math.exp(-dt / 25));
    if (r.phase !== 'pen') r.lane = clamp(r.lane + 0.04 * Math.sqrt(dt * 4) * rng.gauss(), -1, 1);
    r.draftWatts = Math.round(0.5 * RHO * r.cda * r.draftFactor * r.v * r.v * r.v);
  }

  // The "states" messages due at `simMs` (after `step(simMs)`): nearby
  // riders by UDP, far ones by TCP. Each message is
  // { source, text, count, hasTarget }, where `text` is the JSON array of
  // the player states. The target's state is in the first UDP message.
  takeStates(simMs) {
    const t = this.targetRider;
    const udp = [];
    const tcp = [];
    for (const r of this.riders) {
      if (!r.isTarget && r.nextSendMs > simMs) continue;
      const far = !r.isTarget && Math.abs(r.pos - t.pos) > FAR_METRES;
      r.nextSendMs = simMs + (far ? Math.max(r.periodMs, 3000) : r.periodMs);
      let text;
      if (far && r.lastText !== null && this.rng.chance(0.04)) {
        text = r.lastText; // the server sent the same state again
      } else {
        text = this.stateText(r, simMs);
        r.lastText = text;
      }
      (far ? tcp : udp).push(text);
    }
    const out = [];
    for (const [source, list] of [['udp', udp], ['tcp', tcp]]) {
      for (let i = 0; i < list.length; i += MAX_STATES_PER_RECORD) {
        const part = list.length <= MAX_STATES_PER_RECORD ? list : list.slice(i, i + MAX_STATES_PER_RECORD);
        out.push({ source, text: `[${part.join(',')}]`, count: part.length, hasTarget: source === 'udp' && i === 0 });
      }
    }
    return out;
  }

  stateText(r, simMs) {
    this.observe(r, simMs);
    const course = this.course;
    const folded = course.fold(r.pos);
    const p = course.piece(folded);
    const frac = (folded - course.start[p]) / course.pieceLength[p];
    const altitude = course.altitude[p] + course.grade[p] * course.pieceLength[p] * frac;
    if (r.lastAltitude !== null && altitude > r.lastAltitude) r.climbing += altitude - r.lastAltitude;
    r.lastAltitude = altitude;
    const x = course.x[p] + course.dx[p] * frac;
    const y = course.y[p] + course.dy[p] * frac;
    const inEvent = r.phase !== 'free';
    const eventDistance = inEvent ? Math.max(0, r.pos) : 0;
    const laps = inEvent && r.pos > 0 ? Math.floor(r.pos / course.length) : 0;
    const roadDone = folded - course.roadStart[p];
    const roadCompletion = Math.round((1e6 * roadDone) / course.roadLength[p]);
    const lean = Math.round(clamp(-course.turn[p] * r.v * 60 + 80 * this.rng.gauss(), -2000, 2000));
    const worldTime = Math.floor(this.worldStartMs + simMs - r.lagMs - WORLD_EPOCH_MS);
    const avgPower = Math.round((r.kj * 1000) / Math.max(1, r.rideMs / 1000));
    return (
      `${r.statePrefix}${worldTime},${K.time}:${Math.round(r.rideMs)},` +
      `${K.distance}:${Math.round(r.warmUpMetres + r.odometer)},${K.eventDistance}:${Math.round(eventDistance)},` +
      `${K.laps}:${laps},${K.speed}:${fixed(r.v * 3.6, 6)},${K.power}:${r.shownPower},${K.heartrate}:${Math.round(r.hr)},` +
      `${K.cadence}:${r.cadence},${K.draft}:${r.draftWatts},${K.kj}:${fixed(r.kj, 3)},${K.avgPower}:${avgPower},` +
      `${K.climbing}:${Math.round(r.climbing)},${K.altitude}:${fixed(altitude, 2)},` +
      `${K.gradient}:${fixed(course.grade[p] * 100, 1)},${K.x}:${fixed(x, 2)},${K.y}:${fixed(y, 2)},` +
      `${K.z}:${fixed(altitude * 100 + 200, 2)},${K.heading}:${fixed(course.heading[p], 4)},${K.lean}:${lean},` +
      `${K.roadId}:${course.road[p]},${K.reverse}:false,${K.roadTime}:${roadCompletion + 5000},` +
      `${K.roadCompletion}:${roadCompletion},${K.roadLocation}:${Math.round(roadDone * 100)},` +
      `${K.lanePosition}:${fixed(r.lane, 4)},${K.progress}:${fixed(eventDistance / course.length, 4)}` +
      (inEvent ? r.eventSuffix : r.freeSuffix)
    );
  }

  // Profiles of the whole field, as the profile service gives them.
  profiles() {
    return this.riders.map((r) => {
      const trimmed = r.name.trim();
      const cut = trimmed.indexOf(' ');
      const profile = {
        athleteId: r.id,
        firstName: cut > 0 ? trimmed.slice(0, cut) : trimmed,
        lastName: cut > 0 ? trimmed.slice(cut + 1) : '',
        name: r.name,
      };
      if (r.weightStyle < 0.85) profile.weight_kg = r.weight;
      else if (r.weightStyle < 0.93) profile.weight = r.weight;
      else {
        profile.weight_kg = null;
        profile.weight = r.weight;
      }
      profile.height_cm = r.height;
      profile.ftp = r.ftp;
      profile.male = r.male;
      profile.countryCode = r.country;
      profile.level = r.level;
      profile.racingCategory = r.category;
      if (r.team) profile.team = r.team;
      profile.playerType = 'NORMAL';
      return profile;
    });
  }
}

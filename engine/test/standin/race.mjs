// The race the stand-in plays: the simulator's race model, so that one seed
// gives one field (riders, names, weights) and one race, with every rider's
// state renewed at 1, 2 or 4 Hz of race time and kept as the latest state
// per rider, in the units of the wire.

import { SimulatedRace, TICK_MS, WORLD_EPOCH_MS, PEN_WAIT_MS } from '../../src/simulation.mjs';

export { TICK_MS, WORLD_EPOCH_MS };

// Riders silent for this long (race time) drop out of what a watcher sees.
export const SILENT_DROP_MS = 30000;

const TICKS_PER_SECOND = 1000 / TICK_MS;

function clampInt32(v) {
  return Math.max(-2147483648, Math.min(2147483647, Math.round(v)));
}

// The wire values of one state, from the simulator's state record.
function wireState(s, course) {
  const deg = ((s.heading % 360) + 360) % 360;
  return {
    id: s.athleteId,
    worldTime: s.worldTime,
    distance: s.distance,
    roadTime: s.roadTime,
    laps: s.laps,
    speed: Math.round(s.speed * 1e6),
    roadPosition: clampInt32(s.lanePosition * 1e6),
    cadenceUHz: Math.round((s.cadence * 1e6) / 60),
    heartrate: s.heartrate,
    power: s.power,
    heading: Math.round(((deg * Math.PI) / 180) * 1e6),
    lean: s.lean,
    climbing: s.climbing,
    time: Math.round(s.time / 1000),
    f19: ((course << 16) | (s.reverse ? 0 : 4)) >>> 0,
    aux3: (s.roadId << 8) >>> 0,
    progress: Math.round(s.progress * 1e6),
    justWatching: false,
    calories: Math.round(s.kj),
    x: Math.fround(s.x),
    y_altitude: Math.fround(s.z),
    z: Math.fround(s.y),
    watchingRiderId: s.athleteId,
    groupId: s.eventSubgroupId,
    sport: 0,
    route: s.routeId | 0,
  };
}

export class RacePlayback {
  // `hz`: 1, 2 or 4 states per rider per second of race time; `penAtMs`:
  // race time when the target enters the start pen (its state then carries
  // the event subgroup), Infinity for never.
  constructor({ seed, riders, target, hz, penAtMs, worldStartMs }) {
    if (![1, 2, 4].includes(hz)) throw new RangeError('hz must be 1, 2 or 4');
    this.race = new SimulatedRace({ target, fieldSize: riders, seed, worldStartMs, penDelayMs: penAtMs });
    this.target = target;
    this.worldStartMs = worldStartMs;
    this.every = TICKS_PER_SECOND / hz;
    this.tick = 0;
    this.simMs = 0;
    this.revision = 0;
    // id -> { rev, simMs, state, course, previousCourse, changedAtMs }: the
    // latest state of every rider
    this.latest = new Map();
    this.courseOf = new Map();
    // id -> { previousCourse, atMs } of the last change of course
    this.changes = new Map();
    this.targetRiding = true;
    this.defaultCourse = null;
    // Every state the target was given: { raceMs, worldTime }.
    this.targetMade = [];
    this.made = 0;
  }

  get subgroup() {
    return this.race.subgroup;
  }

  // The world clock at race time `simMs`.
  worldTimeAt(simMs) {
    return Math.floor(this.worldStartMs + simMs - WORLD_EPOCH_MS);
  }

  // Moves the target's pen entry (and the start with it, if the race has
  // not started) to race time `atMs`.
  setPenAt(atMs) {
    const race = this.race;
    if (race.targetInPen()) return;
    race.penDelayMs = atMs;
    if (race.simMs < race.raceStartMs) race.raceStartMs = Math.max(atMs, race.simMs) + PEN_WAIT_MS;
  }

  setTargetRiding(riding) {
    this.targetRiding = riding;
    if (!riding) this.latest.delete(this.target);
  }

  setCourse(id, course) {
    const now = this.simMs;
    const was = this.courseOf.get(id) ?? this.defaultCourse;
    if (was === course) return;
    this.courseOf.set(id, course);
    this.changes.set(id, { previousCourse: was, atMs: now });
  }

  // Advances the race to `simMs`, a step at a time, or until the
  // performance clock reaches `deadline`.
  advanceTo(simMs, deadline = Infinity) {
    while (this.simMs + TICK_MS <= simMs) {
      this.tick++;
      this.simMs = this.tick * TICK_MS;
      this.race.step(this.simMs);
      this.renew();
      if (performance.now() >= deadline) break;
    }
  }

  renew() {
    const riders = this.race.riders;
    for (let i = 0; i < riders.length; i++) {
      if ((this.tick + i) % this.every !== 0) continue;
      const r = riders[i];
      if (r.isTarget && !this.targetRiding) continue;
      const s = JSON.parse(this.race.stateText(r, this.simMs));
      if (this.defaultCourse === null) this.defaultCourse = s.courseId;
      const course = this.courseOf.get(r.id) ?? s.courseId;
      const change = this.changes.get(r.id);
      this.made++;
      if (r.isTarget) this.targetMade.push({ raceMs: this.simMs, worldTime: s.worldTime });
      this.latest.set(r.id, {
        rev: ++this.revision,
        simMs: this.simMs,
        state: wireState(s, course),
        course,
        previousCourse: change?.previousCourse ?? null,
        changedAtMs: change?.atMs ?? -Infinity,
      });
    }
  }

  // The latest states still in the world (silent for at most 30 s).
  current() {
    const out = [];
    for (const e of this.latest.values()) if (this.simMs - e.simMs <= SILENT_DROP_MS) out.push(e);
    return out;
  }

  // The field as the profile service knows it; the last `blank` riders
  // have blank names.
  profiles(blank = 0) {
    return this.race.riders.map((r) => {
      const lead = r.name.match(/^\s*/)[0];
      const core = r.name.trim();
      const cut = core.indexOf(' ');
      const p = {
        id: r.id,
        firstName: lead + (cut > 0 ? core.slice(0, cut) : core),
        lastName: cut > 0 ? r.name.slice(r.name.indexOf(core) + cut + 1) : '',
        isMale: r.male,
        ftp: r.ftp,
        countryCode: r.country,
        heightInMillimeters: r.height * 10,
      };
      // Some riders hide their weight.
      if (r.weightStyle < 0.85) p.weightInGrams = Math.round(r.weight * 1000);
      return p;
    }).map((p, i, all) => (i >= all.length - blank && i > 0 ? { ...p, firstName: '', lastName: ' ' } : p));
  }
}

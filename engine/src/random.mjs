// Seeded pseudo-random numbers, so that a given seed gives the same race.

const GAUSS_TABLE_SIZE = 1 << 16;

export class Random {
  // `seed`: any integer; only its low 32 bits are used.
  constructor(seed) {
    this.state = seed >>> 0;
    this.spare = null;
    this.gaussTable = null;
    this.gaussIndex = 0;
  }

  // Standard normal noise drawn from a table made once per generator: much
  // cheaper than normal() and good enough for jitter.
  gauss() {
    if (this.gaussTable === null) {
      this.gaussTable = new Float64Array(GAUSS_TABLE_SIZE);
      for (let i = 0; i < GAUSS_TABLE_SIZE; i++) this.gaussTable[i] = this.normal();
      this.gaussIndex = this.int(0, GAUSS_TABLE_SIZE);
    }
    this.gaussIndex = (Math.imul(this.gaussIndex, 1103515245) + 12345) & (GAUSS_TABLE_SIZE - 1);
    return this.gaussTable[this.gaussIndex];
  }

  // Uniform in [0, 1) (mulberry32).
  next() {
    let t = (this.state = (this.state + 0x6d2b79f5) >>> 0);
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  uniform(lo, hi) {
    return lo + (hi - lo) * this.next();
  }

  // Integer in [lo, hi).
  int(lo, hi) {
    return lo + Math.floor((hi - lo) * this.next());
  }

  pick(items) {
    return items[Math.floor(items.length * this.next())];
  }

  chance(p) {
    return this.next() < p;
  }

  // Standard normal (Box-Muller, one spare kept).
  normal() {
    if (this.spare !== null) {
      const s = this.spare;
      this.spare = null;
      return s;
    }
    let u = 0;
    while (u === 0) u = this.next();
    const v = this.next();
    const r = Math.sqrt(-2 * Math.log(u));
    this.spare = r * Math.sin(2 * Math.PI * v);
    return r * Math.cos(2 * Math.PI * v);
  }
}

// A seed for runs that did not ask for one.
export function freshSeed() {
  return (Date.now() ^ (process.pid << 16) ^ Math.floor(Math.random() * 0x7fffffff)) >>> 0;
}

// A closed race course: a loop of straight pieces with gradients, grouped
// into roads. World coordinates are in centimetres, like the game's.

const PIECES = 120;
const ROAD_IDS = [5, 6, 7, 9, 10, 12, 15, 21, 26, 28, 30, 38];

export class Course {
  constructor(rng) {
    let radius = [];
    for (let i = 0; i < PIECES; i++) radius.push(rng.uniform(0.75, 1.25));
    for (let k = 0; k < 3; k++) {
      radius = radius.map((r, i) => (radius[(i + PIECES - 1) % PIECES] + 2 * r + radius[(i + 1) % PIECES]) / 4);
    }
    const px = [];
    const py = [];
    for (let i = 0; i < PIECES; i++) {
      const a = (2 * Math.PI * i) / PIECES;
      const r = 240000 * radius[i];
      px.push(r * Math.cos(a));
      py.push(r * Math.sin(a) * 0.7);
    }
    this.length = 0;
    this.start = new Float64Array(PIECES);
    this.pieceLength = new Float64Array(PIECES);
    this.x = new Float64Array(PIECES);
    this.y = new Float64Array(PIECES);
    this.dx = new Float64Array(PIECES);
    this.dy = new Float64Array(PIECES);
    this.altitude = new Float64Array(PIECES);
    this.grade = new Float64Array(PIECES);
    this.heading = new Float64Array(PIECES);
    this.turn = new Float64Array(PIECES);
    this.road = new Int32Array(PIECES);
    this.roadStart = new Float64Array(PIECES);
    this.roadLength = new Float64Array(PIECES);

    for (let i = 0; i < PIECES; i++) {
      const j = (i + 1) % PIECES;
      this.x[i] = px[i];
      this.y[i] = py[i];
      this.dx[i] = px[j] - px[i];
      this.dy[i] = py[j] - py[i];
      this.pieceLength[i] = Math.hypot(this.dx[i], this.dy[i]) / 100;
      this.heading[i] = (Math.atan2(this.dy[i], this.dx[i]) * 180) / Math.PI;
    }
    for (let i = 0; i < PIECES; i++) {
      let d = this.heading[(i + 1) % PIECES] - this.heading[i];
      if (d > 180) d -= 360;
      if (d < -180) d += 360;
      this.turn[i] = d;
    }
    // Gradients: smoothed random values, corrected so that the loop closes.
    let grades = [];
    for (let i = 0; i < PIECES; i++) grades.push(rng.uniform(-0.045, 0.07));
    for (let k = 0; k < 2; k++) {
      grades = grades.map((g, i) => (grades[(i + PIECES - 1) % PIECES] + g + grades[(i + 1) % PIECES]) / 3);
    }
    let climb = 0;
    let total = 0;
    for (let i = 0; i < PIECES; i++) {
      climb += grades[i] * this.pieceLength[i];
      total += this.pieceLength[i];
    }
    let alt = 18;
    let pos = 0;
    for (let i = 0; i < PIECES; i++) {
      this.grade[i] = grades[i] - climb / total;
      this.start[i] = pos;
      this.altitude[i] = alt;
      alt += this.grade[i] * this.pieceLength[i];
      pos += this.pieceLength[i];
      this.road[i] = ROAD_IDS[Math.floor((i * ROAD_IDS.length) / PIECES)];
    }
    this.length = pos;
    for (let i = 0; i < PIECES; i++) {
      let first = i;
      while (first > 0 && this.road[first - 1] === this.road[i]) first--;
      let last = i;
      while (last + 1 < PIECES && this.road[last + 1] === this.road[i]) last++;
      this.roadStart[i] = this.start[first];
      this.roadLength[i] = this.start[last] + this.pieceLength[last] - this.start[first];
    }
  }

  // Index of the piece that holds `distance` (metres, any value; the loop
  // repeats), and the distance folded into [0, length).
  fold(distance) {
    let d = distance % this.length;
    if (d < 0) d += this.length;
    return d;
  }

  piece(folded) {
    let lo = 0;
    let hi = PIECES - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.start[mid] <= folded) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }
}

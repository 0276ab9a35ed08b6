// Running the engine as the window does (a child process with piped
// standard streams) and reading what it leaves behind.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ENGINE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const RECORD_MJS = path.join(ENGINE_DIR, 'record.mjs');
export const REPO_DIR = path.resolve(ENGINE_DIR, '..');
export const SAMPLE_RACE = path.join(REPO_DIR, 'tools', 'testdata', 'sample-race.jsonl');
export const SAMPLE_TARGET = 2851123;

// The window's own tools, built beside the tests (set by the test registration).
export const INSPECT_TOOL = process.env.VANTOR_TOOL_INSPECT_COLLECTOR_CAPTURE ?? '';
export const SAVE_TOOL = process.env.VANTOR_TOOL_SAVE_COLLECTOR_CAPTURE ?? '';
export const ANALYSE_TOOL = process.env.VANTOR_TOOL_ANALYSE_RECORDING ?? '';
export const toolsMissing = INSPECT_TOOL === '' || SAVE_TOOL === '' ? 'the capture tools are not built' : false;

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-engine-'));
  t.after(() => {
    // A folder made read-only by a test must become writable to be removed.
    for (const entry of fs.readdirSync(dir)) {
      try {
        fs.chmodSync(path.join(dir, entry), 0o755);
      } catch {
        // not ours to fix
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

// The environment of a simulated run: the login the window hands over, a
// fast clock, a small field and a fixed seed; `extra` adds or (with undefined)
// removes variables.
export function engineEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('VANTOR_')) env[k] = v;
  Object.assign(env, {
    VANTOR_ENGINE: 'simulate',
    VANTOR_MONITOR_USERNAME: 'ghost@example.com',
    VANTOR_MONITOR_PASSWORD: 'hemligt lösen',
    VANTOR_SIM_TIME_SCALE: 'max',
    VANTOR_SIM_SEED: '11',
    VANTOR_SIM_RIDERS: '24',
    VANTOR_SIM_PEN_DELAY: '3',
  });
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = String(v);
  }
  return env;
}

// Starts the engine. Returns a handle:
//   lines            output lines so far (standard output and error merged)
//   waitFor(re)      resolves with the first line matching `re`
//   send(text)       writes one line to standard input
//   closeInput()     ends standard input
//   done             resolves with { code, signal, lines, stdout, stderr }
export function startEngine(args, { env = engineEnv(), cwd = ENGINE_DIR, node = process.execPath, script = RECORD_MJS } = {}) {
  const child = spawn(node, [script, ...args], { cwd, env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let stdout = '';
  let stderr = '';
  const pending = { stdout: '', stderr: '' };
  const take = (name, chunk) => {
    if (name === 'stdout') stdout += chunk;
    else stderr += chunk;
    pending[name] += chunk;
    const parts = pending[name].split(/\r\n|\r|\n/);
    pending[name] = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of waiters.slice()) {
        if (w.re.test(line)) {
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(line);
        }
      }
    }
  };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (c) => take('stdout', c));
  child.stderr.on('data', (c) => take('stderr', c));
  child.stdin.on('error', () => {});
  const done = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      for (const name of ['stdout', 'stderr']) if (pending[name] !== '') lines.push(pending[name]);
      for (const w of waiters) w.reject(new Error(`engine ended before a line matched ${w.re}; output:\n${lines.join('\n')}`));
      resolve({ code, signal, lines, stdout, stderr });
    });
  });
  return {
    child,
    lines,
    done,
    waitFor(re) {
      const hit = lines.find((l) => re.test(l));
      if (hit !== undefined) return Promise.resolve(hit);
      return new Promise((resolve, reject) => waiters.push({ re, resolve, reject }));
    },
    send(text) {
      child.stdin.write(`${text}\n`);
    },
    closeInput() {
      child.stdin.end();
    },
  };
}

// Runs the engine to its end; `input` lines are written at once and
// standard input is left open unless `closeInput`.
export async function runEngine(args, { input = [], closeInput = false, ...options } = {}) {
  const run = startEngine(args, options);
  for (const line of input) run.send(line);
  if (closeInput) run.closeInput();
  const result = await run.done;
  run.child.stdin.destroy();
  return result;
}

// The command line the window uses, with a shorter duration by default.
export function windowArgs(out, { target = 42, seconds = 14400, autoPen = false } = {}) {
  const args = ['--target', String(target), '--seconds', String(seconds), '--out', out, '--control'];
  if (autoPen) args.push('--auto-pen');
  return args;
}

// The capture's lines: `records` holds the parsed complete lines; `tail`
// is the text after the last line feed (a line cut off by a kill).
export function readCapture(file) {
  const text = fs.readFileSync(file, 'utf8');
  const cut = text.lastIndexOf('\n');
  const body = text.slice(0, cut + 1);
  const tail = text.slice(cut + 1);
  const lines = body === '' ? [] : body.slice(0, -1).split('\n');
  return { text, lines, tail, records: lines.map((l) => JSON.parse(l)) };
}

export function runTool(tool, args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return r;
}

// The quality report of our own inspection tool.
export function inspect(file) {
  const r = runTool(INSPECT_TOOL, [file]);
  if (r.status !== 0) throw new Error(`inspection failed (${r.status}): ${r.stderr}`);
  return JSON.parse(r.stdout);
}

export const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/;

// The environment of a run that reaches Zwift (here: whatever listens on
// `address`), with the login the window hands over; `extra` as above.
export function zwiftEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('VANTOR_')) env[k] = v;
  Object.assign(env, {
    VANTOR_MONITOR_USERNAME: 'ghost@example.com',
    VANTOR_MONITOR_PASSWORD: 'hemligt lösen',
    VANTOR_ZWIFT_ADDRESS: '127.0.0.1',
  });
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = String(v);
  }
  return env;
}

// A local TCP port with nothing listening on it (bound, then released).
export async function closedPort() {
  const net = await import('node:net');
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A Zwift stand-in for one test, closed when the test ends. The engine's
// environment for it is `zwiftEnvFor(s, extra)`.
export async function standinFor(t, options = {}) {
  const { startStandin } = await import('./standin/server.mjs');
  const s = await startStandin(options);
  t.after(() => s.close());
  return s;
}

export function zwiftEnvFor(s, extra = {}) {
  return zwiftEnv({ ...s.env, ...extra });
}

// What the capture must hold for a state the stand-in sent (wire values by
// the protocol's names), in the capture's units.
export function expectedState(w) {
  const out = {
    athleteId: w.id,
    worldTime: w.worldTime,
    distance: w.distance,
    roadTime: w.roadTime,
    laps: w.laps,
    speed: w.speed / 1e6,
    roadPosition: w.roadPosition,
    cadence: (w.cadenceUHz * 60) / 1e6,
    heartrate: w.heartrate,
    power: w.power,
    heading: w.heading,
    lean: w.lean,
    climbing: w.climbing,
    time: w.time * 1000,
    courseId: (w.f19 >>> 16) & 0xff,
    reverse: (w.f19 & 4) === 0,
    roadId: (w.aux3 >>> 8) & 0xff,
    progress: w.progress,
    justWatching: w.justWatching,
    calories: w.calories,
    x: w.x,
    y: w.y_altitude,
    z: w.z,
    watchingAthleteId: w.watchingRiderId,
    eventSubgroupId: w.groupId,
    sport: ['cycling', 'running', 'rowing'][w.sport] ?? w.sport,
    routeId: w.route === undefined ? undefined : w.route >>> 0,
  };
  for (const k of Object.keys(out)) if (out[k] === undefined || Number.isNaN(out[k])) delete out[k];
  return out;
}

// Every state of the capture, with the record it came in.
export function captureStates(records) {
  const out = [];
  for (const r of records) {
    if (r.kind !== 'states') continue;
    for (const s of r.playerStates) out.push({ state: s, record: r });
  }
  return out;
}

// Checks the capture against the stand-in's log: every state sent to the
// engine's account before `until` (real ms) is in the capture exactly once
// with the same values, a state sent later at most once, and the capture
// holds no state that was not sent. Returns the matched log entries.
export function assertCaptureHoldsSent(assert, records, sent, { until = Infinity, playerId = 1001 } = {}) {
  const byKey = new Map();
  for (const c of captureStates(records)) {
    const key = `${c.state.athleteId}:${c.state.worldTime}`;
    if (!byKey.has(key)) byKey.set(key, []);
    byKey.get(key).push(c);
  }
  const ours = sent.filter((e) => e.playerId === playerId);
  const matched = [];
  const keys = new Set();
  for (const e of ours) {
    const key = `${e.state.id}:${e.state.worldTime}`;
    keys.add(key);
    const found = byKey.get(key) ?? [];
    if (e.at < until) assert.equal(found.length, 1, `state ${key} sent at ${e.at} (${e.transport}) is in the capture ${found.length} times`);
    else assert.ok(found.length <= 1, `state ${key} is in the capture ${found.length} times`);
    if (found.length === 0) continue;
    const got = found[0].state;
    const want = expectedState(e.state);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${key} member ${k}`);
    assert.equal(found[0].record.source, e.transport, `${key} source`);
    matched.push(e);
  }
  for (const key of byKey.keys()) assert.ok(keys.has(key), `state ${key} in the capture was never sent`);
  return matched;
}

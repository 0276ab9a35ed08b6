// Benchmark of the engine that reaches Zwift, against the test stand-in
// (figures, not a test):
//   the engine's CPU time over wall time while recording, its peak memory
//   (VmHWM) and how it grew, and the time from a state's sending to its line
//   being on disk (a reader polls the capture every 5 ms).
//
//   node engine/bench/live_bench.mjs [--seconds S] [--hz 1|2|4] [--clock SCALE] [--riders N]
//
// Defaults: 60 s at real time, 1 Hz, 101 riders (the target and 100 in
// view). `--clock 240` plays a 4-hour race in 60 s. Linux only (/proc).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStandin } from '../test/standin/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const RECORD = path.join(here, '..', 'record.mjs');
const TARGET = 2851123;

const opts = { seconds: 60, hz: 1, clock: 1, riders: 101 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opts)) throw new Error(`unknown option ${process.argv[i]}`);
  opts[key] = Number(process.argv[i + 1]);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-live-bench-'));
const sentLog = path.join(work, 'sent.jsonl');
const out = path.join(work, 'capture.jsonl');
const s = await startStandin({
  riders: opts.riders,
  hz: opts.hz,
  clock: opts.clock,
  view: 'all',
  penAt: 0,
  keepLog: false,
  sentLog,
});

// Clock ticks per second of /proc's CPU times (USER_HZ, 100 on Linux).
const ticks = 100;
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}

const child = spawn(process.execPath, [RECORD, '--target', String(TARGET), '--seconds', String(opts.seconds), '--out', out, '--control'], {
  env: { ...process.env, ...s.env },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = [];
let startedAt = null;
let cpuAtStart = 0;
child.stdout.setEncoding('utf8');
child.stdout.on('data', (chunk) => {
  for (const line of chunk.split('\n')) {
    if (line === '') continue;
    lines.push(line);
    if (line.startsWith('REC_STARTED') && startedAt === null) {
      startedAt = performance.now();
      cpuAtStart = cpuSeconds(child.pid);
    }
  }
});

// Lines on disk: when each state's line appeared.
const onDisk = new Map(); // "id:worldTime" -> ms (Date.now)
let readAt = 0;
let rest = '';
const memSamples = [];
let lastCpu = { at: 0, cpu: 0 };
const poll = setInterval(() => {
  try {
    const fd = fs.openSync(out, 'r');
    const size = fs.fstatSync(fd).size;
    if (size > readAt) {
      const buf = Buffer.alloc(size - readAt);
      fs.readSync(fd, buf, 0, buf.length, readAt);
      readAt = size;
      const now = Date.now();
      const text = rest + buf.toString('utf8');
      const parts = text.split('\n');
      rest = parts.pop();
      for (const l of parts) {
        if (!l.startsWith('{"kind":"states"')) continue;
        for (const st of JSON.parse(l).playerStates) onDisk.set(`${st.athleteId}:${st.worldTime}`, now);
      }
    }
    fs.closeSync(fd);
  } catch {
    // not there yet
  }
}, 5);
const memPoll = setInterval(() => {
  try {
    const m = memory(child.pid);
    memSamples.push({ t: startedAt === null ? 0 : (performance.now() - startedAt) / 1000, ...m });
    lastCpu = { at: performance.now(), cpu: cpuSeconds(child.pid) };
  } catch {
    // ended
  }
}, 1000);

const code = await new Promise((resolve) => child.on('close', resolve));
const endedAt = lastCpu.at;
clearInterval(poll);
clearInterval(memPoll);
await s.close();

const wall = (endedAt - startedAt) / 1000;
const cpu = lastCpu.cpu - cpuAtStart;
const delays = [];
let sent = 0;
for (const l of fs.readFileSync(sentLog, 'utf8').split('\n')) {
  if (l === '') continue;
  const e = JSON.parse(l);
  if (e.playerId !== 1001) continue;
  sent++;
  const at = onDisk.get(`${e.state.id}:${e.state.worldTime}`);
  if (at !== undefined) delays.push(at - e.at);
}
delays.sort((a, b) => a - b);
const q = (p) => delays[Math.min(delays.length - 1, Math.floor(p * delays.length))];
const hwm = Math.max(...memSamples.map((m) => m.hwm));
const firstQuarter = memSamples.filter((m) => m.t > 0 && m.t <= wall / 4).map((m) => m.rss);
const lastQuarter = memSamples.filter((m) => m.t >= (3 * wall) / 4).map((m) => m.rss);
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
console.log(
  JSON.stringify({
    node: process.version,
    riders: opts.riders,
    hz: opts.hz,
    clock: opts.clock,
    raceSeconds: Math.round(wall * opts.clock),
    exit: code,
    wallSeconds: Number(wall.toFixed(1)),
    cpuSeconds: Number(cpu.toFixed(2)),
    cpuPercentOfOneCore: Number(((100 * cpu) / wall).toFixed(2)),
    peakMemoryMiB: Number(hwm.toFixed(1)),
    rssFirstQuarterMiB: Number(mean(firstQuarter).toFixed(1)),
    rssLastQuarterMiB: Number(mean(lastQuarter).toFixed(1)),
    statesSent: sent,
    statesOnDisk: delays.length,
    sendToDiskMs: { p50: q(0.5), p99: q(0.99), max: delays.at(-1) },
    captureMB: Number((fs.statSync(out).size / 1e6).toFixed(1)),
  }),
);
fs.rmSync(work, { recursive: true, force: true });

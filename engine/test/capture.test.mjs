// The capture the engine writes: its envelope, its record kinds, the
// simulated field, repeatable content and simulated time.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { engineEnv, ISO_UTC, readCapture, runEngine, startEngine, tempDir, windowArgs } from './helpers.mjs';

async function capture(t, { seconds = 120, env = {}, autoPen = false } = {}) {
  const out = path.join(tempDir(t), 'a.jsonl');
  const r = await runEngine(windowArgs(out, { seconds, autoPen }), { env: engineEnv(env) });
  assert.equal(r.code, 0, r.lines.join('\n'));
  return { out, ...readCapture(out) };
}

function targetStates(records, target = 42) {
  return records.filter((r) => r.kind === 'states').flatMap((r) => r.playerStates.filter((s) => s.athleteId === target));
}

describe('capture format', () => {
  test('start first, end last, and every line carries receivedAt and monotonicNs', async (t) => {
    const { text, records } = await capture(t, { env: { VANTOR_SIM_RIDERS: '30', VANTOR_SIM_SEED: '5' } });
    assert.notEqual(text.charCodeAt(0), 0xfeff);
    assert.equal(text.includes('\r'), false);
    assert.equal(text.endsWith('\n'), true);
    assert.equal(text.includes('\n\n'), false);

    const start = records[0];
    assert.equal(start.kind, 'start');
    assert.equal(start.target, 42);
    assert.equal(start.format, 'experimental-sauce-states-v1');
    assert.equal(typeof start.upstreamCommit, 'string');
    assert.deepEqual(start.localPatch, { id: 'vantor-simulator', mode: 'simulation', seed: 5, riders: 30, timeScale: 'max' });
    assert.equal(records.filter((r) => r.kind === 'start').length, 1);
    assert.equal(records.filter((r) => r.kind === 'end').length, 1);
    assert.equal(records.at(-1).kind, 'end');

    let previous = -1n;
    const wall0 = Date.parse(start.receivedAt);
    const mono0 = BigInt(start.monotonicNs);
    for (const r of records) {
      assert.match(r.receivedAt, ISO_UTC);
      assert.match(r.monotonicNs, /^[0-9]+$/);
      const ns = BigInt(r.monotonicNs);
      assert.ok(ns >= previous, 'monotonicNs never decreases');
      previous = ns;
      // Both clocks tell the same simulated time.
      const ms = Number((ns - mono0) / 1000000n);
      assert.ok(Math.abs(Date.parse(r.receivedAt) - wall0 - ms) <= 1);
    }
    assert.deepEqual([...new Set(records.map((r) => r.kind))].sort(), ['diagnostic', 'end', 'profiles', 'start', 'states', 'status']);
  });

  for (const riders of [20, 200]) {
    test(`a field of ${riders}: every rider seen, with a profile, a name and a usable weight`, async (t) => {
      const { records } = await capture(t, { seconds: 60, env: { VANTOR_SIM_RIDERS: String(riders) } });
      const seen = new Set(records.filter((r) => r.kind === 'states').flatMap((r) => r.playerStates.map((s) => s.athleteId)));
      assert.equal(seen.size, riders);
      assert.ok(seen.has(42));
      const profiles = records.filter((r) => r.kind === 'profiles').flatMap((r) => r.profiles);
      assert.deepEqual(new Set(profiles.map((p) => p.athleteId)), seen);
      for (const p of profiles) {
        assert.ok(Number.isInteger(p.athleteId));
        assert.ok(p.name.trim().length > 0, JSON.stringify(p));
        const weight = p.weight_kg ?? p.weight;
        assert.ok(weight > 40 && weight < 120, JSON.stringify(p));
      }
      for (const r of records.filter((rec) => rec.kind === 'states')) {
        assert.ok(['udp', 'tcp'].includes(r.source));
        assert.ok(r.playerStates.length >= 1 && r.playerStates.length <= 24);
      }
    });
  }

  test('rider states look like a race: speeds, power, heart rate, cadence, positions and world time', async (t) => {
    const { records } = await capture(t, { seconds: 600, env: { VANTOR_SIM_PEN_DELAY: '0' } });
    const states = records.filter((r) => r.kind === 'states').flatMap((r) => r.playerStates);
    for (const s of states) {
      assert.ok(s.speed >= 0 && s.speed < 95, `speed ${s.speed}`);
      assert.ok(Number.isInteger(s.power) && s.power >= 0 && s.power < 2000, `power ${s.power}`);
      assert.ok(s.heartrate >= 40 && s.heartrate <= 210, `heart rate ${s.heartrate}`);
      assert.ok(s.cadence >= 0 && s.cadence <= 130, `cadence ${s.cadence}`);
      assert.ok(s.lanePosition >= -1 && s.lanePosition <= 1);
      assert.ok(Number.isInteger(s.worldTime));
    }
    // Ten minutes of racing: the target has covered several kilometres at race pace.
    const target = targetStates(records);
    const last = target.at(-1);
    assert.ok(last.eventDistance > 4000 && last.eventDistance < 9000, `eventDistance ${last.eventDistance}`);
    const racing = target.filter((s) => s.eventDistance > 500).map((s) => s.speed);
    const mean = racing.reduce((a, b) => a + b, 0) / racing.length;
    assert.ok(mean > 28 && mean < 50, `mean speed ${mean}`);
    // The target's world time advances with every state, and the distance ridden never shrinks.
    for (let i = 1; i < target.length; i++) {
      assert.ok(target[i].worldTime > target[i - 1].worldTime);
      assert.ok(target[i].distance >= target[i - 1].distance);
    }
    // The field spreads out: not everyone is in one spot.
    const distances = states.slice(-200).map((s) => s.eventDistance);
    assert.ok(Math.max(...distances) - Math.min(...distances) > 50);
  });

  test('status records carry the connection count and a health level; diagnostics a category', async (t) => {
    const { records } = await capture(t, { seconds: 120 });
    const status = records.filter((r) => r.kind === 'status');
    assert.ok(status.length >= 12);
    for (const r of status) {
      assert.equal(r.connection.connectCount, 1);
      assert.equal(r.health.level, 'ok');
    }
    const diagnostics = records.filter((r) => r.kind === 'diagnostic');
    assert.ok(diagnostics.length >= 2);
    for (const r of diagnostics) assert.equal(typeof r.category, 'string');
    assert.ok(diagnostics.some((r) => r.payloadType !== undefined));
  });

  test('non-ASCII names are written as UTF-8', async (t) => {
    const { text } = await capture(t, { seconds: 5, env: { VANTOR_SIM_RIDERS: '200' } });
    assert.match(text, /[åäöÅÄÖéø]/);
  });
});

describe('simulation controls', () => {
  test('one seed gives the same race, apart from the times', async (t) => {
    // The capture's size so far counts the bytes of those times too, whose
    // texts differ in length from run to run.
    const timeKeys = new Set(['receivedAt', 'monotonicNs', 'worldTime', 'captureBytes']);
    const strip = (records) => records.map((r) => JSON.stringify(r, (k, v) => (timeKeys.has(k) ? undefined : v)));
    const a = await capture(t, { seconds: 60, env: { VANTOR_SIM_SEED: '77' } });
    const b = await capture(t, { seconds: 60, env: { VANTOR_SIM_SEED: '77' } });
    const c = await capture(t, { seconds: 60, env: { VANTOR_SIM_SEED: '78' } });
    assert.deepEqual(strip(a.records), strip(b.records));
    assert.notDeepEqual(strip(a.records.slice(1)), strip(c.records.slice(1)));
  });

  test('a time scale runs a long race quickly with the capture in simulated time', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const began = Date.now();
    const r = await runEngine(windowArgs(out, { seconds: 600 }), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: '300' }) });
    const realSeconds = (Date.now() - began) / 1000;
    assert.equal(r.code, 0);
    const { records } = readCapture(out);
    const captured = Number(BigInt(records.at(-1).monotonicNs) - BigInt(records[0].monotonicNs)) / 1e9;
    assert.equal(captured, 600);
    assert.ok(realSeconds < 60, `took ${realSeconds} s`);
    assert.equal(records[0].localPatch.timeScale, 300);
  });

  test('at real time the capture follows the wall clock', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: '1' }) });
    await run.waitFor(/^REC_STARTED:/);
    const started = Date.now();
    await new Promise((resolve) => setTimeout(resolve, 700));
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0);
    const { records } = readCapture(out);
    assert.ok(Math.abs(Date.parse(records[0].receivedAt) - started) < 1500);
    assert.ok(Math.abs(Date.parse(records.at(-1).receivedAt) - Date.now()) < 1500);
    assert.ok(targetStates(records).length >= 2);
    assert.ok(fs.statSync(out).size > 0);
  });
});

// A capture from every clean way of recording passes our own inspection
// without a concern and is saved as a verified package by our own tool.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  engineEnv,
  inspect,
  readCapture,
  runEngine,
  runTool,
  SAMPLE_RACE,
  SAMPLE_TARGET,
  SAVE_TOOL,
  startEngine,
  tempDir,
  toolsMissing,
  windowArgs,
} from './helpers.mjs';

function assertSavesCleanly(t, out, { stopReason }) {
  const report = inspect(out);
  assert.deepEqual(report.concerns, []);
  assert.equal(report.assessment, 'no_flagged_capture_problems');
  assert.equal(report.stopReason, stopReason);
  assert.equal(report.malformedLines, 0);
  assert.ok(report.target.observations > 0);

  const pkg = path.join(path.dirname(out), 'package');
  const saved = runTool(SAVE_TOOL, [out, '--output-dir', pkg, '--name', 'Simulerat lopp']);
  assert.equal(saved.status, 0, saved.stderr);
  assert.match(saved.stdout, /Sparat och verifierat/);
  const manifest = JSON.parse(fs.readFileSync(path.join(pkg, 'manifest.json'), 'utf8'));
  assert.equal(manifest.compression.verified, true);
  assert.equal(manifest.analysisInput.observations, report.observations);
  assert.deepEqual(manifest.concerns, []);
  assert.ok(fs.existsSync(path.join(pkg, 'recording.sqlite3')));
}

async function recordUntil(t, args, env, lineBeforeStop, send = []) {
  const run = startEngine(args, { env: engineEnv(env) });
  for (const [wait, line] of send) {
    await run.waitFor(wait);
    run.send(line);
  }
  await run.waitFor(lineBeforeStop);
  run.send('STOP');
  const r = await run.done;
  assert.equal(r.code, 0, r.lines.join('\n'));
}

describe('captures of every clean mode save without concerns', { skip: toolsMissing }, () => {
  test('REC, then STOP', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    await recordUntil(t, windowArgs(out), { VANTOR_SIM_TIME_SCALE: '60' }, /^ALL GOOD .* på 40 s/);
    assertSavesCleanly(t, out, { stopReason: 'user_stop' });
  });

  test('REC, until the duration is reached', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 300 }), { env: engineEnv({ VANTOR_SIM_RIDERS: '120' }) });
    assert.equal(r.code, 0);
    assertSavesCleanly(t, out, { stopReason: 'duration_complete' });
  });

  test('pen watch, recording from the pen entry', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { autoPen: true, seconds: 300 }), { env: engineEnv({ VANTOR_SIM_PEN_DELAY: '30' }) });
    assert.equal(r.code, 0);
    assert.ok(r.lines.some((l) => /^REC_STARTED: pen_entry/.test(l)));
    assertSavesCleanly(t, out, { stopReason: 'duration_complete' });
  });

  test('pen watch, REC before the pen entry, then STOP', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    await recordUntil(
      t,
      windowArgs(out, { autoPen: true }),
      { VANTOR_SIM_TIME_SCALE: '60', VANTOR_SIM_PEN_DELAY: 'never' },
      /^ALL GOOD – 42 syns/,
      [[/^ARMED:/, 'REC']],
    );
    assertSavesCleanly(t, out, { stopReason: 'user_stop' });
  });

  test('replay of the sample race', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { target: SAMPLE_TARGET }), { env: engineEnv({ VANTOR_SIM_REPLAY: SAMPLE_RACE }) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assertSavesCleanly(t, out, { stopReason: 'duration_complete' });
  });

  test('replay of a capture of this engine, stopped by STOP', async (t) => {
    const dir = tempDir(t);
    const first = path.join(dir, 'first.jsonl');
    assert.equal((await runEngine(windowArgs(first, { seconds: 120 }))).code, 0);
    const out = path.join(dir, 'replayed.jsonl');
    await recordUntil(t, windowArgs(out), { VANTOR_SIM_REPLAY: first, VANTOR_SIM_TIME_SCALE: '60' }, /^ALL GOOD .* på 20 s/);
    assert.ok(readCapture(out).records.length > 20);
    assertSavesCleanly(t, out, { stopReason: 'user_stop' });
  });
});

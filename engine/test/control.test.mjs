// REC and STOP on standard input, pen watching, the duration limit and the
// other ways a run ends: the output lines, the exit code and the capture.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { engineEnv, readCapture, REPO_DIR, runEngine, startEngine, tempDir, windowArgs } from './helpers.mjs';

// Real-time runs: simulated seconds per real second.
const SCALE = '50';

function lineKinds(lines) {
  return lines.map((l) => l.split(/[ :]/)[0]);
}

function kinds(records) {
  return records.map((r) => r.kind);
}

describe('manual recording', () => {
  test('records at once, reports health, and STOP ends it cleanly with user_stop', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE }) });
    await run.waitFor(/^REC_STARTED:/);
    assert.ok(fs.existsSync(out), 'the capture exists when REC_STARTED is reported');
    await run.waitFor(/^ALL GOOD/);
    await run.waitFor(/^ALL GOOD .* på 20 s\./);
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.deepEqual(
      lineKinds(r.lines).filter((k, i, all) => k !== all[i - 1]),
      ['Ansluter', 'STARTAR', 'REC_STARTED', 'ALL', 'Avslutat'],
    );
    assert.match(r.lines[0], /^Ansluter till Zwift/);
    assert.match(r.lines[1], /^STARTAR inspelning av 42 \(simulerat lopp med 24 ryttare\)\.$/);
    assert.match(r.lines[2], /^REC_STARTED: manual – /);
    assert.doesNotMatch(r.lines[2], /pen_entry/);
    assert.match(r.lines.at(-1), /^Avslutat: inspelningen stoppades efter [\d,]+ s\. \d+ rader, [\d,]+ MB i .*a\.jsonl\.$/);
    const { records, tail } = readCapture(out);
    assert.equal(tail, '');
    assert.equal(records[0].kind, 'start');
    assert.deepEqual(records.at(-1).kind, 'end');
    assert.equal(records.at(-1).reason, 'user_stop');
  });

  test('the duration limit ends the recording with duration_complete after exactly that capture time', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 30 }));
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^Avslutat: inspelningstiden 30 s är nådd\./);
    const { records } = readCapture(out);
    const end = records.at(-1);
    assert.equal(end.reason, 'duration_complete');
    const ns = (rec) => BigInt(rec.monotonicNs);
    assert.equal(ns(end) - ns(records[0]), 30n * 1000000000n);
  });

  test('REC while recording changes nothing; unknown lines are ignored; STOP may carry spaces and CR LF', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE }) });
    await run.waitFor(/^REC_STARTED:/);
    for (const line of ['REC', 'stop', 'STOPP', 'HELLO', '', 'REC STOP', '{"cmd":"STOP"}']) run.send(line);
    await run.waitFor(/^ALL GOOD/);
    assert.equal(run.child.exitCode, null, 'still running');
    run.child.stdin.write('  STOP \r\n');
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(r.lines.filter((l) => l.startsWith('REC_STARTED:')).length, 1);
    assert.equal(readCapture(out).records.at(-1).reason, 'user_stop');
  });

  test('STOP while still connecting ends the run without a file', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: '0.5' }), input: ['STOP'] });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.deepEqual(lineKinds(r.lines), ['Ansluter', 'Avslutat']);
    assert.match(r.lines.at(-1), /Ingen inspelning skapades\.$/);
    assert.equal(fs.existsSync(out), false);
  });

  test('runs straight from the source tree as node engine/record.mjs', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 10 }), { cwd: REPO_DIR, script: path.join('engine', 'record.mjs') });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(readCapture(out).records.at(-1).reason, 'duration_complete');
  });

  test('without --control standard input is not read', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const args = windowArgs(out, { seconds: 20 }).filter((a) => a !== '--control');
    const r = await runEngine(args, { input: ['STOP'], closeInput: true });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(readCapture(out).records.at(-1).reason, 'duration_complete');
  });
});

describe('pen watch', () => {
  test('ARMED first, then REC_STARTED with pen_entry when the target enters the pen', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out, { autoPen: true }), {
      env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE, VANTOR_SIM_PEN_DELAY: '25' }),
    });
    await run.waitFor(/^ARMED:/);
    await run.waitFor(/^ALL GOOD – ansluten/);
    assert.equal(fs.existsSync(out), false, 'nothing is written while watching');
    await run.waitFor(/^REC_STARTED: pen_entry/);
    await run.waitFor(/^ALL GOOD – 42 syns/);
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.deepEqual(
      lineKinds(r.lines).filter((k, i, all) => k !== all[i - 1]),
      ['Ansluter', 'STARTAR', 'ARMED', 'ALL', 'REC_STARTED', 'ALL', 'Avslutat'],
    );
    assert.match(r.lines[1], /^STARTAR bevakning av 42 /);
    const { records } = readCapture(out);
    assert.equal(records[1].kind, 'status');
    assert.equal(records[1].health.trigger, 'pen_entry');
    // The target is in the pen when recording starts: standing still, in the event.
    const first = records.find((r) => r.kind === 'states').playerStates.find((s) => s.athleteId === 42);
    assert.equal(first.speed, 0);
    assert.notEqual(first.eventSubgroupId, 0);
    assert.equal(records.at(-1).reason, 'user_stop');
  });

  test('REC during the watch starts recording at once, marked manual', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out, { autoPen: true }), {
      env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE, VANTOR_SIM_PEN_DELAY: 'never' }),
    });
    await run.waitFor(/^ARMED:/);
    run.send('REC');
    const started = await run.waitFor(/^REC_STARTED:/);
    assert.match(started, /^REC_STARTED: manual/);
    assert.ok(fs.existsSync(out));
    await run.waitFor(/^ALL GOOD – 42 syns/);
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(r.lines.filter((l) => /pen_entry/.test(l)).length, 0);
    const { records } = readCapture(out);
    assert.equal(records[1].health.trigger, 'manual');
    // The target is still riding freely, outside the event.
    const first = records.find((r) => r.kind === 'states').playerStates.find((s) => s.athleteId === 42);
    assert.equal(first.eventSubgroupId, 0);
  });

  test('REC sent while connecting is kept and starts the recording once connected', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out, { autoPen: true }), {
      env: engineEnv({ VANTOR_SIM_TIME_SCALE: '2', VANTOR_SIM_PEN_DELAY: 'never' }),
    });
    run.send('REC');
    await run.waitFor(/^REC_STARTED: manual/);
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0);
    assert.equal(r.lines.filter((l) => l.startsWith('ARMED:')).length, 0);
  });

  test('STOP before the pen is entered: exit 0 and no file', async (t) => {
    const dir = tempDir(t);
    const out = path.join(dir, 'a.jsonl');
    const run = startEngine(windowArgs(out, { autoPen: true }), {
      env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE, VANTOR_SIM_PEN_DELAY: 'never' }),
    });
    await run.waitFor(/^ARMED:/);
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^Avslutat: .*Ingen inspelning skapades\.$/);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('a pen that is never entered within --seconds ends the watch: exit 0 and no file', async (t) => {
    const dir = tempDir(t);
    const r = await runEngine(windowArgs(path.join(dir, 'a.jsonl'), { autoPen: true, seconds: 60 }), {
      env: engineEnv({ VANTOR_SIM_PEN_DELAY: 'never' }),
    });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^Avslutat: 42 gick inte in i fållan inom 60 s\. Ingen inspelning skapades\.$/);
    assert.ok(r.lines.some((l) => l.startsWith('ALL GOOD – ansluten')));
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('the duration counts from the pen entry', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { autoPen: true, seconds: 15 }), { env: engineEnv({ VANTOR_SIM_PEN_DELAY: '10' }) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.match(r.lines.find((l) => l.startsWith('REC_STARTED:')), /pen_entry/);
    const { records } = readCapture(out);
    assert.equal(records.at(-1).reason, 'duration_complete');
    assert.equal(BigInt(records.at(-1).monotonicNs) - BigInt(records[0].monotonicNs), 15n * 1000000000n);
  });
});

describe('other endings', () => {
  test('standard input closing while recording ends the capture as control_closed, exit non-zero', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE }) });
    await run.waitFor(/^REC_STARTED:/);
    run.closeInput();
    const r = await run.done;
    assert.equal(r.code, 4, r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^AVBRUTET – styrningen stängdes\. Inspelningen avslutades\.$/);
    assert.equal(readCapture(out).records.at(-1).reason, 'control_closed');
  });

  test('standard input closing during a pen watch ends it without a file', async (t) => {
    const dir = tempDir(t);
    const run = startEngine(windowArgs(path.join(dir, 'a.jsonl'), { autoPen: true }), {
      env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE, VANTOR_SIM_PEN_DELAY: 'never' }),
    });
    await run.waitFor(/^ARMED:/);
    run.closeInput();
    const r = await run.done;
    assert.equal(r.code, 4);
    assert.match(r.lines.at(-1), /^AVBRUTET – styrningen stängdes\. Ingen inspelning skapades\.$/);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('a window that went away (output and input closed) still leaves an ended capture', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE }) });
    await run.waitFor(/^REC_STARTED:/);
    run.child.stdout.destroy();
    run.child.stderr.destroy();
    // Health lines keep coming, into a closed pipe, for a while.
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.equal(run.child.exitCode, null, 'still recording');
    run.closeInput();
    const r = await run.done;
    assert.equal(r.code, 4);
    assert.equal(readCapture(out).records.at(-1).reason, 'control_closed');
  });

  test('SIGTERM while recording ends the capture as interrupted with exit 143', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_TIME_SCALE: SCALE }) });
    await run.waitFor(/^ALL GOOD/);
    run.child.kill('SIGTERM');
    const r = await run.done;
    assert.equal(r.code, 143, r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^AVBRUTET – insamlaren avbröts\. Inspelningen avslutades\.$/);
    assert.equal(readCapture(out).records.at(-1).reason, 'interrupted');
  });
});

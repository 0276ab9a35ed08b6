// Injected faults and a killed engine: what each prints, how it exits and
// what it leaves in the capture.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { engineEnv, inspect, readCapture, RECORD_MJS, runEngine, startEngine, tempDir, toolsMissing, windowArgs } from './helpers.mjs';

function faultEnv(fault, extra = {}) {
  return engineEnv({ VANTOR_SIM_FAULT: fault, VANTOR_SIM_FAULT_AT: '20', ...extra });
}

function secondsBetween(a, b) {
  return Number(BigInt(b.monotonicNs) - BigInt(a.monotonicNs)) / 1e9;
}

describe('injected faults', () => {
  test('feed gap: VARNING while the target is silent, health warnings in the capture, clean exit', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 60 }), { env: faultEnv('gap', { VANTOR_SIM_GAP_SECONDS: '15' }) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    const warnings = r.lines.filter((l) => l.startsWith('VARNING'));
    assert.match(warnings[0], /^VARNING – inga uppdateringar från 42 på 10,\d s\. Kontrollera Zwift och nätverket\.$/);
    // Health reports resume after the gap.
    const lastWarning = r.lines.lastIndexOf(warnings.at(-1));
    assert.ok(r.lines.slice(lastWarning).some((l) => l.startsWith('ALL GOOD')));
    assert.match(r.lines.at(-1), /^Avslutat: inspelningstiden 60 s är nådd\./);

    const { records } = readCapture(out);
    const targetTimes = records
      .filter((rec) => rec.kind === 'states' && rec.playerStates.some((s) => s.athleteId === 42))
      .map((rec) => rec);
    let longest = 0;
    for (let i = 1; i < targetTimes.length; i++) longest = Math.max(longest, secondsBetween(targetTimes[i - 1], targetTimes[i]));
    assert.equal(longest, 15.25);
    const levels = records.filter((rec) => rec.kind === 'status').map((rec) => rec.health.level);
    assert.ok(levels.includes('warning'));
    assert.ok(records.some((rec) => rec.kind === 'diagnostic' && rec.category === 'feed_stall'));
    assert.equal(records.at(-1).reason, 'duration_complete');
  });

  test('feed gap: the inspection flags the gap and the health warnings', { skip: toolsMissing }, async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 60 }), { env: faultEnv('gap') });
    assert.equal(r.code, 0);
    assert.deepEqual(inspect(out).concerns, [
      'Target had a gap over 10 seconds in arrivals or advancing updates.',
      'Live health checks recorded warnings or a stop condition.',
    ]);
  });

  test('malformed line: one cut-off line in the middle, VARNING, the recording goes on to a clean end', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 40 }), { env: faultEnv('malformed') });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.ok(r.lines.includes('VARNING – en ofullständig rad skrevs i inspelningen (simulerat fel).'));
    const lines = fs.readFileSync(out, 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    const broken = lines.filter((l) => {
      try {
        JSON.parse(l);
        return false;
      } catch {
        return true;
      }
    });
    assert.equal(broken.length, 1);
    assert.ok(lines.indexOf(broken[0]) > 1 && lines.indexOf(broken[0]) < lines.length - 1);
    assert.equal(JSON.parse(lines.at(-1)).reason, 'duration_complete');
    if (!toolsMissing) {
      const report = inspect(out);
      assert.equal(report.malformedLines, 1);
      assert.deepEqual(report.concerns, ['Malformed/incomplete lines were found.']);
    }
  });

  test('abort: AVBRUTET, exit 4, and a partial capture ended as connection_lost', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out), { env: faultEnv('abort') });
    assert.equal(r.code, 4, r.lines.join('\n'));
    assert.equal(r.lines.at(-1), 'AVBRUTET – anslutningen till Zwift bröts (simulerat fel). Inspelningen avslutades.');
    const { records, tail } = readCapture(out);
    assert.equal(tail, '');
    assert.ok(records.filter((rec) => rec.kind === 'states').length > 10);
    assert.equal(records.at(-1).kind, 'end');
    assert.equal(records.at(-1).reason, 'connection_lost');
    assert.equal(secondsBetween(records[0], records.at(-1)), 20);
    if (!toolsMissing) {
      const report = inspect(out);
      assert.equal(report.endedCleanly, false);
      assert.equal(report.stopReason, 'connection_lost');
      assert.deepEqual(report.concerns, ['Capture did not finish or stop cleanly.']);
    }
  });

  test('crash: an uncaught TypeError on the output, exit 1, the capture cut short with whole lines', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out), { env: faultEnv('crash') });
    assert.equal(r.code, 1, r.lines.join('\n'));
    // The window recognises the error by its name and a colon on a line of its own.
    assert.ok(
      r.lines.some((l) => /^TypeError: /.test(l.trim())),
      r.lines.join('\n'),
    );
    assert.ok(!r.lines.some((l) => /^(Avslutat:|AVBRUTET)/.test(l)));
    const { records, tail } = readCapture(out);
    assert.equal(tail, '');
    assert.equal(records[0].kind, 'start');
    assert.notEqual(records.at(-1).kind, 'end');
    assert.ok(records.filter((rec) => rec.kind === 'states').length > 10);
  });

  test('login refused: AVBRYT that says to check the ghost account, exit 3, no file', async (t) => {
    const dir = tempDir(t);
    for (const autoPen of [false, true]) {
      const r = await runEngine(windowArgs(path.join(dir, 'a.jsonl'), { autoPen }), { env: faultEnv('login') });
      assert.equal(r.code, 3, r.lines.join('\n'));
      assert.equal(r.lines.length, 2);
      assert.match(r.lines[0], /^Ansluter /);
      assert.equal(
        r.lines[1],
        'AVBRYT – spökkontot kunde inte logga in (Zwift avvisade inloggningen). Kontrollera användarnamn och lösenord i inställningarna.',
      );
    }
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('a fault set for after the end never strikes', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { seconds: 10 }), { env: faultEnv('abort,crash,malformed') });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(readCapture(out).records.at(-1).reason, 'duration_complete');
  });

  test('size limit: a warning near the limit, then the capture ends as size_limit within it', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const limit = 2 * 1024 * 1024;
    const r = await runEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_MAX_BYTES: String(limit) }) });
    assert.equal(r.code, 4, r.lines.join('\n'));
    assert.ok(r.lines.some((l) => /^VARNING – inspelningsfilen närmar sig storleksgränsen/.test(l)));
    assert.match(r.lines.at(-1), /^AVBRUTET – inspelningsfilen nådde storleksgränsen/);
    assert.ok(fs.statSync(out).size <= limit);
    assert.equal(readCapture(out).records.at(-1).reason, 'size_limit');
  });
});

describe('capture that cannot be written', () => {
  test('a write refused by the system (file size limit) ends the run with AVBRUTET and exit 4', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    // ulimit -f counts 1024-byte blocks; Node ignores SIGXFSZ, so the write fails with EFBIG.
    const r = await runEngine(['ulimit -f 2048; exec "$0" "$@"', process.execPath, RECORD_MJS, ...windowArgs(out)], {
      node: 'bash',
      script: '-c',
    });
    assert.equal(r.code, 4, r.lines.join('\n'));
    assert.equal(r.lines.at(-1), 'AVBRUTET – inspelningsfilen gick inte att skriva (EFBIG).');
    assert.ok(fs.statSync(out).size <= 2048 * 1024);
    const { records } = readCapture(out);
    assert.equal(records[0].kind, 'start');
    assert.ok(records.length > 10);
  });
});

describe('killed engine', () => {
  test('every complete line of the capture it leaves is a valid record', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out), { env: engineEnv({ VANTOR_SIM_RIDERS: '200' }) });
    await run.waitFor(/^ALL GOOD .* på 300 s/);
    run.child.kill('SIGKILL');
    const r = await run.done;
    assert.equal(r.signal, 'SIGKILL');
    const { lines, records, tail } = readCapture(out);
    assert.ok(lines.length > 100);
    // A kill can land inside a write; then only the last line may be cut.
    assert.doesNotThrow(() => records);
    assert.equal(tail.includes('\n'), false);
    assert.equal(records[0].kind, 'start');
    for (const rec of records) {
      assert.equal(typeof rec.receivedAt, 'string');
      assert.equal(typeof rec.monotonicNs, 'string');
    }
  });
});

// Replay of a given capture: the same records in the same order and spacing,
// written exactly as they stood but with fresh times, and the run ending as
// the replayed capture ended.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { topLevelMembers } from '../src/records.mjs';
import { engineEnv, readCapture, runEngine, SAMPLE_RACE, SAMPLE_TARGET, startEngine, tempDir, windowArgs } from './helpers.mjs';

function withoutEnvelope(line) {
  return topLevelMembers(line)
    .filter((m) => m.key !== 'receivedAt' && m.key !== 'monotonicNs')
    .map((m) => line.slice(m.start, m.end))
    .join(',');
}

function replayEnv(file, extra = {}) {
  return engineEnv({ VANTOR_SIM_REPLAY: file, ...extra });
}

function writeLines(file, records, eol = '\n') {
  fs.writeFileSync(file, records.map((r) => (typeof r === 'string' ? r : JSON.stringify(r))).join(eol) + eol);
}

function rec(kind, second, extra = {}) {
  return { kind, ...extra, receivedAt: `2026-10-20T00:00:${String(second).padStart(2, '0')}Z`, monotonicNs: String(second * 1e9) };
}

const STATES = (second, worldTime = second * 1000) =>
  rec('states', second, { source: 'udp', playerStates: [{ athleteId: 42, worldTime, power: 200.0 }] });

describe('replay', () => {
  test('the sample race comes back record for record, members untouched, times fresh', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const began = Date.now();
    const r = await runEngine(windowArgs(out, { target: SAMPLE_TARGET }), { env: replayEnv(SAMPLE_RACE) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.match(r.lines[1], /^STARTAR inspelning av 2851123 \(uppspelning av sample-race\.jsonl\)\.$/);
    assert.match(r.lines.at(-1), /^Avslutat: uppspelningen är klar \(duration_complete\)\./);

    const original = fs.readFileSync(SAMPLE_RACE, 'utf8').trimEnd().split('\n');
    const { lines, records } = readCapture(out);
    const origStart = JSON.parse(original[0]);
    assert.equal(records[0].target, SAMPLE_TARGET);
    assert.equal(records[0].upstreamCommit, origStart.upstreamCommit);
    assert.deepEqual(records[0].localPatch, { id: 'vantor-simulator', mode: 'replay', replayOf: 'sample-race.jsonl' });
    assert.ok(Math.abs(Date.parse(records[0].receivedAt) - began) < 60000, 'fresh wall-clock times');

    // The engine's own records (status, diagnostics) are interleaved; the
    // replayed ones appear in order with every other member as written.
    const own = (l) => /^"kind":"status","connection":\{"connectCount":1,"state":"connected","realm"/.test(l);
    const replayed = lines.slice(1, -1).map(withoutEnvelope).filter((l) => !own(l));
    const expected = original.slice(1, -1).map(withoutEnvelope);
    assert.deepEqual(replayed, expected);
    // Numbers keep their written form (8.70 is not shortened to 8.7).
    assert.ok(lines.some((l) => l.includes('"altitude":8.70')));

    // Spacing: each record's offset from the start equals the original's.
    const mono = (line) => BigInt(JSON.parse(line).monotonicNs);
    const origOffsets = original.slice(1).map((l) => mono(l) - mono(original[0]));
    const replayedLines = lines.slice(1).filter((l) => !own(withoutEnvelope(l)));
    const newOffsets = replayedLines.map((l) => mono(l) - mono(lines[0]));
    assert.equal(newOffsets.length, origOffsets.length);
    for (let i = 0; i < newOffsets.length; i++) {
      const diff = newOffsets[i] - origOffsets[i];
      assert.ok(diff >= -1000n && diff <= 1000n, `record ${i}: ${newOffsets[i]} vs ${origOffsets[i]}`);
    }
    assert.equal(records.at(-1).reason, 'duration_complete');
  });

  test('--seconds shorter than the replayed capture ends it as duration_complete at that time', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { target: SAMPLE_TARGET, seconds: 10 }), { env: replayEnv(SAMPLE_RACE) });
    assert.equal(r.code, 0);
    const { records } = readCapture(out);
    assert.equal(records.at(-1).reason, 'duration_complete');
    assert.equal(BigInt(records.at(-1).monotonicNs) - BigInt(records[0].monotonicNs), 10n * 1000000000n);
  });

  test('a target other than the replayed one is warned about', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const r = await runEngine(windowArgs(out, { target: 42 }), { env: replayEnv(SAMPLE_RACE) });
    assert.ok(r.lines.includes('VARNING – uppspelningsfilen följer 2851123, inte 42.'), r.lines.join('\n'));
  });

  test('a capture that ended uncleanly replays to the same unclean end and a non-zero exit', async (t) => {
    const dir = tempDir(t);
    const cases = [
      ['lost.jsonl', [rec('start', 0, { target: 42 }), STATES(1), STATES(2), rec('end', 3, { reason: 'connection_lost' })], 'connection_lost'],
      ['cut.jsonl', [rec('start', 0, { target: 42 }), STATES(1), STATES(2)], 'replay_incomplete'],
      ['noreason.jsonl', [rec('start', 0, { target: 42 }), STATES(1), rec('end', 2)], 'replay_incomplete'],
    ];
    for (const [name, records, reason] of cases) {
      const file = path.join(dir, name);
      writeLines(file, records);
      const out = path.join(dir, `out-${name}`);
      const r = await runEngine(windowArgs(out), { env: replayEnv(file) });
      assert.equal(r.code, 4, r.lines.join('\n'));
      assert.equal(r.lines.at(-1), 'AVBRUTET – uppspelningsfilen slutade utan giltigt avslut.');
      const got = readCapture(out).records;
      assert.equal(got.at(-1).reason, reason);
      assert.equal(got.filter((x) => x.kind === 'states').length, records.filter((x) => x.kind === 'states').length);
    }
  });

  test('unreadable lines are skipped and counted; CR LF and integer clocks are read', async (t) => {
    const dir = tempDir(t);
    const file = path.join(dir, 'mixed.jsonl');
    const lines = [
      JSON.stringify(rec('start', 0, { target: 42 })),
      JSON.stringify(STATES(1)),
      '{"kind":"states","playerStates":[',
      '[1,2,3]',
      JSON.stringify({ kind: 'states', playerStates: [] }),
      JSON.stringify({ ...STATES(2), monotonicNs: 2e9 }),
      JSON.stringify({ kind: 'chat', text: 'Kör hårt! 💪 "citat" {}', receivedAt: 'x', monotonicNs: ' 2500000000 ' }),
      JSON.stringify(rec('end', 3, { reason: 'user_stop' })),
      JSON.stringify(STATES(4)),
    ];
    writeLines(file, lines, '\r\n');
    const out = path.join(dir, 'out.jsonl');
    const r = await runEngine(windowArgs(out), { env: replayEnv(file) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.ok(r.lines.includes('VARNING – 3 oläsbara rader i uppspelningsfilen hoppades över.'), r.lines.join('\n'));
    const got = readCapture(out).records;
    assert.deepEqual(
      got.map((x) => x.kind),
      ['start', 'status', 'states', 'states', 'chat', 'end'],
    );
    assert.equal(got[4].text, 'Kör hårt! 💪 "citat" {}');
    assert.equal(got.at(-1).reason, 'user_stop');
    assert.equal(BigInt(got[4].monotonicNs) - BigInt(got[0].monotonicNs), 2500000000n);
  });

  test('pen watch over a replay: ARMED, then the pen entry, then the replayed records', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const run = startEngine(windowArgs(out, { target: SAMPLE_TARGET, autoPen: true }), {
      env: replayEnv(SAMPLE_RACE, { VANTOR_SIM_TIME_SCALE: '20', VANTOR_SIM_PEN_DELAY: '4' }),
    });
    await run.waitFor(/^ARMED:/);
    assert.equal(fs.existsSync(out), false);
    await run.waitFor(/^REC_STARTED: pen_entry/);
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(readCapture(out).records.at(-1).reason, 'duration_complete');
  });
});

// Recording a race from the Zwift stand-in over the real protocol: sign-in,
// the sealed relay, and every state the server sent in the capture exactly
// once with its values; the capture then passes our own tools.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  ANALYSE_TOOL,
  assertCaptureHoldsSent,
  captureStates,
  inspect,
  readCapture,
  runEngine,
  runTool,
  SAVE_TOOL,
  standinFor,
  startEngine,
  tempDir,
  toolsMissing,
  windowArgs,
  zwiftEnvFor,
} from './helpers.mjs';

const TARGET = 2851123;

function endTime(records) {
  return Date.parse(records.at(-1).receivedAt);
}

describe('a race recorded from the stand-in', { concurrency: true }, () => {
  test('REC until the duration: every state sent is in the capture once, profiles, and the tools take it', async (t) => {
    const s = await standinFor(t, { riders: 30, hz: 2, penAt: 2, blankNames: 4 });
    const out = path.join(tempDir(t), 'race.jsonl');
    const r = await runEngine(windowArgs(out, { target: TARGET, seconds: 12 }), { env: zwiftEnvFor(s) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.deepEqual(
      r.lines.slice(0, 3),
      ['Ansluter till Zwift med spökkontot …', `STARTAR inspelning av ${TARGET} (Zwift).`, `REC_STARTED: manual – inspelningen har startat (${out}).`],
    );
    assert.ok(r.lines.some((l) => new RegExp(`^ALL GOOD – ${TARGET} syns, \\d+ ryttare`).test(l)), r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^Avslutat: inspelningstiden 12 s är nådd\./);

    const { records } = readCapture(out);
    assert.equal(records[0].kind, 'start');
    assert.equal(records[0].upstreamCommit, 'vantor-state-decoding-3');
    assert.equal(records.at(-1).reason, 'duration_complete');
    // Nothing lost, nothing invented; the last moment may still be in flight.
    const matched = assertCaptureHoldsSent(assert, records, s.sentStates(), { until: endTime(records) - 500 });
    assert.ok(matched.filter((e) => e.state.id === TARGET).length >= 15, 'the target at 2 Hz');
    // The watcher asks often enough that no state of the target is replaced
    // by a newer one before it is sent: its states come one period apart.
    const times = captureStates(records).filter((c) => c.state.athleteId === TARGET).map((c) => c.state.worldTime);
    const steps = times.slice(1).map((w, i) => w - times[i]);
    assert.ok(steps.filter((d) => d === 500).length >= 0.9 * steps.length, `steps ${steps.join(' ')}`);
    assert.ok(new Set(matched.map((e) => e.state.id)).size >= 10);
    // Route ids run past 2^31 (the race's own is about 3.37e9): a real
    // capture carries them as the simulated one does, unsigned.
    const routes = new Set(captureStates(records).map((c) => c.state.routeId).filter((v) => v !== undefined));
    assert.ok(routes.size >= 1 && [...routes].every((v) => Number.isInteger(v) && v > 2 ** 31), [...routes].join(' '));

    // Every rider seen with a name has one profile record, named as the
    // service has it; the riders without a name have none.
    const served = new Map(s.profiles().map((p) => [p.id, p]));
    const named = (p) => `${p.firstName.trim()} ${p.lastName.trim()}`.trim();
    const profiles = records.filter((x) => x.kind === 'profiles').flatMap((x) => x.profiles);
    const seen = [...new Set(captureStates(records).map((c) => c.state.athleteId))];
    const seenNamed = seen.filter((id) => named(served.get(id)) !== '');
    assert.ok(seenNamed.length < seen.length, 'a blank-named rider was seen');
    assert.deepEqual(profiles.map((p) => p.athleteId).sort(), seenNamed.sort());
    for (const p of profiles) {
      const want = served.get(p.athleteId);
      assert.equal(p.name, named(want));
      assert.equal(p.weight_kg, want.weightInGrams > 0 ? want.weightInGrams / 1000 : undefined);
      assert.equal(p.ftp, want.ftp);
    }
    const lookups = s.events('profiles');
    assert.ok(lookups.length >= 1 && lookups.every((e) => e.ids.length <= 50));

    // The watcher was invisible: watching the target, not riding.
    for (const w of s.events('watch')) {
      assert.deepEqual([w.watchingRiderId, w.justWatching, w.roadTime], [TARGET, true, 0]);
    }
    // Secrets stay out of the output and the capture.
    const text = fs.readFileSync(out, 'utf8') + r.stdout + r.stderr;
    assert.equal(text.includes(s.env.VANTOR_MONITOR_PASSWORD), false);
    assert.equal(text.includes(s.env.VANTOR_MONITOR_USERNAME), false);

    if (toolsMissing) return;
    const report = inspect(out);
    assert.deepEqual(report.concerns, []);
    assert.equal(report.stopReason, 'duration_complete');
    assert.ok(report.target.observations > 0);
    const pkg = path.join(path.dirname(out), 'package');
    const saved = runTool(SAVE_TOOL, [out, '--output-dir', pkg, '--name', 'Lopp från Zwift']);
    assert.equal(saved.status, 0, saved.stderr);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(pkg, 'manifest.json'), 'utf8')).concerns, []);
    if (ANALYSE_TOOL !== '') {
      const analysed = runTool(ANALYSE_TOOL, [pkg, '--out', path.join(path.dirname(out), 'analysis')]);
      assert.equal(analysed.status, 0, analysed.stderr);
      assert.match(analysed.stdout, /^Analysis id: /m);
    }
  });

  test('pen watch: ARMED, then REC_STARTED: pen_entry at the first target state with an event subgroup', async (t) => {
    const s = await standinFor(t, { riders: 20, hz: 2, penAt: 6 });
    const out = path.join(tempDir(t), 'pen.jsonl');
    const run = startEngine(windowArgs(out, { target: TARGET, autoPen: true }), { env: zwiftEnvFor(s) });
    await run.waitFor(/^ARMED: bevakar startfållan för 2851123\./);
    assert.equal(fs.existsSync(out), false);
    await run.waitFor(/^REC_STARTED: pen_entry – 2851123 gick in i startfållan\./);
    await run.waitFor(/^ALL GOOD – 2851123 syns/);
    run.send('STOP');
    const r = await run.done;
    assert.equal(r.code, 0, r.lines.join('\n'));
    const { records } = readCapture(out);
    assert.equal(records.at(-1).reason, 'user_stop');
    const target = captureStates(records).filter((c) => c.state.athleteId === TARGET);
    // The recording opens with the state that showed the pen entry.
    assert.equal(target[0].state.eventSubgroupId, s.subgroup);
    const entered = s.sentStates().find((e) => e.state.id === TARGET && e.state.groupId !== 0);
    assert.equal(target[0].state.worldTime, entered.state.worldTime);
    assert.ok(s.sentStates().some((e) => e.state.id === TARGET && e.state.groupId === 0 && e.playerId === 1001), 'watched before the entry');
    assertCaptureHoldsSent(
      assert,
      records,
      s.sentStates().filter((e) => e.n >= entered.n),
      { until: endTime(records) - 500 },
    );
  });

  test('pen watch without a pen entry ends after --seconds without a file', async (t) => {
    const s = await standinFor(t, { riders: 20, penAt: Infinity });
    const out = path.join(tempDir(t), 'never.jsonl');
    const r = await runEngine(windowArgs(out, { target: TARGET, seconds: 4, autoPen: true }), { env: zwiftEnvFor(s) });
    assert.equal(r.code, 0, r.lines.join('\n'));
    assert.equal(r.lines.at(-1), `Avslutat: ${TARGET} gick inte in i fållan inom 4 s. Ingen inspelning skapades.`);
    assert.equal(fs.existsSync(out), false);
  });
});

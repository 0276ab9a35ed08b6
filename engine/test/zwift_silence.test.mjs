// A target unseen for more than 10 s: the warning says why when it can be
// told, the capture marks it, and everything picks up again afterwards.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';
import { assertCaptureHoldsSent, readCapture, standinFor, startEngine, tempDir, windowArgs, zwiftEnvFor } from './helpers.mjs';

const TARGET = 2851123;

async function silence(t, controlAfterStart, controlLater, laterMs) {
  const s = await standinFor(t, { riders: 20, hz: 2, penAt: 2 });
  const out = path.join(tempDir(t), 'race.jsonl');
  const run = startEngine(windowArgs(out, { target: TARGET, seconds: 20 }), { env: zwiftEnvFor(s) });
  await run.waitFor(/^REC_STARTED:/);
  await sleep(1500);
  s.control(controlAfterStart);
  if (controlLater) {
    await sleep(laterMs);
    s.control(controlLater);
  }
  const r = await run.done;
  assert.equal(r.code, 0, r.lines.join('\n'));
  const { records } = readCapture(out);
  assert.ok(fs.existsSync(out));
  return { s, r, records };
}

describe('a silent target', { concurrency: true }, () => {
  test('the target leaves the course: VARNING that says so, a warning status, ALL GOOD once it is back', async (t) => {
    const { s, r, records } = await silence(t, { targetLeaves: true }, { targetReturns: true }, 12500);
    const i = r.lines.findIndex((l) => l.startsWith('VARNING'));
    assert.match(
      r.lines[i],
      /^VARNING – inga uppdateringar från 2851123 på 1\d(,\d)? s: (Zwift skickar andra ryttare men inte 2851123, som cyklar inte eller har lämnat banan|2851123 cyklar inte just nu)\.$/,
    );
    assert.ok(r.lines.slice(i).some((l) => l.startsWith('ALL GOOD – 2851123 syns igen')), r.lines.join('\n'));
    assert.ok(records.some((x) => x.kind === 'status' && x.health.level === 'warning'));
    assert.ok(records.some((x) => x.kind === 'diagnostic' && x.category === 'feed_stall'));
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: Date.parse(records.at(-1).receivedAt) - 500 });
  });

  test('UDP goes silent: VARNING that the feed stalled, reconnection, and the feed back in the same capture', async (t) => {
    const { s, r, records } = await silence(t, { udpSilentMs: 11500 });
    const warnings = r.lines.filter((l) => l.startsWith('VARNING'));
    assert.ok(warnings.includes('VARNING – reläet slutade svara över UDP. Ansluter igen …'), r.lines.join('\n'));
    assert.ok(
      warnings.some((l) => /^VARNING – inga uppdateringar från 2851123 på 1\d(,\d)? s: (flödet från Zwift har stannat\. Kontrollera nätverket|anslutningen till Zwift är bruten, ansluter igen)\.$/.test(l)),
      r.lines.join('\n'),
    );
    const last = r.lines.findLastIndex((l) => l.startsWith('VARNING'));
    assert.ok(r.lines.slice(last).some((l) => l.startsWith('ALL GOOD – 2851123 syns igen')), r.lines.join('\n'));
    assert.ok(records.some((x) => x.kind === 'status' && x.connection.connectCount >= 2));
    assert.equal(records.at(-1).reason, 'duration_complete');
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: Date.parse(records.at(-1).receivedAt) - 500 });
  });
});

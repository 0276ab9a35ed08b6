// The relay session is renewed before its `expiration` runs out, so a long
// recording keeps its one connection. (The shortest expiration the login can
// give is a minute, so this test takes about one.)

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { assertCaptureHoldsSent, readCapture, runEngine, standinFor, tempDir, windowArgs, zwiftEnvFor } from './helpers.mjs';

test('a relay session of one minute is renewed in time: one connection, one relay login, nothing lost', async (t) => {
  // The session lives 50 s from its login or renewal: without a renewal at
  // three quarters of the minute it would end during the recording.
  const s = await standinFor(t, { riders: 20, hz: 1, penAt: 2, faults: { relayExpiration: 1, relaySessionMs: 50000 } });
  const out = path.join(tempDir(t), 'race.jsonl');
  const r = await runEngine(windowArgs(out, { target: 2851123, seconds: 56 }), { env: zwiftEnvFor(s) });
  assert.equal(r.code, 0, r.lines.join('\n'));
  assert.equal(s.events('relay_login').length, 1);
  const refreshes = s.events('relay_refresh');
  assert.ok(refreshes.length >= 1, JSON.stringify(s.events().filter((e) => e.type !== 'http' && e.type !== 'watch')));
  assert.equal(s.events('relay_session_ended').length, 0);
  const { records } = readCapture(out);
  const statuses = records.filter((x) => x.kind === 'status');
  assert.ok(statuses.every((x) => x.connection.connectCount === 1));
  assert.equal(r.lines.some((l) => l.startsWith('VARNING')), false, r.lines.join('\n'));
  assertCaptureHoldsSent(assert, records, s.sentStates(), { until: Date.parse(records.at(-1).receivedAt) - 500 });
});

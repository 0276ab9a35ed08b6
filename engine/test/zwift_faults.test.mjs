// Faults of the Zwift side, played by the stand-in: what the engine prints,
// records, how it exits and with which end reason. Bad packets and lost
// connections never stop a recording, and a reconnection loses nothing that
// the server sent.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';
import { assertCaptureHoldsSent, captureStates, readCapture, standinFor, startEngine, tempDir, windowArgs, zwiftEnvFor } from './helpers.mjs';

const TARGET = 2851123;

// One engine run against a stand-in with `standin` options. `steps` are
// [line pattern, controls] (or a function of the stand-in) applied once the
// line has appeared.
async function record(t, { standin = {}, seconds = 8, autoPen = false, steps = [], env = {} } = {}) {
  const s = await standinFor(t, { riders: 20, hz: 2, penAt: 2, ...standin });
  const out = path.join(tempDir(t), 'race.jsonl');
  const run = startEngine(windowArgs(out, { target: TARGET, seconds, autoPen }), { env: zwiftEnvFor(s, env) });
  for (const [pattern, action] of steps) {
    await run.waitFor(pattern);
    if (typeof action === 'function') await action(s, run);
    else s.control(action);
  }
  const r = await run.done;
  const records = fs.existsSync(out) ? readCapture(out).records : null;
  return { s, r, out, records, log: r.lines.join('\n') };
}

const started = /^REC_STARTED:/;
const byKind = (records, kind) => records.filter((x) => x.kind === kind);
const until = (records) => Date.parse(records.at(-1).receivedAt) - 500;

describe('signing in', { concurrency: true }, () => {
  test('a refused login: AVBRYT, exit 3, no file, no second try', async (t) => {
    const { s, r, records, log } = await record(t, { standin: { faults: { refuseLogin: true } } });
    assert.equal(r.code, 3, log);
    assert.equal(
      r.lines.at(-1),
      'AVBRYT – spökkontot kunde inte logga in (secure.zwift.com svarade 401). Kontrollera användarnamn och lösenord i inställningarna.',
    );
    assert.equal(records, null);
    assert.equal(s.events('token_refused').length + s.events('token').length, 1);
  });

  test('a certificate the system does not trust is refused, even with NODE_TLS_REJECT_UNAUTHORIZED=0', async (t) => {
    const { s, r, records, log } = await record(t, {
      env: { NODE_EXTRA_CA_CERTS: undefined, NODE_TLS_REJECT_UNAUTHORIZED: '0', VANTOR_ZWIFT_RETRY_SECONDS: 2 },
    });
    assert.equal(r.code, 4, log);
    assert.ok(r.lines.some((l) => /^Ansluter till Zwift … secure\.zwift\.com gick inte att nå \((SELF_SIGNED_CERT_IN_CHAIN|UNABLE_TO_VERIFY_LEAF_SIGNATURE|UNABLE_TO_GET_ISSUER_CERT_LOCALLY)\)/.test(l)), log);
    assert.equal(records, null);
    // Nothing reached the service: no password was sent.
    assert.deepEqual(s.events('token'), []);
    assert.deepEqual(s.events('http'), []);
  });

  test('failing or redirecting services are retried with a wait, then the recording starts', async (t) => {
    const cases = [
      [{ httpStatus: { status: 503, count: 2 } }, /^Ansluter till Zwift … secure\.zwift\.com svarade 503; nytt försök om \d+ s\.$/, 2],
      [{ httpStatus: { status: 429, count: 1, path: '/api/profiles/me', retryAfter: 2 } }, /^Ansluter till Zwift … us-or-rly101\.zwift\.com svarade 429; nytt försök om 2 s\.$/, 1],
      [
        { redirect: { count: 1, location: 'https://example.com/elsewhere' } },
        /^Ansluter till Zwift … secure\.zwift\.com svarade med en omdirigering \(302\), som inte följs; nytt försök om \d+ s\.$/,
        1,
      ],
    ];
    await Promise.all(
      cases.map(async ([faults, line, times]) => {
        const { r, records, log } = await record(t, { standin: { faults }, seconds: 3 });
        assert.equal(r.code, 0, log);
        assert.equal(r.lines.filter((l) => line.test(l)).length, times, log);
        assert.equal(records.at(-1).reason, 'duration_complete');
        assert.ok(captureStates(records).length > 0);
      }),
    );
  });

  test('short-lived tokens are refreshed before they run out; an expired one is replaced', async (t) => {
    const { s, r, records, log } = await record(t, {
      standin: { faults: { tokenLifetimeS: 2 } },
      seconds: 7,
      steps: [[started, async (st) => {
        await sleep(3000);
        st.control({ expireTokensNow: true });
      }]],
    });
    assert.equal(r.code, 0, log);
    assert.ok(s.events('token').filter((e) => e.grant === 'refresh_token').length >= 2, JSON.stringify(s.events('token')));
    assert.equal(records.at(-1).reason, 'duration_complete');
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: until(records) });
  });
});

describe('the relay', { concurrency: true }, () => {
  test('a dropped TCP connection: VARNING, reconnection counted, every state sent recorded', async (t) => {
    const { s, r, records, log } = await record(t, {
      seconds: 9,
      steps: [[started, async (st) => {
        await sleep(2500);
        st.control({ dropTcp: true });
      }]],
    });
    assert.equal(r.code, 0, log);
    assert.ok(r.lines.includes('VARNING – TCP-anslutningen till reläet bröts. Ansluter igen …'), log);
    assert.ok(r.lines.includes('Ansluten till Zwift igen (anslutning 2).'), log);
    const statuses = byKind(records, 'status');
    assert.ok(statuses.some((x) => x.health.phase === 'reconnecting' && x.connection.state === 'reconnecting'));
    assert.ok(statuses.some((x) => x.health.phase === 'reconnected' && x.connection.connectCount === 2));
    assert.equal(records.at(-1).reason, 'duration_complete');
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: until(records) });
    // The outage costs the target no more than the reconnection took.
    const times = captureStates(records).filter((c) => c.state.athleteId === TARGET).map((c) => c.state.worldTime);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] <= 8000, `gap of ${times[i] - times[i - 1]} ms`);
  });

  test('a relay session that ends early is logged in again with a new key', async (t) => {
    const { s, r, records, log } = await record(t, { standin: { faults: { relaySessionMs: 3000 } }, seconds: 8 });
    assert.equal(r.code, 0, log);
    assert.ok(s.events('relay_login').length >= 2);
    assert.ok(byKind(records, 'status').some((x) => x.connection.connectCount >= 2));
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: until(records) });
  });

  test('bad packets on UDP and TCP are reported and skipped; the recording goes on', async (t) => {
    const bad = [
      { kind: 'tag', count: 2, transport: 'udp' },
      { kind: 'short', count: 1, transport: 'udp' },
      { kind: 'random', count: 3, transport: 'udp' },
      { kind: 'tag', count: 1, transport: 'tcp' },
      { kind: 'random', count: 2, transport: 'tcp' },
    ];
    const { s, r, records, log } = await record(t, { seconds: 6, steps: [[started, { badPackets: bad }]] });
    assert.equal(r.code, 0, log);
    const diagnostics = byKind(records, 'diagnostic');
    assert.equal(diagnostics.filter((d) => d.category === 'udp_decode').length, 6);
    assert.equal(diagnostics.filter((d) => d.category === 'tcp_decode').length, 3);
    assert.ok(diagnostics.every((d) => !d.category.endsWith('_decode') || d.reason === 'tag' || d.reason === 'decode'));
    assert.equal(records.at(-1).reason, 'duration_complete');
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: until(records) });
  });

  test('states in field 28 and unknown fields are decoded and kept by number', async (t) => {
    const { s, r, records, log } = await record(t, { standin: { faults: { statesField: 28, unknownFields: true } }, seconds: 4 });
    assert.equal(r.code, 0, log);
    assert.ok(s.sentStates().every((e) => e.field === 28));
    assertCaptureHoldsSent(assert, records, s.sentStates(), { until: until(records) });
    const states = captureStates(records);
    assert.ok(states.length > 0);
    for (const { state, record: rec } of states) {
      assert.deepEqual(Object.keys(state.unknownFields), ['40', '41', '42', '43']);
      assert.deepEqual(Object.keys(state.unknownFields).map((k) => Object.keys(state.unknownFields[k][0])[0]), ['varint', 'fixed32', 'bytes', 'fixed64']);
      assert.ok('30' in rec.unknownFields && '47' in rec.unknownFields);
    }
    const sent = s.sentStates()[0];
    const got = states.find((c) => c.state.athleteId === sent.state.id && c.state.worldTime === sent.state.worldTime).state;
    for (const u of sent.state.unknown) assert.ok(got.unknownFields[u.field], `field ${u.field}`);
  });

  test('world updates are kept as they came, and an unknown type is a diagnostic with its payloadType', async (t) => {
    const { r, records, log } = await record(t, { standin: { faults: { worldUpdate: { type: 105, payload: 'c0ffee', everyMs: 1000 } } }, seconds: 4 });
    assert.equal(r.code, 0, log);
    const updates = byKind(records, 'worldUpdates').flatMap((x) => x.updates);
    assert.ok(updates.length >= 2);
    assert.ok(updates.every((u) => u.waType === 105 && u.payload === 'c0ffee'));
    const unknown = byKind(records, 'diagnostic').filter((d) => d.category === 'unknown_payload');
    assert.deepEqual(unknown.map((d) => d.payloadType), [105]);
  });

  test('the target moves to another course: the engine follows it to that relay', async (t) => {
    const { r, records, log } = await record(t, {
      seconds: 9,
      steps: [[started, async (st) => {
        await sleep(2000);
        st.control({ targetCourse: 13 });
      }]],
    });
    assert.equal(r.code, 0, log);
    const target = captureStates(records).filter((c) => c.state.athleteId === TARGET);
    const moved = target.findIndex((c) => c.state.courseId === 13);
    assert.ok(moved > 0, 'states on course 13');
    assert.ok(target.slice(moved).length >= 5, 'the target followed on course 13');
    const last = byKind(records, 'status').at(-1);
    assert.ok(byKind(records, 'status').some((x) => x.connection.courseId === 13 && x.connection.relay === '127.0.0.2'), JSON.stringify(last));
    assert.equal(r.lines.some((l) => /^VARNING – inga uppdateringar/.test(l)), false, log);
  });

  test('the account signed in elsewhere: a multiple_logins diagnostic and one VARNING; recording goes on', async (t) => {
    const { r, records, log } = await record(t, { standin: { faults: { simultLogin: true } }, seconds: 4 });
    assert.equal(r.code, 0, log);
    const warnings = r.lines.filter((l) => l.startsWith('VARNING – spökkontot är inloggat på annat håll'));
    assert.equal(warnings.length, 1, log);
    assert.match(warnings[0], /Logga ut spökkontot där/);
    const flagged = byKind(records, 'diagnostic').filter((d) => d.category === 'multiple_logins');
    assert.equal(flagged.length, 1);
    assert.equal(flagged[0].hasSimultLogin, true);
    assert.equal(records.at(-1).reason, 'duration_complete');
  });

  test('the server ends the session (expungeReason): diagnostic, AVBRUTET, exit 4, connection_lost, no retry', async (t) => {
    const { s, r, records, log } = await record(t, { steps: [[started, async (st) => {
      await sleep(1500);
      st.control({ expungeNow: 3 });
    }]] });
    assert.equal(r.code, 4, log);
    assert.match(r.lines.at(-1), /^AVBRUTET – Zwift avslutade spökkontots session \(inloggat på annat håll\)\./);
    assert.ok(byKind(records, 'diagnostic').some((d) => d.category === 'multiple_logins' && d.expunged === true));
    assert.equal(records.at(-1).reason, 'connection_lost');
    assert.equal(s.events('relay_login').length, 1);
  });

  test('STOP ends the run within 2 s while the relay is unreachable', async (t) => {
    let stopAt = 0;
    const { r, records, log } = await record(t, {
      steps: [
        [started, { relayUnreachableMs: 30000 }],
        [/^VARNING – /, (st, run) => {
          stopAt = Date.now();
          run.send('STOP');
        }],
      ],
      seconds: 60,
    });
    assert.ok(Date.now() - stopAt < 2000, `${Date.now() - stopAt} ms`);
    assert.equal(r.code, 0, log);
    assert.equal(records.at(-1).reason, 'user_stop');
  });
});

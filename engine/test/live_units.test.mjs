// The parts of the engine that reaches Zwift that need no server: the
// switch between engines, the Zwift settings, the relay choice, the
// profile records, and a service that cannot be reached.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { profileRecord } from '../src/live_session.mjs';
import { engineMode, readZwiftSettings, SettingsError } from '../src/settings.mjs';
import { chooseRelay } from '../src/zwift.mjs';
import { closedPort, runEngine, startEngine, tempDir, windowArgs, zwiftEnv } from './helpers.mjs';

describe('settings', () => {
  test('the engine switch: Zwift unless VANTOR_ENGINE=simulate; anything else is refused', () => {
    assert.equal(engineMode({}), 'zwift');
    assert.equal(engineMode({ VANTOR_ENGINE: '' }), 'zwift');
    assert.equal(engineMode({ VANTOR_ENGINE: ' simulate ' }), 'simulate');
    for (const v of ['sim', 'zwift', 'SIMULATE']) assert.throws(() => engineMode({ VANTOR_ENGINE: v }), SettingsError);
  });

  test('Zwift settings default to the real service; test values are checked', () => {
    assert.deepEqual(readZwiftSettings({}), {
      address: null,
      httpsPort: 443,
      tcpPort: 3025,
      udpPort: 3024,
      connectRetryMs: 120000,
      recordingRetryMs: 600000,
    });
    const s = readZwiftSettings({ VANTOR_ZWIFT_ADDRESS: '127.0.0.1', VANTOR_ZWIFT_HTTPS_PORT: '8443', VANTOR_ZWIFT_RETRY_SECONDS: '2' });
    assert.deepEqual([s.address, s.httpsPort, s.connectRetryMs, s.recordingRetryMs], ['127.0.0.1', 8443, 2000, 2000]);
    for (const [name, value] of [
      ['VANTOR_ZWIFT_ADDRESS', 'zwift.example.com'],
      ['VANTOR_ZWIFT_TCP_PORT', '0'],
      ['VANTOR_ZWIFT_UDP_PORT', '65536'],
      ['VANTOR_ZWIFT_HTTPS_PORT', '44.3'],
    ]) {
      assert.throws(() => readZwiftSettings({ [name]: value }), SettingsError, name);
    }
  });
});

describe('relay choice', () => {
  const relays = [
    { lbRealm: 1, lbCourse: 0, ip: '10.0.0.1' },
    { lbRealm: 1, lbCourse: 6, ip: '10.0.0.6' },
    { lbRealm: 1, lbCourse: 13, ip: '10.0.0.13' },
    { lbRealm: 2, lbCourse: 7, ip: '10.0.2.7' },
  ];
  test('the course\'s own relay, else the realm\'s general one, else the first usable', () => {
    const cases = [
      [relays, 6, '10.0.0.6'],
      [relays, 13, '10.0.0.13'],
      [relays, 9, '10.0.0.1'],
      [relays, null, '10.0.0.1'],
      [relays, 7, '10.0.0.1'],
      [[{ lbCourse: 3, ip: '' }, { lbCourse: 5, ip: '10.1.1.5' }], 3, '10.1.1.5'],
      [[{ lbRealm: 2, lbCourse: 4, ip: '10.9.9.9' }], 4, '10.9.9.9'],
    ];
    for (const [list, course, ip] of cases) assert.equal(chooseRelay(list, course)?.ip, ip, `course ${course}`);
    assert.equal(chooseRelay([], 6), null);
    assert.equal(chooseRelay(undefined, 6), null);
  });
});

describe('profile records', () => {
  test('names trimmed and joined, weight in kg, blank names give no record, other fields kept', () => {
    const cases = [
      [{ id: 5, firstName: ' Anna ', lastName: 'Berg ', weightInGrams: 61500, ftp: 250 }, { name: 'Anna Berg', weight_kg: 61.5, ftp: 250 }],
      [{ id: 6, firstName: 'Solo' }, { name: 'Solo' }],
      [{ id: 7, lastName: 'Ek', weightInGrams: 0 }, { name: 'Ek', weightInGrams: 0 }],
      [{ id: 8, firstName: '  ', lastName: '' }, null],
      [{ id: 9 }, null],
      [{ firstName: 'No', lastName: 'Id' }, null],
    ];
    for (const [profile, expected] of cases) {
      const r = profileRecord(profile);
      if (expected === null) {
        assert.equal(r, null);
        continue;
      }
      assert.equal(r.athleteId, profile.id);
      for (const [k, v] of Object.entries(expected)) assert.deepEqual(r[k], v, `${profile.id} ${k}`);
      if (!(profile.weightInGrams > 0)) assert.equal('weight_kg' in r, false);
    }
  });
});

describe('a service that cannot be reached', () => {
  test('"Ansluter" lines with the waits, then AVBRUTET and exit 4 within the retry limit, no file', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const port = await closedPort();
    const started = Date.now();
    const r = await runEngine(windowArgs(out), { env: zwiftEnv({ VANTOR_ZWIFT_HTTPS_PORT: port, VANTOR_ZWIFT_RETRY_SECONDS: 4 }) });
    assert.equal(r.code, 4, r.lines.join('\n'));
    const retries = r.lines.filter((l) => /^Ansluter till Zwift … secure\.zwift\.com gick inte att nå \(ECONNREFUSED\); nytt försök om \d+ s\.$/.test(l));
    assert.ok(retries.length >= 2, r.lines.join('\n'));
    assert.match(r.lines.at(-1), /^AVBRUTET – Zwift gick inte att nå på 4 s \(.*ECONNREFUSED.*\)\. Ingen inspelning skapades\.$/);
    assert.ok(Date.now() - started < 9000);
    assert.equal(fs.existsSync(out), false);
  });

  test('STOP while connecting ends the run at once', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const port = await closedPort();
    const run = startEngine(windowArgs(out), { env: zwiftEnv({ VANTOR_ZWIFT_HTTPS_PORT: port }) });
    await run.waitFor(/^Ansluter till Zwift … /);
    const stopAt = Date.now();
    run.send('STOP');
    const r = await run.done;
    assert.ok(Date.now() - stopAt < 2000);
    assert.equal(r.code, 0);
    assert.equal(r.lines.at(-1), 'Avslutat: stoppad innan inspelningen började. Ingen inspelning skapades.');
  });

  test('the password never appears in what the engine prints', async (t) => {
    const out = path.join(tempDir(t), 'a.jsonl');
    const port = await closedPort();
    const r = await runEngine(windowArgs(out), {
      env: zwiftEnv({ VANTOR_ZWIFT_HTTPS_PORT: port, VANTOR_ZWIFT_RETRY_SECONDS: 2, VANTOR_MONITOR_PASSWORD: 'Sekret-7781' }),
    });
    assert.equal(r.code, 4);
    assert.equal(`${r.stdout}${r.stderr}`.includes('Sekret-7781'), false);
    assert.equal(`${r.stdout}${r.stderr}`.includes('ghost@example.com'), false);
  });
});

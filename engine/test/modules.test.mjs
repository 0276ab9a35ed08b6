// The engine's modules on their own: the self-check import of src/zwift.mjs,
// the simulated race, and the record text helpers.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { fixed } from '../src/format.mjs';
import { restampedLine, topLevelMembers } from '../src/records.mjs';
import { ProtoWriter } from '../src/protobuf.mjs';
import { decodePlayerState, isStateMember } from '../src/state_layout.mjs';
import { login, LoginRefused, MAX_FIELD, MIN_FIELD, SimulatedRace, TICK_MS } from '../src/zwift.mjs';
import { ENGINE_DIR } from './helpers.mjs';

describe('self-check import', () => {
  test('src/zwift.mjs imports on its own as the window checks it, printing nothing', () => {
    const url = pathToFileURL(path.join(ENGINE_DIR, 'src', 'zwift.mjs')).href;
    const r = spawnSync(process.execPath, ['--input-type=module', '-e', `await import(${JSON.stringify(url)});`], {
      cwd: '/',
      encoding: 'utf8',
      // Nothing of the engine's environment is needed to load the module.
      env: Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VANTOR_'))),
    });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, '');
  });

  test('a missing module fails the same check', () => {
    const url = pathToFileURL(path.join(ENGINE_DIR, 'src', 'missing.mjs')).href;
    const r = spawnSync(process.execPath, ['--input-type=module', '-e', `await import(${JSON.stringify(url)});`], { encoding: 'utf8' });
    assert.notEqual(r.status, 0);
  });
});

describe('simulated race', () => {
  const make = (seed, fieldSize = 30) =>
    new SimulatedRace({ target: 42, fieldSize, seed, worldStartMs: 1.8e12, penDelayMs: 5000 });

  test('field sizes outside 20-200 are refused', () => {
    for (const fieldSize of [MIN_FIELD - 1, MAX_FIELD + 1, 50.5]) {
      assert.throws(() => make(1, fieldSize), RangeError);
    }
    assert.equal(make(1, MIN_FIELD).riderCount, MIN_FIELD);
    assert.equal(make(1, MAX_FIELD).riderCount, MAX_FIELD);
  });

  test('rider IDs are distinct and the target is one of them', () => {
    const race = make(3, MAX_FIELD);
    const ids = race.profiles().map((p) => p.athleteId);
    assert.equal(new Set(ids).size, MAX_FIELD);
    assert.equal(ids[0], 42);
  });

  test('the target enters the pen at the pen delay, and the race starts after the wait', () => {
    const race = make(4);
    let t = 0;
    for (; t < 5000; t += TICK_MS) race.step(t);
    assert.equal(race.targetInPen(), false);
    race.step(t);
    assert.equal(race.targetInPen(), true);
    const speedOf = () => JSON.parse(race.stateText(race.targetRider, t)).speed;
    assert.equal(speedOf(), 0);
    for (t += TICK_MS; t <= 5000 + 70000; t += TICK_MS) race.step(t);
    t -= TICK_MS;
    assert.ok(speedOf() > 20, `speed ${speedOf()}`);
  });

  test('the same seed gives the same states', () => {
    const run = (seed) => {
      const race = make(seed);
      const out = [];
      for (let t = 0; t < 90000; t += TICK_MS) {
        race.step(t);
        out.push(...race.takeStates(t).map((m) => m.text));
      }
      return out;
    };
    assert.deepEqual(run(9), run(9));
    assert.notDeepEqual(run(9), run(10));
  });

  test('every states message is a JSON array with the target first in the first UDP message', () => {
    const race = make(5);
    for (let t = 0; t < 20000; t += TICK_MS) {
      race.step(t);
      const msgs = race.takeStates(t);
      assert.equal(msgs[0].source, 'udp');
      assert.equal(msgs[0].hasTarget, true);
      assert.equal(JSON.parse(msgs[0].text)[0].athleteId, 42);
      for (const m of msgs) assert.equal(JSON.parse(m.text).length, m.count);
    }
  });

  test('a simulated state and a decoded one share the layout: same members with the same JSON types', () => {
    const race = make(6);
    for (let t = 0; t <= 50000; t += TICK_MS) race.step(t);
    const simulated = JSON.parse(race.stateText(race.targetRider, 50000));
    for (const member of Object.keys(simulated)) assert.ok(isStateMember(member), member);
    const wire = new ProtoWriter().varint(1, 42).varint(2, 1000).varint(3, 1200).varint(5, 0).varint(6, 36000000);
    wire.varint(9, 1500000).varint(11, 150).varint(12, 250).varint(15, 12).varint(16, 60).varint(19, 0x60004);
    wire.varint(20, 0x500).varint(23, 0).float(25, 1.5).float(26, 2.5).float(27, 3.5).varint(28, 42).varint(29, 4500001);
    wire.varint(31, 0).varint(39, 77);
    const decoded = decodePlayerState(wire.finish());
    const shared = Object.keys(decoded).filter((m) => m in simulated);
    for (const m of ['athleteId', 'worldTime', 'distance', 'speed', 'power', 'heartrate', 'cadence', 'time', 'climbing', 'laps', 'x', 'y', 'z', 'courseId', 'roadId', 'eventSubgroupId', 'sport']) {
      assert.ok(shared.includes(m), m);
    }
    for (const m of shared) assert.equal(typeof decoded[m], typeof simulated[m], m);
    // The same units: a 36 km/h rider reads 36, 60 s of riding read as ms.
    assert.deepEqual([decoded.speed, decoded.cadence, decoded.time], [36, 90, 60000]);
    assert.ok(simulated.speed > 15 && simulated.speed < 70, `simulated speed ${simulated.speed} km/h`);
    assert.ok(simulated.time > 60000, `simulated time ${simulated.time} ms`);
  });

  test('signing in needs both parts of the login', () => {
    assert.equal(login({ username: 'a', password: 'b' }).connectCount, 1);
    assert.throws(() => login({ username: '', password: 'b' }), LoginRefused);
    assert.throws(() => login({ username: 'a', password: '' }), LoginRefused);
    assert.throws(() => login({ username: 'a', password: 'b' }, { refuse: true }), LoginRefused);
  });
});

describe('record text', () => {
  test('fixed() writes the digits of toFixed, except at exact halves', () => {
    for (const [x, d] of [
      [40.4414921, 6],
      [0.05, 1],
      [-13.864, 2],
      [230439.4149, 2],
      [128.48291, 4],
      [-0.7479, 4],
      [1005.6875, 3],
      [0, 2],
      [99.999, 2],
    ]) {
      assert.equal(fixed(x, d), x.toFixed(d), `${x} to ${d}`);
    }
    assert.equal(fixed(-0.001, 2), '0.00');
    // toFixed goes by the binary value (230439.404999…), fixed() rounds the scaled value.
    assert.equal(fixed(230439.405, 2), '230439.41');
    let seed = 1;
    for (let i = 0; i < 2000; i++) {
      seed = (seed * 16807) % 2147483647;
      const x = (seed / 2147483647 - 0.5) * 5e5;
      const d = 1 + (i % 6);
      const diff = Math.abs(Number(fixed(x, d)) - Number(x.toFixed(d)));
      assert.ok(diff <= 1.000001 / 10 ** d, `${x} to ${d}`);
    }
  });

  test('members are found with their exact spans, strings with quotes and braces included', () => {
    const text = ' { "a" : 5.0 , "b\\"}":"x}\\"{", "c":[1,{"d":"]"}], "e":null,"f":-1e+16 } ';
    const members = topLevelMembers(text);
    assert.deepEqual(
      members.map((m) => [m.key, text.slice(m.start, m.end)]),
      [
        ['a', '"a" : 5.0'],
        ['b"}', '"b\\"}":"x}\\"{"'],
        ['c', '"c":[1,{"d":"]"}]'],
        ['e', '"e":null'],
        ['f', '"f":-1e+16'],
      ],
    );
    assert.deepEqual(topLevelMembers('{}'), []);
  });

  test('text that is not one JSON object is refused', () => {
    for (const bad of ['', '[1]', '{"a":1', '{"a" 1}', '{"a":1}x', '{"a":"b}', '{a:1}', '{"a":1,}']) {
      assert.throws(() => topLevelMembers(bad), SyntaxError, bad);
    }
  });

  test('a restamped record keeps every other member exactly and ends with the new times', () => {
    const line = '{"kind":"states","receivedAt":"2026-01-01T00:00:00Z","id":12345678901234567890,"x":5.0,"monotonicNs":7,"s":"ö"}';
    assert.equal(
      restampedLine(line, { receivedAt: '2027-02-03T04:05:06.789Z', monotonicNs: '99' }),
      '{"kind":"states","id":12345678901234567890,"x":5.0,"s":"ö","receivedAt":"2027-02-03T04:05:06.789Z","monotonicNs":"99"}',
    );
  });
});

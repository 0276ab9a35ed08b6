// Refusals before anything is recorded: one "AVBRYT" line that says what is
// wrong, a non-zero exit code, and nothing created or overwritten.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { parseArgs, UsageError } from '../src/args.mjs';
import { engineEnv, runEngine, tempDir, windowArgs } from './helpers.mjs';

const USAGE_EXIT = 2;
const CREDENTIALS_EXIT = 3;

function assertRefused(result, code, pattern) {
  assert.equal(result.code, code, result.lines.join('\n'));
  assert.equal(result.lines.length, 1, `one line expected:\n${result.lines.join('\n')}`);
  assert.match(result.lines[0], /^AVBRYT – /);
  assert.match(result.lines[0], pattern);
}

describe('command line', { concurrency: 4 }, () => {
  test('the window command line is read in full, flags in any order', () => {
    assert.deepEqual(parseArgs(['--target', '42', '--seconds', '14400', '--out', '/x/a.jsonl', '--control']), {
      target: 42,
      seconds: 14400,
      out: '/x/a.jsonl',
      control: true,
      autoPen: false,
    });
    assert.deepEqual(parseArgs(['--auto-pen', '--out', '/a', '--control', '--seconds', '1', '--target', '2147483647']), {
      target: 2147483647,
      seconds: 1,
      out: '/a',
      control: true,
      autoPen: true,
    });
  });

  test('a target typed with leading zeros is the same rider', () => {
    assert.equal(parseArgs(['--target', '0042', '--seconds', '5', '--out', '/a']).target, 42);
  });

  const refusals = [
    [['--target', '0', '--seconds', '5', '--out', '/a'], /--target måste vara ett Zwift-ID mellan 1 och 2147483647, inte "0"/],
    [['--target', '2147483648', '--seconds', '5', '--out', '/a'], /inte "2147483648"/],
    [['--target', '99999999999999999999', '--seconds', '5', '--out', '/a'], /inte "99999999999999999999"/],
    [['--target', '-5', '--seconds', '5', '--out', '/a'], /inte "-5"/],
    [['--target', '+5', '--seconds', '5', '--out', '/a'], /inte "\+5"/],
    [['--target', '4x2', '--seconds', '5', '--out', '/a'], /inte "4x2"/],
    [['--target', '', '--seconds', '5', '--out', '/a'], /inte ""/],
    [['--target', '42', '--seconds', '0', '--out', '/a'], /--seconds måste vara ett heltal mellan 1 och 14400, inte "0"/],
    [['--target', '42', '--seconds', '14401', '--out', '/a'], /inte "14401"/],
    [['--target', '42', '--seconds', '1.5', '--out', '/a'], /inte "1.5"/],
    [['--target', '42', '--seconds', '5'], /--out saknas/],
    [['--seconds', '5', '--out', '/a'], /--target saknas/],
    [['--target', '42', '--out', '/a'], /--seconds saknas/],
    [['--target', '42', '--seconds', '5', '--out'], /--out saknar värde/],
    [['--target', '42', '--target', '43', '--seconds', '5', '--out', '/a'], /--target angavs mer än en gång/],
    [['--target', '42', '--seconds', '5', '--out', '/a', '--control', '--control'], /--control angavs mer än en gång/],
    [['--target', '42', '--seconds', '5', '--out', '/a', '--verbose'], /okänt argument "--verbose"/],
    [['--target=42', '--seconds', '5', '--out', '/a'], /okänt argument "--target=42"/],
    [['extra', '--target', '42', '--seconds', '5', '--out', '/a'], /okänt argument "extra"/],
  ];
  for (const [argv, message] of refusals) {
    test(`refuses ${JSON.stringify(argv)}`, () => {
      assert.throws(() => parseArgs(argv), (e) => e instanceof UsageError && message.test(e.message));
    });
  }

  test('an unknown argument is refused by the running engine with the usage', async (t) => {
    const dir = tempDir(t);
    const out = path.join(dir, 'a.jsonl');
    const r = await runEngine([...windowArgs(out), '--fast']);
    assertRefused(r, USAGE_EXIT, /okänt argument "--fast"\. Användning: record\.mjs --target ID --seconds N --out/);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('a target outside 1-2147483647 is refused by the running engine', async (t) => {
    const dir = tempDir(t);
    for (const target of ['0', '2147483648']) {
      const r = await runEngine(windowArgs(path.join(dir, 'a.jsonl'), { target }));
      assertRefused(r, USAGE_EXIT, new RegExp(`inte "${target}"`));
    }
    assert.deepEqual(fs.readdirSync(dir), []);
  });
});

describe('output path', { concurrency: 4 }, () => {
  test('a relative --out is refused', async (t) => {
    const dir = tempDir(t);
    const r = await runEngine(windowArgs('a.jsonl'), { cwd: dir });
    assertRefused(r, USAGE_EXIT, /--out måste vara en absolut sökväg, inte "a\.jsonl"/);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('an existing file at --out is left exactly as it was', async (t) => {
    const dir = tempDir(t);
    const out = path.join(dir, 'a.jsonl');
    fs.writeFileSync(out, 'earlier capture\n');
    for (const autoPen of [false, true]) {
      const r = await runEngine(windowArgs(out, { autoPen }));
      assertRefused(r, USAGE_EXIT, /det finns redan en fil på .*a\.jsonl\. Inget skrivs över\./);
    }
    assert.equal(fs.readFileSync(out, 'utf8'), 'earlier capture\n');
    assert.deepEqual(fs.readdirSync(dir), ['a.jsonl']);
  });

  test('a dangling link at --out counts as an existing file', async (t) => {
    const dir = tempDir(t);
    const out = path.join(dir, 'a.jsonl');
    fs.symlinkSync(path.join(dir, 'missing.jsonl'), out);
    const r = await runEngine(windowArgs(out));
    assertRefused(r, USAGE_EXIT, /det finns redan en fil/);
    assert.equal(fs.existsSync(path.join(dir, 'missing.jsonl')), false);
  });

  test('a missing folder, a file in place of the folder and an unwritable folder are refused', async (t) => {
    const dir = tempDir(t);
    fs.writeFileSync(path.join(dir, 'file'), 'x');
    const cases = [
      [path.join(dir, 'missing', 'a.jsonl'), /mappen .*missing finns inte\./],
      [`${path.join(dir, 'new')}/`, /--out måste namnge en fil, inte en mapp/],
      [path.join(dir, 'file', 'a.jsonl'), /mappen för .* är ingen mapp\./],
      // Nobody, not even root, can create files in /proc.
      ['/proc/vantor-test.jsonl', /mappen \/proc går inte att skriva till/],
    ];
    if (process.getuid && process.getuid() !== 0) {
      const locked = path.join(dir, 'locked');
      fs.mkdirSync(locked, { mode: 0o555 });
      cases.push([path.join(locked, 'a.jsonl'), /går inte att skriva till \(EACCES\)/]);
    }
    for (const [out, message] of cases) {
      for (const autoPen of [false, true]) {
        const r = await runEngine(windowArgs(out, { autoPen }));
        assertRefused(r, USAGE_EXIT, message);
      }
    }
    assert.deepEqual(fs.readdirSync(dir).sort(), process.getuid?.() !== 0 ? ['file', 'locked'] : ['file']);
  });
});

describe('observer login', { concurrency: 4 }, () => {
  const cases = [
    ['no user name', { VANTOR_MONITOR_USERNAME: undefined }],
    ['no password', { VANTOR_MONITOR_PASSWORD: undefined }],
    ['an empty user name', { VANTOR_MONITOR_USERNAME: '' }],
    ['a blank user name', { VANTOR_MONITOR_USERNAME: '   ' }],
    ['an empty password', { VANTOR_MONITOR_PASSWORD: '' }],
    ['neither', { VANTOR_MONITOR_USERNAME: undefined, VANTOR_MONITOR_PASSWORD: undefined }],
  ];
  for (const [name, extra] of cases) {
    test(`${name}: AVBRYT says to enter the ghost account, and no file`, async (t) => {
      const dir = tempDir(t);
      for (const autoPen of [false, true]) {
        const r = await runEngine(windowArgs(path.join(dir, 'a.jsonl'), { autoPen }), { env: engineEnv(extra) });
        assertRefused(
          r,
          CREDENTIALS_EXIT,
          /inloggningen till spökkontot saknas \(VANTOR_MONITOR_USERNAME och VANTOR_MONITOR_PASSWORD\)\. Ange spökkontot i inställningarna/,
        );
      }
      assert.deepEqual(fs.readdirSync(dir), []);
    });
  }

  test('the password never appears in the output', async (t) => {
    const dir = tempDir(t);
    const r = await runEngine(windowArgs(path.join(dir, 'a.jsonl'), { seconds: 3 }), {
      env: engineEnv({ VANTOR_MONITOR_PASSWORD: 'Sup3r-hemligt' }),
    });
    assert.equal(r.code, 0);
    assert.doesNotMatch(r.stdout + r.stderr, /Sup3r-hemligt/);
    assert.doesNotMatch(fs.readFileSync(path.join(dir, 'a.jsonl'), 'utf8'), /Sup3r-hemligt/);
  });
});

describe('simulation controls', { concurrency: 4 }, () => {
  const cases = [
    [{ VANTOR_SIM_RIDERS: '19' }, /VANTOR_SIM_RIDERS måste vara ett heltal mellan 20 och 200, inte "19"/],
    [{ VANTOR_SIM_RIDERS: '201' }, /inte "201"/],
    [{ VANTOR_SIM_RIDERS: '50.5' }, /inte "50\.5"/],
    [{ VANTOR_SIM_TIME_SCALE: '0' }, /VANTOR_SIM_TIME_SCALE måste vara ett tal mellan 0\.01 och 1000000, inte "0"/],
    [{ VANTOR_SIM_TIME_SCALE: 'fast' }, /inte "fast"/],
    [{ VANTOR_SIM_PEN_DELAY: '-1' }, /VANTOR_SIM_PEN_DELAY måste vara ett tal mellan 0 och 86400/],
    [{ VANTOR_SIM_SEED: 'abc' }, /VANTOR_SIM_SEED måste vara ett heltal/],
    [{ VANTOR_SIM_FAULT: 'gap,explode' }, /VANTOR_SIM_FAULT känner inte till "explode" \(gap, malformed, abort, crash, login\)/],
    [{ VANTOR_SIM_GAP_SECONDS: '0' }, /VANTOR_SIM_GAP_SECONDS måste vara ett tal mellan 1 och 86400/],
    [{ VANTOR_SIM_MAX_BYTES: '100' }, /VANTOR_SIM_MAX_BYTES måste vara ett heltal mellan 1048576/],
    [{ VANTOR_SIM_REPLAY: '/nonexistent/capture.jsonl' }, /VANTOR_SIM_REPLAY: \/nonexistent\/capture\.jsonl går inte att läsa \(ENOENT\)/],
    [{ VANTOR_SIM_REPLAY: '/' }, /VANTOR_SIM_REPLAY: \/ är ingen fil/],
  ];
  for (const [extra, message] of cases) {
    test(`refuses ${JSON.stringify(extra)}`, async (t) => {
      const dir = tempDir(t);
      const r = await runEngine(windowArgs(path.join(dir, 'a.jsonl')), { env: engineEnv(extra) });
      assertRefused(r, USAGE_EXIT, message);
      assert.deepEqual(fs.readdirSync(dir), []);
    });
  }
});

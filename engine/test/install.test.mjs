// The install folder: `cmake --install` lays out engine/ and runtime/node,
// and the engine runs from there exactly as the window starts it.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { engineEnv, readCapture, startEngine, tempDir } from './helpers.mjs';

const CMAKE = process.env.VANTOR_CMAKE_COMMAND ?? '';
const BUILD = process.env.VANTOR_BUILD_DIR ?? '';
const skip = CMAKE === '' || BUILD === '' ? 'no build folder to install from' : false;

function install(t) {
  const prefix = path.join(tempDir(t), 'Vantor Recorder');
  const r = spawnSync(CMAKE, ['--install', BUILD, '--prefix', prefix, '--component', 'engine'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  return { prefix, output: r.stdout };
}

test('the install folder holds the engine and a runnable runtime/node', { skip }, (t) => {
  const { prefix } = install(t);
  for (const file of ['engine/record.mjs', 'engine/package.json', 'engine/README.md', 'engine/src/zwift.mjs', 'engine/src/session.mjs']) {
    assert.ok(fs.statSync(path.join(prefix, file)).isFile(), file);
  }
  assert.equal(fs.existsSync(path.join(prefix, 'engine', 'test')), false, 'tests stay out of the install folder');
  assert.equal(JSON.parse(fs.readFileSync(path.join(prefix, 'engine', 'package.json'), 'utf8')).type, 'module');
  const node = path.join(prefix, 'runtime', 'node');
  assert.ok(fs.statSync(node).isFile(), 'runtime/node is (or leads to) a file');
  fs.accessSync(node, fs.constants.X_OK);
  const version = spawnSync(node, ['--version'], { encoding: 'utf8' });
  assert.equal(version.status, 0);
  assert.match(version.stdout, /^v\d+\./);
});

test('installing again over an earlier install works', { skip }, (t) => {
  const { prefix } = install(t);
  const again = spawnSync(CMAKE, ['--install', BUILD, '--prefix', prefix, '--component', 'engine'], { encoding: 'utf8' });
  assert.equal(again.status, 0, again.stdout + again.stderr);
  assert.ok(fs.statSync(path.join(prefix, 'runtime', 'node')).isFile());
});

test('the self-check import of src/zwift.mjs passes under the installed runtime', { skip }, (t) => {
  const { prefix } = install(t);
  const url = pathToFileURL(path.join(prefix, 'engine', 'src', 'zwift.mjs')).href;
  const r = spawnSync(path.join(prefix, 'runtime', 'node'), ['--input-type=module', '-e', `await import(${JSON.stringify(url)});`], {
    cwd: prefix,
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stderr);
});

test('the installed engine records as the window starts it, and STOP ends it', { skip }, async (t) => {
  const { prefix } = install(t);
  const original = path.join(tempDir(t), 'Original');
  fs.mkdirSync(original);
  const out = path.join(original, '20261020-170000-0a1b2c3d.jsonl');
  const args = ['--target', '42', '--seconds', '14400', '--out', out, '--control'];
  const run = startEngine(args, {
    node: path.join(prefix, 'runtime', 'node'),
    script: path.join(prefix, 'engine', 'record.mjs'),
    cwd: prefix,
    env: engineEnv({ VANTOR_SIM_TIME_SCALE: '50' }),
  });
  await run.waitFor(/^ALL GOOD/);
  run.send('STOP');
  const r = await run.done;
  assert.equal(r.code, 0, r.lines.join('\n'));
  assert.equal(readCapture(out).records.at(-1).reason, 'user_stop');
});

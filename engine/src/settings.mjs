// Simulation controls, read from the environment. They exist for tests and
// demonstrations; an engine that reaches Zwift has none of them.

import fs from 'node:fs';
import { MAX_FIELD, MIN_FIELD } from './simulation.mjs';
import { freshSeed } from './random.mjs';

export const FAULTS = ['gap', 'malformed', 'abort', 'crash', 'login'];

export class SettingsError extends Error {}

export const DEFAULTS = Object.freeze({
  timeScale: 1,
  penDelaySeconds: 20,
  riders: 80,
  faultAtSeconds: 5,
  gapSeconds: 15,
  maxBytes: 4 * 1024 ** 3,
});

function number(env, name, fallback, { min, max, integer = false }) {
  const text = env[name];
  if (text === undefined || text.trim() === '') return fallback;
  const value = Number(text.trim());
  if (!Number.isFinite(value) || (integer && !Number.isInteger(value)) || value < min || value > max) {
    const kind = integer ? 'ett heltal' : 'ett tal';
    throw new SettingsError(`${name} måste vara ${kind} mellan ${min} och ${max}, inte "${text}".`);
  }
  return value;
}

// Returns the simulation settings:
//   timeScale     simulated seconds per real second, or Infinity ("max")
//   penDelayMs    when the target enters the start pen, after connecting
//                 (Infinity: never)
//   riders        field size, the target included
//   seed          seed of the simulated race
//   faults        Set of injected faults
//   faultAtMs     when a fault strikes, after recording began
//   gapMs         length of the feed gap
//   replay        capture file to replay instead of simulating, or null
//   maxBytes      capture size at which recording ends
// Throws SettingsError with a message for the user.
export function readSettings(env) {
  const scaleText = (env.VANTOR_SIM_TIME_SCALE ?? '').trim();
  const timeScale =
    scaleText === 'max' ? Infinity : number(env, 'VANTOR_SIM_TIME_SCALE', DEFAULTS.timeScale, { min: 0.01, max: 1e6 });
  const penText = (env.VANTOR_SIM_PEN_DELAY ?? '').trim();
  const penDelayMs =
    penText === 'never'
      ? Infinity
      : 1000 * number(env, 'VANTOR_SIM_PEN_DELAY', DEFAULTS.penDelaySeconds, { min: 0, max: 86400 });
  const riders = number(env, 'VANTOR_SIM_RIDERS', DEFAULTS.riders, { min: MIN_FIELD, max: MAX_FIELD, integer: true });
  const seed = number(env, 'VANTOR_SIM_SEED', null, { min: 0, max: 4294967295, integer: true }) ?? freshSeed();
  const faults = new Set();
  for (const part of (env.VANTOR_SIM_FAULT ?? '').split(',')) {
    const name = part.trim();
    if (name === '') continue;
    if (!FAULTS.includes(name)) {
      throw new SettingsError(`VANTOR_SIM_FAULT känner inte till "${name}" (${FAULTS.join(', ')}).`);
    }
    faults.add(name);
  }
  const faultAtMs = 1000 * number(env, 'VANTOR_SIM_FAULT_AT', DEFAULTS.faultAtSeconds, { min: 0, max: 86400 });
  const gapMs = 1000 * number(env, 'VANTOR_SIM_GAP_SECONDS', DEFAULTS.gapSeconds, { min: 1, max: 86400 });
  const maxBytes = number(env, 'VANTOR_SIM_MAX_BYTES', DEFAULTS.maxBytes, {
    min: 1048576,
    max: Number.MAX_SAFE_INTEGER,
    integer: true,
  });
  let replay = env.VANTOR_SIM_REPLAY ?? '';
  if (replay === '') replay = null;
  else {
    let stat;
    try {
      stat = fs.statSync(replay);
    } catch (e) {
      throw new SettingsError(`VANTOR_SIM_REPLAY: ${replay} går inte att läsa (${e.code}).`);
    }
    if (!stat.isFile()) throw new SettingsError(`VANTOR_SIM_REPLAY: ${replay} är ingen fil.`);
  }
  return { timeScale, penDelayMs, riders, seed, faults, faultAtMs, gapMs, replay, maxBytes };
}

// ---- which engine runs, and how it reaches Zwift ------------------------

// The one switch between the engine that reaches Zwift (the default) and
// the simulated race: VANTOR_ENGINE=simulate. Nothing else reads it.
export const ENGINE_VARIABLE = 'VANTOR_ENGINE';

// 'zwift' or 'simulate'; throws SettingsError for any other value.
export function engineMode(env) {
  const text = (env[ENGINE_VARIABLE] ?? '').trim();
  if (text === '') return 'zwift';
  if (text === 'simulate') return 'simulate';
  throw new SettingsError(`${ENGINE_VARIABLE} känner bara till "simulate", inte "${text}".`);
}

// Where Zwift is reached. Every value has the real service's default; the
// variables exist for tests against a stand-in server on this machine:
//   VANTOR_ZWIFT_ADDRESS        every Zwift host name resolves to this IP
//   VANTOR_ZWIFT_HTTPS_PORT     443
//   VANTOR_ZWIFT_TCP_PORT       3025 (the relay's encrypted TCP port)
//   VANTOR_ZWIFT_UDP_PORT       3024 (the relay's encrypted UDP port)
//   VANTOR_ZWIFT_RETRY_SECONDS  how long an outage is retried before the
//                               run gives up: 120 before the recording,
//                               600 while recording (both set by it)
export function readZwiftSettings(env) {
  const text = (env.VANTOR_ZWIFT_ADDRESS ?? '').trim();
  let address = null;
  if (text !== '') {
    if (!/^[0-9.]+$/.test(text) && !/^[0-9a-fA-F:]+$/.test(text)) {
      throw new SettingsError(`VANTOR_ZWIFT_ADDRESS måste vara en IP-adress, inte "${text}".`);
    }
    address = text;
  }
  const port = (name, fallback) => number(env, name, fallback, { min: 1, max: 65535, integer: true });
  const retry = number(env, 'VANTOR_ZWIFT_RETRY_SECONDS', null, { min: 1, max: 86400 });
  return {
    address,
    httpsPort: port('VANTOR_ZWIFT_HTTPS_PORT', 443),
    tcpPort: port('VANTOR_ZWIFT_TCP_PORT', 3025),
    udpPort: port('VANTOR_ZWIFT_UDP_PORT', 3024),
    connectRetryMs: (retry ?? 120) * 1000,
    recordingRetryMs: (retry ?? 600) * 1000,
  };
}

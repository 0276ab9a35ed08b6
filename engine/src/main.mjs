// The engine's start: checks the command line, the settings (of Zwift, or
// with VANTOR_ENGINE=simulate of the simulation), the output path and the
// observer login, in that order, then runs one session.
// Any refusal is one "AVBRYT" line and a non-zero exit code, with nothing
// created or overwritten.

import { parseArgs, USAGE, UsageError } from './args.mjs';
import { checkOutputPath, OutputPathError } from './capture_file.mjs';
import { ReplaySource } from './replay.mjs';
import { LiveSession } from './live_session.mjs';
import { EXIT, Session } from './session.mjs';
import { engineMode, readSettings, readZwiftSettings, SettingsError } from './settings.mjs';

export const ENV_USERNAME = 'VANTOR_MONITOR_USERNAME';
export const ENV_PASSWORD = 'VANTOR_MONITOR_PASSWORD';

function say(line) {
  process.stdout.write(`${line}\n`);
}

function refuse(code, text) {
  say(`AVBRYT – ${text}`);
  process.exitCode = code;
}

export function main(argv, env) {
  // A window that has gone away closes our output; keep recording anyway.
  process.stdout.on('error', () => {});

  let args;
  let settings = null;
  let zwift = null;
  try {
    args = parseArgs(argv);
    if (engineMode(env) === 'simulate') settings = readSettings(env);
    else zwift = readZwiftSettings(env);
    checkOutputPath(args.out);
  } catch (e) {
    if (e instanceof UsageError) return refuse(EXIT.USAGE, `${e.message} Användning: ${USAGE}`);
    if (e instanceof SettingsError || e instanceof OutputPathError) return refuse(EXIT.USAGE, e.message);
    throw e;
  }
  const credentials = { username: env[ENV_USERNAME] ?? '', password: env[ENV_PASSWORD] ?? '' };
  if (credentials.username.trim() === '' || credentials.password === '') {
    return refuse(
      EXIT.CREDENTIALS,
      `inloggningen till spökkontot saknas (${ENV_USERNAME} och ${ENV_PASSWORD}). ` +
        'Ange spökkontot i inställningarna och försök igen.',
    );
  }
  let source = null;
  if (settings !== null && settings.replay !== null) {
    try {
      source = new ReplaySource(settings.replay);
    } catch (e) {
      return refuse(EXIT.USAGE, `uppspelningsfilen ${settings.replay} går inte att läsa (${e.code ?? e.message}).`);
    }
  }

  let exitCode = null;
  const exit = (code) => {
    exitCode = code;
    process.exitCode = code;
    process.stdin.destroy();
    for (const signal of ['SIGINT', 'SIGTERM']) process.removeAllListeners(signal);
    // Leave once the output is out, even if a handle lingers (a network
    // peer that does not let go must not hold up a STOP).
    setTimeout(() => process.exit(exitCode), zwift !== null ? 1000 : 3000).unref();
  };
  const session =
    zwift !== null
      ? new LiveSession({ args, zwift, credentials, say, exit })
      : new Session({ args, settings, credentials, say, source, exit });

  process.on('SIGINT', () => session.interrupted(130));
  process.on('SIGTERM', () => session.interrupted(143));

  if (args.control) {
    let buffered = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (chunk) => {
      buffered += chunk;
      const lines = buffered.split(/\r\n|\r|\n/);
      buffered = lines.pop();
      for (const line of lines) session.command(line);
    });
    process.stdin.on('end', () => {
      if (buffered !== '') session.command(buffered);
      session.controlClosed();
    });
    process.stdin.on('error', () => session.controlClosed());
  }
  session.start();
}

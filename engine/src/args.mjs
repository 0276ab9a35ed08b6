// The engine's command line:
//   record.mjs --target ID --seconds N --out PATH [--control] [--auto-pen]
// Options may come in any order; each at most once.

export const USAGE = 'record.mjs --target ID --seconds N --out SÖKVÄG [--control] [--auto-pen]';
// Highest Zwift ID.
export const MAX_ZWIFT_ID = 2147483647;
// Longest recording, in seconds (4 hours).
export const MAX_SECONDS = 14400;

export class UsageError extends Error {}

const VALUE_OPTIONS = new Set(['--target', '--seconds', '--out']);
const FLAG_OPTIONS = new Set(['--control', '--auto-pen']);

// Returns { target, seconds, out, control, autoPen } or throws UsageError
// with a message for the user.
export function parseArgs(argv) {
  const seen = new Map();
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (seen.has(arg)) throw new UsageError(`${arg} angavs mer än en gång.`);
    if (VALUE_OPTIONS.has(arg)) {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} saknar värde.`);
      seen.set(arg, argv[++i]);
    } else if (FLAG_OPTIONS.has(arg)) {
      seen.set(arg, true);
    } else {
      throw new UsageError(`okänt argument "${arg}".`);
    }
  }
  for (const name of VALUE_OPTIONS) {
    if (!seen.has(name)) throw new UsageError(`${name} saknas.`);
  }
  return {
    target: parseTarget(seen.get('--target')),
    seconds: parseSeconds(seen.get('--seconds')),
    out: seen.get('--out'),
    control: seen.has('--control'),
    autoPen: seen.has('--auto-pen'),
  };
}

function digitsValue(text) {
  if (!/^[0-9]+$/.test(text)) return null;
  return BigInt(text);
}

export function parseTarget(text) {
  const value = digitsValue(text);
  if (value === null || value < 1n || value > BigInt(MAX_ZWIFT_ID)) {
    throw new UsageError(`--target måste vara ett Zwift-ID mellan 1 och ${MAX_ZWIFT_ID}, inte "${text}".`);
  }
  return Number(value);
}

export function parseSeconds(text) {
  const value = digitsValue(text);
  if (value === null || value < 1n || value > BigInt(MAX_SECONDS)) {
    throw new UsageError(`--seconds måste vara ett heltal mellan 1 och ${MAX_SECONDS}, inte "${text}".`);
  }
  return Number(value);
}

// The lines of a capture file: one JSON object per line, every record ending
// with `receivedAt` (UTC, ISO 8601 with milliseconds) and `monotonicNs` (the
// engine's monotonic clock in nanoseconds, as a decimal string).

import { STATES_FORMAT } from './state_layout.mjs';

// Revision of the state decoding that the records follow. The simulation
// decodes nothing, so it names itself.
export const UPSTREAM_COMMIT = 'simulated-engine-1';

// `stamp` is { receivedAt, monotonicNs } (both strings).
function envelope(stamp) {
  return `"receivedAt":"${stamp.receivedAt}","monotonicNs":"${stamp.monotonicNs}"}`;
}

export function startLine(stamp, { target, localPatch, upstreamCommit = UPSTREAM_COMMIT }) {
  return (
    `{"kind":"start","target":${target},"format":"${STATES_FORMAT}",` +
    `"localPatch":${JSON.stringify(localPatch)},"upstreamCommit":${JSON.stringify(upstreamCommit)},` +
    envelope(stamp)
  );
}

// `statesText` is the JSON array text of the player states; `unknownFields`
// (optional) the fields of the message itself that nobody named.
export function statesLine(stamp, source, statesText, unknownFields = undefined) {
  const unknown = unknownFields === undefined ? '' : `"unknownFields":${JSON.stringify(unknownFields)},`;
  return `{"kind":"states","source":"${source}","playerStates":${statesText},${unknown}${envelope(stamp)}`;
}

export function profilesLine(stamp, profiles) {
  return `{"kind":"profiles","profiles":${JSON.stringify(profiles)},${envelope(stamp)}`;
}

export function statusLine(stamp, connection, health) {
  return `{"kind":"status","connection":${JSON.stringify(connection)},"health":${JSON.stringify(health)},${envelope(stamp)}`;
}

// `fields` holds `category` and any further members (`payloadType`, details).
export function diagnosticLine(stamp, fields) {
  const body = JSON.stringify(fields);
  return `{"kind":"diagnostic",${body.slice(1, -1)},${envelope(stamp)}`;
}

// The world updates of one server message (chat, ride-ons, events), kept
// as they came: `updates` objects with `waType` and the payload in hex.
export function worldUpdatesLine(stamp, source, updates) {
  return `{"kind":"worldUpdates","source":"${source}","updates":${JSON.stringify(updates)},${envelope(stamp)}`;
}

export function endLine(stamp, reason) {
  return `{"kind":"end","reason":${JSON.stringify(reason)},${envelope(stamp)}`;
}

// A replayed record: the members of `text` (one record's JSON text) other
// than `receivedAt` and `monotonicNs`, written exactly as they stood, then
// the fresh envelope. Throws SyntaxError when `text` is not a JSON object.
export function restampedLine(text, stamp) {
  const kept = topLevelMembers(text)
    .filter((m) => m.key !== 'receivedAt' && m.key !== 'monotonicNs')
    .map((m) => text.slice(m.start, m.end));
  kept.push(envelope(stamp).slice(0, -1));
  return `{${kept.join(',')}}`;
}

// The members of the JSON object `text` as { key, start, end }: `key` the
// decoded member name, `start`..`end` the span of `"name": value` in `text`.
// Only the object's structure is checked; values are skipped, not parsed.
export function topLevelMembers(text) {
  const members = [];
  let i = skipSpace(text, 0);
  if (text[i] !== '{') throw new SyntaxError('record is not a JSON object');
  i = skipSpace(text, i + 1);
  if (text[i] === '}') {
    if (skipSpace(text, i + 1) !== text.length) throw new SyntaxError('text after the record');
    return members;
  }
  for (;;) {
    if (text[i] !== '"') throw new SyntaxError('member name expected');
    const start = i;
    const keyEnd = skipString(text, i);
    const key = JSON.parse(text.slice(i, keyEnd));
    i = skipSpace(text, keyEnd);
    if (text[i] !== ':') throw new SyntaxError('":" expected');
    i = skipValue(text, skipSpace(text, i + 1));
    members.push({ key, start, end: i });
    i = skipSpace(text, i);
    if (text[i] === ',') {
      i = skipSpace(text, i + 1);
      continue;
    }
    if (text[i] === '}') {
      if (skipSpace(text, i + 1) !== text.length) throw new SyntaxError('text after the record');
      return members;
    }
    throw new SyntaxError('"," or "}" expected');
  }
}

function skipSpace(text, i) {
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
    i++;
  }
  return i;
}

// `i` at the opening quote; returns the index after the closing quote.
function skipString(text, i) {
  for (let j = i + 1; j < text.length; j++) {
    const c = text.charCodeAt(j);
    if (c === 0x5c) j++;
    else if (c === 0x22) return j + 1;
  }
  throw new SyntaxError('unterminated string');
}

function skipValue(text, i) {
  const c = text[i];
  if (c === '"') return skipString(text, i);
  if (c === '{' || c === '[') {
    let depth = 0;
    for (let j = i; j < text.length; j++) {
      const d = text[j];
      if (d === '"') j = skipString(text, j) - 1;
      else if (d === '{' || d === '[') depth++;
      else if (d === '}' || d === ']') {
        depth--;
        if (depth === 0) return j + 1;
      }
    }
    throw new SyntaxError('unterminated value');
  }
  let j = i;
  while (j < text.length && !',}] \t\r\n'.includes(text[j])) j++;
  if (j === i) throw new SyntaxError('value expected');
  return j;
}

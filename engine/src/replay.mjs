// Replay of an earlier capture: its records come back in their original
// order and spacing, to be written again with fresh times. The file is read
// in chunks, so memory stays flat however long the capture is.

import fs from 'node:fs';
import { StringDecoder } from 'node:string_decoder';

const CHUNK_BYTES = 1 << 20;

// Splits a file into lines; a line ends at LF, CR LF or a lone CR.
class LineReader {
  constructor(file) {
    this.fd = fs.openSync(file, 'r');
    this.buffer = Buffer.allocUnsafe(CHUNK_BYTES);
    this.decoder = new StringDecoder('utf8');
    this.text = '';
    this.pos = 0;
    this.eof = false;
  }

  // The next line without its line end, or null at the end of the file.
  next() {
    for (;;) {
      const text = this.text;
      let i = this.pos;
      while (i < text.length) {
        const c = text.charCodeAt(i);
        if (c === 0x0a || c === 0x0d) break;
        i++;
      }
      // A CR at the very end of a chunk may be the first half of CR LF.
      if (i < text.length && !(text.charCodeAt(i) === 0x0d && i + 1 === text.length && !this.eof)) {
        const line = text.slice(this.pos, i);
        this.pos = i + (text.charCodeAt(i) === 0x0d && text.charCodeAt(i + 1) === 0x0a ? 2 : 1);
        return line;
      }
      if (this.eof) {
        if (this.pos >= text.length) return null;
        const line = text.slice(this.pos);
        this.pos = text.length;
        return line;
      }
      this.fill();
    }
  }

  fill() {
    const n = fs.readSync(this.fd, this.buffer, 0, CHUNK_BYTES, null);
    const rest = this.text.slice(this.pos);
    this.pos = 0;
    if (n === 0) {
      this.eof = true;
      this.text = rest + this.decoder.end();
      fs.closeSync(this.fd);
    } else {
      this.text = rest + this.decoder.write(this.buffer.subarray(0, n));
    }
  }

  close() {
    if (!this.eof) {
      this.eof = true;
      fs.closeSync(this.fd);
    }
  }
}

// The capture clock of a record in nanoseconds (BigInt), or null when its
// `monotonicNs` is missing or not an integer.
function monotonicOf(record) {
  const m = record.monotonicNs;
  if (typeof m === 'number' && Number.isFinite(m)) return BigInt(Math.trunc(m));
  if (typeof m === 'string' && /^\s*[+-]?[0-9]+\s*$/.test(m)) return BigInt(m.trim());
  return null;
}

export class ReplaySource {
  // Opens `file` and reads up to its first readable record. Throws the file
  // system's error when it cannot be read.
  constructor(file) {
    this.reader = new LineReader(file);
    this.baseNs = null;
    this.lastOffsetMs = 0;
    this.skipped = 0;
    this.original = { target: null, upstreamCommit: null };
    this.endReason = null;
    this.ended = false;
    this.lookahead = this.read();
  }

  // The next record to replay without taking it, or null when none is left.
  // A record is { offsetMs, kind, text, record }: `offsetMs` since the
  // replayed capture's first record; `kind` "end" marks its end record
  // (the last one returned).
  peek() {
    return this.lookahead;
  }

  take() {
    const r = this.lookahead;
    if (r !== null) this.lookahead = r.kind === 'end' ? null : this.read();
    if (this.lookahead === null) this.reader.close();
    return r;
  }

  close() {
    this.reader.close();
  }

  read() {
    for (;;) {
      const line = this.reader.next();
      if (line === null) return null;
      let record;
      try {
        record = JSON.parse(line);
      } catch {
        this.skipped++;
        continue;
      }
      const ns = record !== null && typeof record === 'object' && !Array.isArray(record) ? monotonicOf(record) : null;
      if (ns === null) {
        this.skipped++;
        continue;
      }
      if (this.baseNs === null) this.baseNs = ns;
      const offsetMs = Math.max(this.lastOffsetMs, Number(ns - this.baseNs) / 1e6);
      this.lastOffsetMs = offsetMs;
      if (record.kind === 'start') {
        if (Number.isInteger(record.target)) this.original.target = record.target;
        if (typeof record.upstreamCommit === 'string') this.original.upstreamCommit = record.upstreamCommit;
        continue;
      }
      if (record.kind === 'end') {
        this.endReason = typeof record.reason === 'string' ? record.reason : null;
        this.ended = true;
      }
      return { offsetMs, kind: record.kind, text: line, record };
    }
  }
}

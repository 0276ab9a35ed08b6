// The capture file: created exclusively (never over an existing file) and
// written in whole lines. Lines are collected and written with one write
// call per batch, so a killed engine leaves only complete lines behind
// (at most the last one cut off if the kill lands inside a write).

import fs from 'node:fs';
import path from 'node:path';

// Size above which a batch is written at once.
const BATCH_BYTES = 1 << 20;

export class OutputPathError extends Error {}

// Checks, before anything is recorded, that `out` can become a new capture
// file: an absolute path, nothing there yet, in an existing folder in which
// a file can be created (tried with a short-lived probe file). Throws
// OutputPathError with a message for the user.
export function checkOutputPath(out) {
  if (!path.isAbsolute(out)) {
    throw new OutputPathError(`--out måste vara en absolut sökväg, inte "${out}".`);
  }
  if (/[\\/]$/.test(out)) throw new OutputPathError(`--out måste namnge en fil, inte en mapp: "${out}".`);
  let exists = true;
  try {
    fs.lstatSync(out);
  } catch (e) {
    if (e.code === 'ENOENT') exists = false;
    else if (e.code === 'ENOTDIR') throw new OutputPathError(`mappen för ${out} är ingen mapp.`);
    else throw new OutputPathError(`${out} går inte att läsa (${e.code}).`);
  }
  if (exists) throw new OutputPathError(`det finns redan en fil på ${out}. Inget skrivs över.`);
  const folder = path.dirname(out);
  let stat;
  try {
    stat = fs.statSync(folder);
  } catch (e) {
    if (e.code === 'ENOENT') throw new OutputPathError(`mappen ${folder} finns inte.`);
    if (e.code === 'ENOTDIR') throw new OutputPathError(`mappen för ${out} är ingen mapp.`);
    throw new OutputPathError(`mappen ${folder} går inte att läsa (${e.code}).`);
  }
  if (!stat.isDirectory()) throw new OutputPathError(`${folder} är ingen mapp.`);
  const probe = path.join(folder, `.vantor-write-check-${process.pid}`);
  try {
    fs.closeSync(fs.openSync(probe, 'wx'));
  } catch (e) {
    throw new OutputPathError(`mappen ${folder} går inte att skriva till (${e.code}).`);
  }
  fs.rmSync(probe, { force: true });
}

export class CaptureFile {
  // Creates `out` exclusively; throws the file system's error (EEXIST and
  // the like) when it cannot.
  constructor(out) {
    this.path = out;
    this.fd = fs.openSync(out, 'wx');
    this.buffer = Buffer.allocUnsafe(BATCH_BYTES);
    this.used = 0;
    this.bytes = 0;
    this.lines = 0;
    this.queued = 0;
  }

  // Queues one record line (without its line feed).
  add(line) {
    // A UTF-16 unit takes at most 3 bytes in UTF-8.
    const worst = line.length * 3 + 1;
    if (this.used + worst > this.buffer.length) {
      this.flush();
      if (worst > this.buffer.length) {
        this.writeAll(Buffer.from(`${line}\n`, 'utf8'));
        this.lines++;
        return;
      }
    }
    this.used += this.buffer.write(line, this.used, 'utf8');
    this.buffer[this.used++] = 0x0a;
    this.queued++;
  }

  // Queues a line known to hold only ASCII characters (the simulated states):
  // copied byte for byte, without UTF-8 encoding.
  addAscii(line) {
    const worst = line.length + 1;
    if (this.used + worst > this.buffer.length) {
      this.add(line);
      return;
    }
    this.used += this.buffer.latin1Write(line, this.used);
    this.buffer[this.used++] = 0x0a;
    this.queued++;
  }

  // Writes every queued line. Throws the file system's error on failure.
  flush() {
    if (this.used === 0) return;
    const n = this.used;
    const lines = this.queued;
    this.used = 0;
    this.queued = 0;
    this.writeAll(this.buffer.subarray(0, n));
    this.lines += lines;
  }

  writeAll(data) {
    let offset = 0;
    while (offset < data.length) offset += fs.writeSync(this.fd, data, offset, data.length - offset);
    this.bytes += data.length;
  }

  // Writes `text` as it is (no line feed added): for a deliberately broken
  // line. Queued lines go first.
  writeRaw(text) {
    this.flush();
    this.writeAll(Buffer.from(text, 'utf8'));
  }

  // Bytes written plus bytes queued.
  get size() {
    return this.bytes + this.used;
  }

  // Writes what is queued, forces it to disk and closes the file.
  close() {
    if (this.fd === null) return;
    try {
      this.flush();
      fs.fsyncSync(this.fd);
    } finally {
      fs.closeSync(this.fd);
      this.fd = null;
    }
  }
}

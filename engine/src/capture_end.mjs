// How a run that writes a capture ends, the same for the simulated run
// (session.mjs) and the run against Zwift (live_session.mjs): the `end`
// record, the file closed and forced to disk, the closing line for the user
// and the exit code that tells the window how it went.
//
// `run` is the session that ends. It has `capture` (its CaptureFile),
// `args.out` (the capture's path), `done` (true once it has ended) and
// `end(code, text)`, which stops the run's own work, writes the closing
// line and exits with the code.

import { megabytes } from './format.mjs';
import { endLine } from './records.mjs';

export const EXIT = Object.freeze({ OK: 0, USAGE: 2, CREDENTIALS: 3, ABORTED: 4 });

// The end record `reason` stamped `stamp`, then the file closed.
function closeWithEnd(capture, stamp, reason) {
  capture.add(endLine(stamp, reason));
  capture.close();
}

// A clean end: the end record, then the closing line `text` with what was
// written; exit code 0.
export function finishCapture(run, stamp, reason, text) {
  closeWithEnd(run.capture, stamp, reason);
  run.end(EXIT.OK, `${text} ${run.capture.lines} rader, ${megabytes(run.capture.bytes)} MB i ${run.args.out}.`);
}

// An unclean end with an end record that says why.
export function abortCapture(run, stamp, reason, text, code = EXIT.ABORTED) {
  closeWithEnd(run.capture, stamp, reason);
  run.end(code, text);
}

// The capture could not be written (error `e` of the file system): what is
// written is closed as far as the disk allows, without an end record, which
// could not be written either. Nothing once the run has ended.
export function captureWriteFailed(run, e) {
  if (run.done) return;
  try {
    run.capture?.close();
  } catch {
    // The file is as complete as the disk allowed.
  }
  run.end(EXIT.ABORTED, `AVBRUTET – inspelningsfilen gick inte att skriva (${e.code ?? e.message}).`);
}

// Reads a FIT file with the official FIT SDK decoder and prints what the
// tests compare, as one JSON object on standard output:
//   isFit, integrity, errors (texts), counts (messages per kind),
//   firstRecord, lastRecord, records (only with --records), fileId, events,
//   laps, sessions, activity.
// Dates are written as ISO 8601 UTC texts.
//
//   node fit_decode.mjs FILE.fit [--records]
import { Decoder, Stream } from "@garmin/fitsdk";
import { readFileSync } from "node:fs";

const [file, ...options] = process.argv.slice(2);
if (!file) {
  console.error("usage: node fit_decode.mjs FILE.fit [--records]");
  process.exit(2);
}
const stream = Stream.fromBuffer(readFileSync(file));
const decoder = new Decoder(stream);
const out = { isFit: decoder.isFIT(), integrity: decoder.checkIntegrity() };
const { messages, errors } = decoder.read();
out.errors = errors.map((e) => String(e && e.message ? e.message : e));
out.counts = Object.fromEntries(Object.entries(messages).map(([k, v]) => [k, v.length]));
const records = messages.recordMesgs ?? [];
out.firstRecord = records[0] ?? null;
out.lastRecord = records[records.length - 1] ?? null;
if (options.includes("--records")) out.records = records;
out.fileId = (messages.fileIdMesgs ?? [])[0] ?? null;
out.events = messages.eventMesgs ?? [];
out.laps = messages.lapMesgs ?? [];
out.sessions = messages.sessionMesgs ?? [];
out.activity = (messages.activityMesgs ?? [])[0] ?? null;
process.stdout.write(JSON.stringify(out));

#!/usr/bin/env node
// Vantor Recorder's collector engine.
//
//   node record.mjs --target ID --seconds N --out PATH [--control] [--auto-pen]
//
// Follows the target rider, writes the capture file at PATH and reports on
// standard output; with --control it takes "REC" and "STOP" lines on
// standard input. The observer login comes from VANTOR_MONITOR_USERNAME and
// VANTOR_MONITOR_PASSWORD. With VANTOR_ENGINE=simulate it simulates the race
// instead; see README.md.

import { main } from './src/main.mjs';

main(process.argv.slice(2), process.env);

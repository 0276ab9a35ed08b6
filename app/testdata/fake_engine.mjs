// A small stand-in for the collector engine in the window's tests. It honours
// the engine's command line and its REC / STOP commands and plays the
// scenario named by FAKE_ENGINE_SCENARIO:
//   record (default)  connects, records at once (or arms with --auto-pen),
//                     reports "ALL GOOD" twice, ends on STOP with exit code 0
//   abort             records, writes its capture and ends with exit code 3
//   pen_entry         arms, enters the pen by itself after a short while
//   close_input       closes its standard input, ends by itself after 1.5 s
//   flood             records and prints status lines as fast as it can
//   lines             prints the lines of FAKE_ENGINE_LINES_FILE raw, exits 0
// FAKE_ENGINE_REPORT names a file where it writes its arguments, working
// folder and the ghost login it was given (for the tests only).
import fs from 'node:fs';

const args = process.argv.slice(2);
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const out = opt('--out');
const penWatch = args.includes('--auto-pen');
const scenario = process.env.FAKE_ENGINE_SCENARIO || 'record';

if (process.env.FAKE_ENGINE_REPORT) {
  fs.writeFileSync(process.env.FAKE_ENGINE_REPORT, JSON.stringify({
    args, cwd: process.cwd(),
    user: process.env.VANTOR_MONITOR_USERNAME ?? null,
    password: process.env.VANTOR_MONITOR_PASSWORD ?? null,
  }));
}

const say = (line) => process.stdout.write(line + '\n');
let recording = false;
let fd = null;
const record = (obj) => fs.writeSync(fd, JSON.stringify(obj) + '\n');
const startRecording = (how) => {
  if (recording) return;
  recording = true;
  fd = fs.openSync(out, 'wx');
  record({ kind: 'start', target: Number(opt('--target')), format: 'experimental-sauce-states-v1',
           receivedAt: new Date().toISOString(), monotonicNs: '0' });
  say(`REC_STARTED: ${how}`);
};
const finish = (reason, code) => {
  if (recording) {
    record({ kind: 'end', reason, receivedAt: new Date().toISOString(), monotonicNs: '1' });
    fs.closeSync(fd);
  }
  say(`Avslutat: ${reason}`);
  process.exit(code);
};

if (scenario === 'lines') {
  process.stdout.write(fs.readFileSync(process.env.FAKE_ENGINE_LINES_FILE));
  process.exit(Number(process.env.FAKE_ENGINE_EXIT || 0));
}

say('Ansluter till Zwift…');
say('STARTAR bevakning av målåkaren');

let buffered = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const command = buffered.slice(0, nl).trim();
    buffered = buffered.slice(nl + 1);
    if (command === 'REC') startRecording('manual');
    if (command === 'STOP') finish('user_stop', 0);
  }
});
process.stdin.on('end', () => finish('user_stop', 0));

const healthy = () => { if (recording) say('ALL GOOD: states flowing'); };

if (scenario === 'close_input') {
  process.stdin.destroy();
  fs.closeSync(0);
  if (!penWatch) startRecording('manual');
  setTimeout(() => finish('input_closed', 0), 1500);
} else if (penWatch) {
  say('ARMED: watching the start pen');
  if (scenario === 'pen_entry') setTimeout(() => { startRecording('pen_entry'); healthy(); }, 300);
  setInterval(healthy, 200);
} else {
  startRecording('manual');
  if (scenario === 'abort') {
    healthy();
    setTimeout(() => { say('AVBRUTET anslutningen bröts'); finish('connection_lost', 3); }, 200);
  } else if (scenario === 'flood') {
    const flood = () => { for (let i = 0; i < 200; ++i) say(`VARNING ${i} status flood line`); setImmediate(flood); };
    flood();
  } else {
    setTimeout(healthy, 100);
    setTimeout(healthy, 250);
    setInterval(healthy, 1000);
  }
}

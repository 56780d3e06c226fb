// Runs the whole performance comparison and prints its table: the product (a copy of the built
// executable beside a temporary desktop-resources folder whose app server is
// fixtures/perf_app_server.js) against bare GTK + WebKitGTK programs (bare_bridge), node alone
// and dd. Needs a display (bench/run.sh provides one). Everything it starts it ends by process
// id, and its temporary folder goes.
//   node bench/perf_driver.js <build folder>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const net = require('net');
const { spawn, spawnSync, execFileSync } = require('child_process');

const build = path.resolve(process.argv[2] || 'build');
const benchDir = __dirname;
const exe = path.join(build, 'mervo-studio');
const bare = path.join(build, 'bench', 'bare', 'bare_bridge');
// The product with the window thread's heartbeat (bench/heartbeat/), for the page's loads.
const heartbeatExe = path.join(build, 'bench', 'studio_heartbeat');
const builtResources = path.join(build, 'desktop-resources');
const MiB = 1024 * 1024;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mervo-perf-'));
const started = new Set();
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (l) => { const s = l.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

function cleanUp() {
  for (const child of started) {
    try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* already ended */ }
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.on('exit', cleanUp);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

function start(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  started.add(child);
  child.on('exit', () => started.delete(child));
  child.stderr.on('data', () => {});
  return child;
}
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  process.kill(child.pid, 'SIGTERM');
  await Promise.race([gone, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) {
    process.kill(child.pid, 'SIGKILL');
    await gone;
  }
}

// Resident memory (kB) of a process and of its tree.
function children(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) found.push(Number(entry));
    } catch (_) { /* ended meanwhile */ }
  }
  return found;
}
function rss(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (_) { return 0; }
}
function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch (_) { return ''; }
}
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all.map((p) => ({ pid: p, name: comm(p), kb: rss(p) }));
}

// Polls until the process shows a visible window; gives the time it was first seen.
async function windowShown(pid, stop) {
  while (!stop()) {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
    if (r.stdout && r.stdout.trim()) return now();
    await sleep(10);
  }
  return null;
}

// The driver's report server: the app server passes the page's reports on to it.
const waiters = [];
let onReport = () => ({});
const reports = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', async () => {
    const answer = await onReport(JSON.parse(body));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer || {}));
  });
});

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function dd() {
  const times = [];
  const file = path.join(tmp, 'dd.bin');
  for (let i = 0; i < 3; i++) {
    const t = now();
    execFileSync('dd', ['if=/dev/zero', `of=${file}`, 'bs=1M', 'count=64', 'conv=fsync'], { stdio: 'ignore' });
    times.push(now() - t);
    fs.rmSync(file);
  }
  return median(times);
}

// The window thread's heartbeat log (bench/heartbeat/heartbeat.h): every gap between two 5 ms
// ticks longer than 6 ms, as [time the late tick ran, gap], both in ms.
function heartbeatGaps(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => l.split(' ').map(Number));
  } catch (_) { return []; }
}
// The longest gap of the heartbeat that ended within [t0, t1] (a little after t1 too: the tick
// that ends a hold runs once the hold is over); 0 when none was logged (every gap under 6 ms).
function longestHold(gaps, span) {
  if (!span) return undefined;
  let worst = 0;
  for (const [endAt, gap] of gaps) if (endAt >= span[0] && endAt <= span[1] + 50) worst = Math.max(worst, gap);
  return worst;
}

function bareBridge() {
  const log = path.join(tmp, 'heartbeat-bare.log');
  const r = spawnSync(bare, [], {
    encoding: 'utf8', timeout: 600000, maxBuffer: 1 << 20, env: { ...process.env, BENCH_HEARTBEAT_LOG: log },
  });
  const line = (r.stdout || '').trim().split('\n').pop();
  try {
    const result = JSON.parse(line);
    const gaps = heartbeatGaps(log);
    result.holds = {};
    for (const [name, span] of Object.entries(result.spans || {})) result.holds[name] = longestHold(gaps, span);
    return result;
  } catch (_) { return { error: 'bare_bridge: ' + (r.stderr || '').slice(-400) }; }
}

// Closes the product's file dialog once it shows, as a person pressing Escape would. (`--all`:
// the window must match the process and the title; xdotool's default is either.)
async function closeDialog(pid) {
  const find = () => (spawnSync('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Choose video files$'],
    { encoding: 'utf8' }).stdout || '').trim().split('\n').filter(Boolean);
  const end = now() + 20000;
  let ids = [];
  while (now() < end && !(ids = find()).length) await sleep(20);
  await sleep(300);
  while (now() < end && (ids = find()).length) {
    spawnSync('xdotool', ['windowfocus', ids[0]]);
    spawnSync('xdotool', ['key', 'Escape']);
    await sleep(200);
  }
}

// node alone: exec -> listening of the same app server script.
async function nodeAlone(env) {
  const port = await freePort();
  const t = now();
  const child = start('node', [path.join(benchDir, 'fixtures', 'perf_app_server.js')],
    { env: { ...process.env, ...env, PORT: String(port) } });
  const listening = await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve(now());
    });
  });
  return { child, port, ms: listening - t };
}

// The bare program showing the same page: start-up and memory.
async function barePage(env, mode = '--show') {
  const server = await nodeAlone(env);
  const got = new Promise((resolve) => { onReport = (o) => { if (o.kind === 'start') resolve(o); return {}; }; });
  const t = now();
  const shown = { at: null };
  const child = start(bare, [mode, `http://127.0.0.1:${server.port}/studio/video`]);
  let done = false;
  windowShown(child.pid, () => done).then((at) => (shown.at = at));
  const report = await got;
  await sleep(500);
  const memory = tree(child.pid);
  done = true;
  await end(child);
  await end(server.child);
  return { nodeMs: server.ms, shownMs: shown.at && shown.at - t, loadedMs: report.loaded - t, memory };
}

// The product, from exec to the end of its page's scenario.
async function product(env, scenario = true) {
  const app = path.join(tmp, 'app');
  fs.rmSync(app, { recursive: true, force: true });
  const resources = path.join(app, 'desktop-resources');
  fs.mkdirSync(path.join(resources, 'standalone'), { recursive: true });
  // The page's loads run in the build with the heartbeat; the start-only runs in the product.
  fs.copyFileSync(scenario ? heartbeatExe : exe, path.join(app, 'mervo-studio'));
  fs.chmodSync(path.join(app, 'mervo-studio'), 0o755);
  fs.symlinkSync(fs.realpathSync(path.join(builtResources, 'node')), path.join(resources, 'node'));
  fs.symlinkSync(path.join(builtResources, 'ffmpeg'), path.join(resources, 'ffmpeg'));
  fs.copyFileSync(path.join(benchDir, 'fixtures', 'perf_app_server.js'), path.join(resources, 'standalone', 'server.js'));
  const home = path.join(tmp, 'home');
  const downloads = path.join(home, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });

  let startReport, results, memory, sampler, sampled;
  const heartbeatLog = path.join(tmp, 'heartbeat-product.log');
  const finished = new Promise((resolve) => {
    onReport = (o) => {
      if (o.kind === 'start') {
        startReport = o;
        memory = tree(child.pid);
        if (!scenario) {
          resolve();
          return { stop: true };
        }
      } else if (o.kind === 'dialog') {
        closeDialog(child.pid);
      } else if (o.kind === 'rss') {
        if (o.on) {
          sampled = { idleKb: rss(child.pid), maxKb: 0 };
          sampler = setInterval(() => { sampled.maxKb = Math.max(sampled.maxKb, rss(child.pid)); }, 10);
        } else {
          clearInterval(sampler);
          return sampled;
        }
      } else if (o.kind === 'clean') {
        for (const f of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, f), { force: true });
      } else if (o.kind === 'results') {
        results = o;
        resolve();
      }
      return {};
    };
  });
  // The product listens on the fixed port that the GUI tests share: hold their lock meanwhile.
  const lock = start('flock', ['/tmp/mervo-gui.lock', '-c', 'echo locked; exec cat'], { stdio: ['pipe', 'pipe', 'pipe'] });
  const locked = new Promise((resolve) => lock.stdout.once('data', resolve));
  // Said when another run holds the lock (a GUI test, or a caller that took it around this one).
  const waiting = setTimeout(() => process.stderr.write('product: waiting for /tmp/mervo-gui.lock, held by another run...\n'), 2000);
  await locked;
  clearTimeout(waiting);
  const t = now();
  const child = start(path.join(app, 'mervo-studio'), [], {
    env: { ...process.env, ...env, HOME: home, XDG_DATA_HOME: path.join(tmp, 'data'),
      ...(scenario ? { BENCH_HEARTBEAT_LOG: heartbeatLog } : {}) },
  });
  let stop = false;
  const shownAt = windowShown(child.pid, () => stop);
  const exited = new Promise((r) => child.once('exit', r));
  await Promise.race([finished, exited, sleep(900000)]);
  stop = true;
  const shown = await shownAt;
  await end(child);
  lock.stdin.end();
  await end(lock);
  if (!startReport || (scenario && !results)) throw new Error('the product did not finish its page (server.log: ' +
    (() => { try { return fs.readFileSync(path.join(tmp, 'data', 'com.mervo.studio', 'server.log'), 'utf8').slice(-400); } catch (_) { return ''; } })() + ')');
  const s = startReport;
  return {
    start: {
      shown: shown && shown - t, nodeExec: s.exec - t, spawned: s.spawned - t, listening: s.listening - t, probe: s.probe - t,
      pageRequest: s.pageRequest - t, loaded: s.loaded - t, firstCommand: s.firstCommand - t, probes: s.probes,
    },
    memory, results, heartbeat: heartbeatGaps(heartbeatLog),
  };
}

function makeClip() {
  const clip = path.join(tmp, 'clip.avi');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=8:size=1280x720:rate=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=8', '-c:v', 'mpeg4', '-q:v', '5', '-c:a', 'pcm_s16le', clip]);
  return clip;
}

const fmt = (v, unit = 'ms') => (v === undefined || v === null || Number.isNaN(v) ? '-' : `${v.toFixed(v < 10 ? 2 : 0)} ${unit}`);
const holdFmt = (v) => (v === 0 ? '< 6 ms' : fmt(v));
const mark = (ok) => (ok === undefined ? '-' : ok ? 'met' : 'NOT met');
const show = (v, unit) => (unit === 'hold' ? holdFmt(v) : fmt(v, unit));

// A row of the table: our figure against its baseline. `compare` is how the two are set side by
// side ('ratio', 'diff' or 'none'), `check(ours, base)` whether the goal is met (undefined: no
// goal), `note` what this run adds to the label (a load's own duration).
function row(label, ours, base, { unit = 'ms', compare = 'ratio', goal = '-', check = () => undefined, baseNote = '', note = '' } = {}) {
  return { label, ours, base, unit, compare, goal, check, baseNote, note };
}
function compared(r, ours, base) {
  if (r.compare === 'ratio') return ours && base ? `${(ours / base).toFixed(2)}x` : '-';
  if (r.compare === 'diff') return ours !== undefined && base !== undefined ? `+${fmt(ours - base, r.unit)}` : '-';
  return '-';
}
function table(rows, cell) {
  const lines = ['| figure | ours | bare baseline | compared | goal | met |', '|---|---|---|---|---|---|'];
  for (const r of rows) {
    const { label, ours, base, oursText, baseText } = cell(r);
    lines.push(`| ${label} | ${oursText} | ${baseText}${r.baseNote} | ${compared(r, ours, base)} | ${r.goal} | ${mark(r.check(ours, base))} |`);
  }
  return lines.join('\n');
}
// One run's table, with each load's own duration in its label.
const runTable = (rows) => table(rows, (r) => ({
  label: r.label + r.note, ours: r.ours, base: r.base, oursText: show(r.ours, r.unit), baseText: show(r.base, r.unit),
}));
// The medians of several runs, each with its spread (lowest-highest); the goal is checked on the
// medians.
function mediansTable(runs) {
  const spread = (values, unit) => {
    const known = values.filter((v) => v !== undefined && v !== null && !Number.isNaN(v));
    if (!known.length) return { value: undefined, text: '-' };
    const m = median(known);
    const low = Math.min(...known);
    const high = Math.max(...known);
    const range = known.length > 1 ? ` (${show(low, unit)}-${show(high, unit)})` : '';
    return { value: m, text: show(m, unit) + range };
  };
  return table(runs[0].rows, (r) => {
    const at = runs[0].rows.indexOf(r);
    const ours = spread(runs.map((x) => x.rows[at].ours), r.unit);
    const base = spread(runs.map((x) => x.rows[at].base), r.unit);
    return { label: r.label, ours: ours.value, base: base.value, oursText: ours.text, baseText: base.text };
  });
}

// One whole comparison: dd, the bare programs, the product; gives the table's rows and the
// lines that detail them.
async function measure(env) {
  const ddMs = dd();
  process.stderr.write('bare bridge...\n');
  const b = process.env.BENCH_BARE_JSON ? JSON.parse(fs.readFileSync(process.env.BENCH_BARE_JSON, 'utf8')) : bareBridge();
  process.stderr.write('bare page...\n');
  const bareStarts = [];
  for (let i = 0; i < 3; i++) bareStarts.push(await barePage(env));
  const bp = bareStarts[0];
  process.stderr.write('product...\n');
  const p = await product(env);
  const starts = [p.start];
  for (let i = 0; i < 2; i++) starts.push((await product(env, false)).start);

  const r = p.results;
  const bareSmall = Math.min(b.msgSmall ?? Infinity, b.schemeSmall ?? Infinity);
  const bigKeys = ['msgBase64Whole', 'msgBase64Chunks', 'schemeReadAll', 'schemeRead8M', 'schemeRead1M',
    'schemeRead64K', 'schemeThreadReadAll', 'schemeThread64K', 'schemeChunks', 'schemeChunks2', 'schemeChunks64K', 'schemeStreamBody'];
  const bigs = bigKeys.filter((k) => typeof b[k] === 'number').map((k) => [k, b[k]]).sort((x, y) => x[1] - y[1]);
  const [bareBigName, bareBig] = bigs[0] || ['-', undefined];
  const s = p.start;
  // The shell's own share of the start: how much later its page's first command is answered
  // than a bare program showing the same page (node already running) has loaded it, medians of
  // three starts each. Node's own start runs alongside the engine's and is in neither.
  const oursFirst = median(starts.map((x) => x.firstCommand));
  const bareLoaded = median(bareStarts.map((x) => x.loadedMs));
  const MB = (kb) => kb / 1024;
  const treeKb = (m, withNode) => m.filter((x) => withNode || x.name !== 'node').reduce((a, x) => a + x.kb, 0);
  const within = (limit) => (ours, base) => (ours === undefined || base === undefined ? undefined : ours <= limit(base));
  const upTo = (limit) => (ours) => (ours === undefined ? undefined : ours <= limit);
  const lasted = (load) => (load ? ` (${fmt(load.ms)})` : '');

  const rows = [
    row('small command round trip (median of 20 batches of 100 calls)', r.small, bareSmall,
      { goal: '<= 0.5 ms and <= 1.3x', check: (o, b0) => o <= 0.5 && o <= 1.3 * b0 }),
    // get_app_data_dir runs on the file queue: its answer comes from a worker thread through the
    // main loop. The bare program answering the same way gives the floor of that path.
    row('small command round trip against a bare reply from a worker thread (msgSmallHop)', r.small, b.msgSmallHop,
      { goal: '(reference)' }),
    // The engine's floor: its fastest way to hand 64 MiB to native code.
    row(`64 MiB into Downloads, whole (bare: fastest way, ${bareBigName})`, r.whole, bareBig,
      { goal: '<= 1.3x', check: within((b0) => 1.3 * b0) }),
    // The page awaits each chunk: the bare figure with the same pattern is one 1 MiB request
    // after the other.
    row('64 MiB into Downloads, 1 MiB chunks (bare: 1 MiB requests one after the other)', r.chunks, b.schemeChunks,
      { goal: '<= 1.1x', check: within((b0) => 1.1 * b0) }),
    // A command that takes the whole array holds all of it at once: the bare program doing the
    // same (every part kept until the last) plus dd gives the floor of that on this machine.
    row('64 MiB whole, against its own floor (bare: parts kept, schemeChunks2Keep, + dd with fsync)', r.whole,
      b.schemeChunks2Keep + ddMs, { goal: '(reference)' }),
    row('64 MiB whole / dd with fsync', r.whole, ddMs, { goal: '(reference)' }),
    row('exec -> app server listening (bare: node alone), median of 3', median(starts.map((x) => x.listening)),
      median(bareStarts.map((x) => x.nodeMs))),
    row('exec -> first command answered (bare: page loaded), median of 3', oursFirst, bareLoaded),
    row("shell's own share of the start (the difference)", oursFirst - bareLoaded, undefined,
      { compare: 'none', goal: '<= 250 ms probe cadence + 150 ms', check: upTo(400) }),
    row('shell process resident memory', MB(p.memory[0].kb), MB(bp.memory[0].kb),
      { unit: 'MB', compare: 'diff', goal: '<= +15 MB', check: within((b0) => b0 + 15) }),
    row('process tree resident memory without node', MB(treeKb(p.memory, false)), MB(treeKb(bp.memory, false)), { unit: 'MB' }),
    row('process tree resident memory with node', MB(treeKb(p.memory, true)), undefined, { unit: 'MB', compare: 'none' }),
  ];
  for (const [key, label] of [['gapExport', '256 MiB chunked export'], ['gapConversion', 'video conversion'],
    ['gapAudio', 'audio preparation'], ['gapWhole', '64 MiB whole export']]) {
    rows.push(row(`longest frame gap during ${label}`, r[key] && r[key].worst, r.idleGap,
      { compare: 'none', baseNote: ' idle', goal: '<= 50 ms', check: upTo(50), note: lasted(r[key]) }));
  }
  // The window thread: the longest gap between two ticks of its 5 ms heartbeat during each load,
  // against the bare program taking the same bytes (or idle, where no bytes arrive).
  // (`alike`: the bare program does the same work, and its own hold is the floor.)
  for (const [label, load, bareStep, alike] of [
    ['64 MiB whole export', r.gapWhole, 'schemeChunks2', true],
    ['256 MiB chunked export', r.gapExport, 'schemeChunks', true],
    ['video conversion', r.gapConversion, 'idle', false],
    ['audio preparation', r.gapAudio, 'idle', false],
    ['2,000 small calls in flight', r.gapSmall, 'msgSmallInFlight', true],
    ['file dialog opening and closing', r.gapDialog, 'dialog', true],
    ['256 MiB whole export', r.whole256, 'schemeChunks2', true],
  ]) {
    const ours = load && longestHold(p.heartbeat, load.span);
    const base = b.holds && b.holds[bareStep];
    rows.push(row(`window-thread hold during ${label} (bare: ${bareStep})`, ours, base, {
      unit: 'hold', compare: 'none',
      goal: alike ? '<= 16 ms, or bare + 16 ms' : '<= 16 ms',
      check: (o, b0) => (o === undefined ? undefined : o <= (alike && b0 !== undefined ? Math.max(16, b0 + 16) : 16)),
      note: load ? ` (${fmt(load.ms)}; frame gap ${fmt(load.worst)})` : '',
    }));
  }
  rows.push(row('window-thread hold, idle for 1 s', r.idle && longestHold(p.heartbeat, r.idle.span), b.holds && b.holds.idle,
    { unit: 'hold', compare: 'none' }));
  const rss256 = r.whole256 && r.whole256.rss;
  rows.push(row('shell resident memory during a 256 MiB whole export, above its level before',
    rss256 ? MB(rss256.maxKb - rss256.idleKb) : undefined, undefined,
    { unit: 'MB', compare: 'none', goal: '<= 64 MiB', check: upTo(64) }));

  const details = [];
  details.push(`dd with fsync, 64 MiB: ${fmt(ddMs)}`);
  details.push(`starts (ms after exec): ours ${starts.map((x) => `[window ${fmt(x.shown)}, node exec ${fmt(x.nodeExec)}, node clock ${fmt(x.spawned)}, listening ${fmt(x.listening)}, probe ${fmt(x.probe)}, page requested ${fmt(x.pageRequest)}, loaded ${fmt(x.loaded)}, first command ${fmt(x.firstCommand)}]`).join(' ')}; ` +
    `bare ${bareStarts.map((x) => `[window ${fmt(x.shownMs)}, loaded ${fmt(x.loadedMs)}, node alone ${fmt(x.nodeMs)}]`).join(' ')}`);
  details.push(`first start phases (ms after exec): window shown ${fmt(s.shown)}, app server spawned ${fmt(s.spawned)}, listening ${fmt(s.listening)}, ` +
    `probe answered ${fmt(s.probe)}, page requested ${fmt(s.pageRequest)}, page loaded ${fmt(s.loaded)}, first command ${fmt(s.firstCommand)}; ` +
    `bare program: window shown ${fmt(bp.shownMs)}, page loaded ${fmt(bp.loadedMs)}`);
  details.push(`all bare figures: ${JSON.stringify(b)}`);
  details.push(`processes after start: ours ${p.memory.map((x) => `${x.name} ${Math.round(x.kb / 1024)} MB`).join(', ')}; bare ${bp.memory.map((x) => `${x.name} ${Math.round(x.kb / 1024)} MB`).join(', ')}`);
  if (r.errors.length) details.push('errors: ' + r.errors.join('; '));
  return { rows, details };
}

(async () => {
  await new Promise((r) => reports.listen(0, '127.0.0.1', r));
  const env = { BENCH_REPORT_URL: `http://127.0.0.1:${reports.address().port}/`, BENCH_CLIP: makeClip() };
  const count = Math.max(1, Number(process.env.BENCH_RUNS || 1));
  const runs = [];
  for (let i = 0; i < count; i++) {
    process.stderr.write(`run ${i + 1} of ${count}\n`);
    const run = await measure(env);
    runs.push(run);
    const heading = count > 1 ? `### Run ${i + 1} of ${count}\n\n` : '';
    console.log(`${heading}${runTable(run.rows)}\n\n${run.details.join('\n')}\n`);
  }
  reports.close();
  if (count > 1) console.log(`### Medians of ${count} runs (lowest-highest)\n\n${mediansTable(runs)}`);
  process.exit(0);
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});

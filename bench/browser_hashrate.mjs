// Hashes per second per core of browser mining in headless Chromium: the mining worker with one
// hashing sub-worker on our WebAssembly SIMD scrypt, the same with the npm kernel (hash-wasm)
// forced, and our native kernel on one thread (bench/scrypt_bench, BRV_NATIVE_KERNEL, default
// avx512), measured in turn within each of ROUNDS rounds (default 5) of SECS seconds each
// (default 20, after WARM seconds of warm-up, default 5), so that all three see the same machine.
// Each rate is given twice: per second of wall time, and per second of CPU time the hashing
// process was given (Chromium's renderer, read from /proc; the benchmark's own process), which
// holds still on a machine shared with other work. Prints every round, then the medians, the
// ratios and the memory of one sub-worker (the renderer's resident memory while it hashes, less
// what it held before the worker started).
//
// Usage: make bench (builds scrypt_bench), then
//   BRV_BIN=build/brimvale node bench/browser_hashrate.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { CHROMIUM_ARGS, launchExplorer, root, scratchDir, stopExplorer } from '../tests/browser/lib.mjs';

const ROUNDS = Number(process.env.ROUNDS || 5);
const SECS = Number(process.env.SECS || 20);
const WARM = Number(process.env.WARM || 5);
const NATIVE = process.env.BRV_NATIVE_KERNEL || 'avx512';
const BUILD = path.dirname(path.resolve(process.env.BRV_BIN || path.join(root, 'build/brimvale')));

const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// CPU seconds and resident bytes of the renderer processes of the profile `dir`.
function renderers(dir) {
  let cpu = 0;
  let rss = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      // Chromium rewrites its command line as one text: arguments end with a space or a NUL.
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[ \0]/);
      if (!args.includes('--type=renderer') || !args.includes(`--user-data-dir=${dir}`)) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      cpu += (Number(fields[11]) + Number(fields[12])) / TICK;  // utime, stime
      rss += Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
    } catch (e) {
      // gone in between
    }
  }
  return { cpu, rss };
}

// The worker of `query` on a job it never finishes: hashes per second of wall time and of CPU
// time after the warm-up, the memory it added, and what it said when ready.
async function browserRate(page, profile, query) {
  const idle = renderers(profile).rss;
  await page.evaluate(async ({ query, warm }) => {
    const w = new Worker('/static/mine.worker.js' + query);
    self.benchWorker = { w, hashes: 0 };
    const ready = await new Promise((resolve, reject) => {
      w.onmessage = (e) => {
        if (e.data.type === 'ready') resolve(e.data);
        else if (e.data.type === 'progress') self.benchWorker.hashes += 1;
        else if (e.data.type === 'error') reject(new Error(e.data.message));
      };
      w.postMessage({ type: 'init' });
    });
    self.benchWorker.ready = ready;
    w.postMessage({ type: 'start', data: {
      index: 1, previousHash: 'ab'.repeat(32), minerAddress: 'BRV' + 'cd'.repeat(16), difficulty: 64 } });
    await new Promise((r) => setTimeout(r, warm * 1000));
  }, { query, warm: WARM });
  const h0 = await page.evaluate(() => self.benchWorker.hashes);
  const before = renderers(profile);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, SECS * 1000));
  const h1 = await page.evaluate(() => self.benchWorker.hashes);
  const after = renderers(profile);
  const wall = (Date.now() - t0) / 1000;
  const ready = await page.evaluate(() => {
    self.benchWorker.w.terminate();
    return self.benchWorker.ready;
  });
  return { wall: (h1 - h0) / wall, cpu: (h1 - h0) / (after.cpu - before.cpu), memory: after.rss - idle, ready };
}

function nativeRate() {
  const bin = path.join(BUILD, 'bench/scrypt_bench');
  const out = execFileSync(bin, [`--benchmark_filter=^ours_batch/${NATIVE}/.*threads:1$`,
    `--benchmark_min_time=${SECS}`, '--benchmark_format=json'], { encoding: 'utf8' });
  const runs = JSON.parse(out).benchmarks.filter((b) => b.run_type === 'iteration');
  if (!runs.length) throw new Error(`no native kernel ${NATIVE} here`);
  const b = runs[0];
  return { wall: b.items_per_second, cpu: b.items_per_second * b.real_time / b.cpu_time };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x) => x.toFixed(2).padStart(7);

const work = scratchDir('brv-rate-');
const { proc: explorer, base } = await launchExplorer(work);
let context;
try {
  const profile = path.join(work, 'profile');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  console.log(`load before: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores`);
  const runs = { ours: [], npm: [], native: [] };
  let lanes = 0;
  let module = 0;
  for (let round = 1; round <= ROUNDS; round++) {
    const ours = await browserRate(page, profile, '?threads=1');
    if (ours.ready.kernel !== 'simd') throw new Error('the SIMD kernel did not load: ' + ours.ready.kernel);
    lanes = ours.ready.lanes;
    module = ours.ready.memory;
    const npm = await browserRate(page, profile, '?threads=1&kernel=fallback');
    const native = nativeRate();
    runs.ours.push(ours);
    runs.npm.push(npm);
    runs.native.push(native);
    const show = (r) => `${fmt(r.wall)} ${fmt(r.cpu)}`;
    console.log(`round ${round} (wall, CPU): ours ${show(ours)}   npm ${show(npm)}   native ${show(native)} H/s`);
  }
  console.log(`load after: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  const med = (name, key) => median(runs[name].map((r) => r[key]));
  console.log(`\nmedians of ${ROUNDS} rounds, scrypt N=32768 r=8 p=1 on one core, hashes per second of`);
  console.log(`                                            wall time   CPU time`);
  const row = (label, name) => console.log(`  ${label.padEnd(42)}${fmt(med(name, 'wall'))}    ${fmt(med(name, 'cpu'))}`);
  row(`ours, WebAssembly SIMD (${lanes} lanes), Chromium`, 'ours');
  row('npm hash-wasm, Chromium', 'npm');
  row(`native ${NATIVE}, one thread`, 'native');
  for (const key of ['wall', 'cpu']) {
    console.log(`  ${key === 'wall' ? 'wall' : 'CPU '}: ours / npm ${(med('ours', key) / med('npm', key)).toFixed(2)}x, ` +
      `ours / native ${(med('ours', key) / med('native', key)).toFixed(2)}x`);
  }
  const mib = (b) => (b / 2 ** 20).toFixed(0);
  console.log(`  memory of one sub-worker (renderer resident memory added): ours ${mib(med('ours', 'memory'))} MiB ` +
    `(module memory ${mib(module)} MiB), npm ${mib(med('npm', 'memory'))} MiB`);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}

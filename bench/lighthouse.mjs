// Lighthouse (mobile, its default simulated throttling: 4x CPU slowdown, slow 4G) on the main
// pages: the four category scores and the paint and blocking metrics, medians of a few runs, with
// the machine's load average beside each page. Lighthouse is not one of the project's packages:
// it is installed on first use into a folder of its own (BRV_LIGHTHOUSE_DIR, /tmp/brv-lighthouse
// by default) and never by `npm ci`.
//
//   BRV_BIN=build/brimvale node bench/lighthouse.mjs [runs, default 3] [page name ...]
//   BRV_LIGHTHOUSE_JSON=dir keeps each run's full report there (diagnostics: long tasks, boot-up
//   time, main-thread work).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  CHROMIUM_ARGS, fixtureChain, insertAccount, launchExplorer, scratchDir, stopExplorer,
} from '../tests/browser/lib.mjs';

const lhDir = process.env.BRV_LIGHTHOUSE_DIR || path.join(os.tmpdir(), 'brv-lighthouse');
const keepDir = process.env.BRV_LIGHTHOUSE_JSON || '';
const runs = Number(process.argv[2] || 3);
const only = process.argv.slice(3);

const ADDRESS = 'BRV' + '4d'.repeat(16);
const EMAIL = 'phare@bench.test';
const PASSWORD = 'motdepasse';
const PAGES = [['home', '/'], ['block', '/block/1'], ['mine', '/mine'], ['login', '/wallet'],
  ['register', '/wallet/register'], ['dashboard', '/wallet/dashboard', 'session']]
  .filter(([name]) => !only.length || only.includes(name));

function lighthouseModule(rel) {
  return pathToFileURL(path.join(lhDir, 'node_modules', rel)).href;
}

if (!fs.existsSync(path.join(lhDir, 'node_modules/lighthouse/package.json'))) {
  console.error(`installing lighthouse into ${lhDir}...`);
  execFileSync('npm', ['install', '--no-save', '--no-audit', '--no-fund', '--prefix', lhDir, 'lighthouse'],
    { stdio: 'inherit' });
}
const { default: lighthouse } = await import(lighthouseModule('lighthouse/core/index.js'));
const chromeLauncher = await import(lighthouseModule('chrome-launcher/dist/index.js'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load1 = () => os.loadavg()[0].toFixed(2);

const work = scratchDir('brv-lighthouse-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(ADDRESS, 1), null, 2));
const { proc: explorer, base } = await launchExplorer(work);
let chrome = null;
try {
  insertAccount(work, { email: EMAIL, password: PASSWORD, pseudo: 'phare', address: ADDRESS });
  const login = await fetch(`${base}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  if (!login.ok || !cookie) throw new Error('bench login failed: ' + login.status);

  fs.mkdirSync(path.join(work, 'profile'));
  chrome = await chromeLauncher.launch({
    chromePath: '/usr/bin/chromium',
    chromeFlags: CHROMIUM_ARGS,
    userDataDir: path.join(work, 'profile'),
  });
  const metrics = [['FCP', 'first-contentful-paint'], ['LCP', 'largest-contentful-paint'],
    ['TBT', 'total-blocking-time'], ['CLS', 'cumulative-layout-shift'], ['SI', 'speed-index']];
  console.log('page\tperf\ta11y\tbp\tseo\t' + metrics.map(([m]) => m).join('\t') + '\tload (1 min)');
  for (const [name, url, session] of PAGES) {
    const s = { perf: [], a11y: [], bp: [], seo: [], loads: [] };
    for (const [m] of metrics) s[m] = [];
    for (let i = 0; i < runs; i++) {
      s.loads.push(load1());
      const flags = {
        port: chrome.port, output: 'json', logLevel: 'error',
        onlyCategories: ['performance', 'accessibility', 'best-practices', 'seo'],
      };
      if (session) flags.extraHeaders = { Cookie: cookie };
      const { lhr, report } = await lighthouse(base + url, flags);
      if (lhr.runtimeError) throw new Error(`${name}: ${lhr.runtimeError.message}`);
      if (keepDir) {
        fs.mkdirSync(keepDir, { recursive: true });
        fs.writeFileSync(path.join(keepDir, `${name}-${i + 1}.json`), report);
      }
      const c = lhr.categories;
      s.perf.push(Math.round(c.performance.score * 100));
      s.a11y.push(Math.round(c.accessibility.score * 100));
      s.bp.push(Math.round(c['best-practices'].score * 100));
      s.seo.push(Math.round(c.seo.score * 100));
      for (const [m, id] of metrics) s[m].push(lhr.audits[id].numericValue);
    }
    const shown = metrics.map(([m]) =>
      (m === 'CLS' ? median(s[m]).toFixed(3) : Math.round(median(s[m])) + ' ms'));
    console.log([name, median(s.perf), median(s.a11y), median(s.bp), median(s.seo), ...shown,
      s.loads.join(' ')].join('\t'));
  }
} finally {
  if (chrome) await chrome.kill();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}

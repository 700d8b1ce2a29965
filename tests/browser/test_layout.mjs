// The page layout in a real Chromium: local fonts and charts load, the header, band and rain sit
// where they should, the modals start hidden, and nothing is fetched from another host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const root = process.env.BRV_ROOT || process.cwd();
const bin = path.resolve(process.env.BRV_BIN || path.join(root, 'build/brimvale'));
const shotDir = process.env.BRV_SCREENSHOTS || path.join(os.tmpdir(), 'brimvale-screenshots');

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitListening(port, proc, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error('explorer ended early');
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('explorer did not listen');
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brv-browser-'));
fs.symlinkSync(path.join(root, 'static'), path.join(work, 'static'));
const port = await freePort();
const env = { ...process.env };
delete env.MONGODB_URI;
const explorer = spawn(bin, ['explorer', String(port)], { cwd: work, env, stdio: 'ignore' });
let context;
try {
  await waitListening(port, explorer);
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] || await context.newPage();
  const foreign = [];
  const failed = [];
  const errors = [];
  page.on('request', (req) => { if (!req.url().startsWith(`http://127.0.0.1:${port}/`)) foreign.push(req.url()); });
  page.on('requestfailed', (req) => failed.push(req.url()));
  page.on('response', (res) => { if (res.status() >= 400) failed.push(`${res.status()} ${res.url()}`); });
  page.on('pageerror', (err) => errors.push(err.message));

  await page.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'load' });
  // Faces load on first use: ask for both, then they must be there.
  const loadedFaces = await page.evaluate(async () => [
    (await document.fonts.load('700 16px Inter')).length,
    (await document.fonts.load('16px "JetBrains Mono"')).length,
  ]);
  assert.ok(loadedFaces.every((n) => n > 0), `web fonts load: ${loadedFaces}`);

  assert.equal(await page.title(), 'Explorer — Brimvale');
  const facts = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      chart: typeof Chart === 'function' ? Chart.version : null,
      inter: document.fonts.check('700 16px Inter'),
      mono: document.fonts.check('16px "JetBrains Mono"'),
      bodyFont: style('body').fontFamily,
      bodySize: style('body').fontSize,
      header: [box('header').top, box('header').height, style('header').position],
      band: [box('.ticker-wrap').top, box('.ticker-wrap').height, style('.ticker-wrap').position],
      rain: [style('#rain').position, style('#rain').pointerEvents],
      profileHidden: style('#profile-modal').display === 'none',
      publish: document.getElementById('publish-fab') !== null,
      active: [...document.querySelectorAll('.nav-link.active')].map((a) => a.textContent.trim()),
      wallet: document.querySelector('a.nav-link[href="/wallet"]')?.textContent,
      consts: [IS_LOGGED_IN, CURRENT_PSEUDO],
      mainWidth: box('main').width,
      footer: document.querySelector('footer').textContent,
    };
  });
  assert.match(facts.chart ?? '', /^4\./, 'Chart.js 4 from /static/vendor');
  assert.ok(facts.inter, 'Inter loaded');
  assert.ok(facts.mono, 'JetBrains Mono loaded');
  assert.match(facts.bodyFont, /^Inter/);
  assert.equal(facts.bodySize, '16px');
  assert.deepEqual(facts.header, [0, 64, 'sticky']);
  assert.deepEqual(facts.band, [64, 32, 'sticky']);
  assert.deepEqual(facts.rain, ['fixed', 'none']);
  assert.ok(facts.profileHidden);
  assert.equal(facts.publish, false);
  assert.deepEqual(facts.active, ['Explorer']);
  assert.equal(facts.wallet, 'Wallet');
  assert.deepEqual(facts.consts, [false, '']);
  assert.ok(facts.mainWidth <= 1400);
  assert.match(facts.footer, new RegExp(`— ${new Date().getFullYear()} — Résistance du temps`));

  // The band stays under the header when the page scrolls.
  await page.evaluate(() => { document.querySelector('main').style.minHeight = '3000px'; window.scrollTo(0, 1200); });
  assert.deepEqual(await page.evaluate(() => [document.querySelector('header').getBoundingClientRect().top,
    document.querySelector('.ticker-wrap').getBoundingClientRect().top]), [0, 64]);
  await page.evaluate(() => window.scrollTo(0, 0));

  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, 'layout.png') });

  assert.deepEqual(foreign, [], 'no request leaves the explorer');
  assert.deepEqual(failed, [], 'every request of the page succeeds');
  assert.deepEqual(errors, [], 'no script error');
  console.log(`ok — screenshot in ${path.join(shotDir, 'layout.png')}`);
} finally {
  if (context) await context.close();
  explorer.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}

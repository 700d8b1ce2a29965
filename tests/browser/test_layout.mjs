// The page layout in a real Chromium: local fonts and charts load, the header, band and rain sit
// where they should, the modals start hidden, and nothing is fetched from another host.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, launchExplorer, scratchDir, keepShot, shotDir, stopExplorer,
} from './lib.mjs';

const work = scratchDir('brv-browser-');
const { proc: explorer, port } = await launchExplorer(work);
let context;
try {
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] || await context.newPage();
  const foreign = [];
  const failed = [];
  const errors = [];
  // The rain's worker runs from a blob: address of the page itself, which leaves nothing.
  const own = [`http://127.0.0.1:${port}/`, `blob:http://127.0.0.1:${port}/`];
  page.on('request', (req) => { if (!own.some((p) => req.url().startsWith(p))) foreign.push(req.url()); });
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
  // Chart.js comes on first use, from the site's own copy (the address the market widget loads).
  const chartVersion = await page.evaluate(() => new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = '/static/vendor/chart.umd.min.js';
    script.onload = () => resolve(window.Chart?.version ?? '');
    script.onerror = () => resolve('');
    document.head.appendChild(script);
  }));
  assert.match(chartVersion, /^4\./, 'Chart.js 4 from /static/vendor');
  // Ages beside times, long (the chain pages) and compact (the feed), on the units' edges.
  const ages = await page.evaluate(() => [NaN, 59, 60, 3599, 3600, 86399, 86400, 172800].map(
    (s) => brvAge(s) + ' | ' + brvAge(s, true)));
  assert.deepEqual(ages, ["à l'instant | à l'instant", "à l'instant | à l'instant", 'il y a 1 min | 1min',
    'il y a 59 min | 59min', 'il y a 1 h | 1h', 'il y a 23 h | 23h', 'il y a 1 j | 1j', 'il y a 2 j | 2j']);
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

  await keepShot(page, 'layout.png');

  // A page script keeps its state to itself: over what the layout's own scripts define (a block
  // page has nothing else), it adds to window only what the page or another script calls. The
  // scripts attach their handlers: no inline ones.
  const probe = await context.newPage();
  probe.on('pageerror', (err) => errors.push(`${probe.url()}: ${err.message}`));
  const visit = async (url) => {
    await probe.goto(`http://127.0.0.1:${port}${url}`, { waitUntil: 'load' });
    return probe.evaluate(() => ({
      keys: Object.keys(window),
      inline: [...document.querySelectorAll('*')].flatMap(
        (el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName} ${a.name}`)),
    }));
  };
  const layout = await visit('/block/0');
  assert.deepEqual(layout.inline, [], 'inline handlers of the layout');
  for (const [url, exports] of [
    ['/', ['brvMarketWidget']],
    ['/mine', []],
    ['/wallet', []],
    ['/wallet/register', []],
    ['/address/BRV' + '0'.repeat(32), []],
  ]) {
    const seen = await visit(url);
    const added = seen.keys.filter((k) => !layout.keys.includes(k));
    assert.deepEqual(added.sort(), [...exports].sort(), `globals of ${url}`);
    assert.deepEqual(seen.inline, [], `inline handlers of ${url}`);
  }
  await probe.close();

  assert.deepEqual(foreign, [], 'no request leaves the explorer');
  assert.deepEqual(failed, [], 'every request of the page succeeds');
  assert.deepEqual(errors, [], 'no script error');
  console.log(`ok${shotDir ? ` — screenshot in ${path.join(shotDir, 'layout.png')}` : ''}`);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
